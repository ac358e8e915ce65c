// The avatar through the command bridge: a set_avatar request of 2 MiB (the largest picture) read
// into its bytes and stored, and the get_avatar answer read back and written as its line of text,
// as both hosts do it. Beside them, what the desktop shell's main thread still does with the same
// text in JavaScriptCore (the page's message in, the answer out), and the way the bridge went
// before (a JSON value per byte), for comparison. Prints the median of BENCH_AVATAR_ROUNDS (15).
#include <jsc/jsc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "commands/profile.hpp"
#include "common.hpp"
#include "lib/command_table.hpp"
#include "lib/request.hpp"

namespace {

using namespace velnor;
using util::json::ordered_json;

double median_ms(int rounds, const std::function<void()>& run) {
    std::vector<double> ms;
    for (int k = 0; k < rounds; ++k) {
        const std::int64_t t0 = bench::now_ns();
        run();
        ms.push_back(double(bench::now_ns() - t0) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

std::vector<std::uint8_t> picture() {
    std::vector<std::uint8_t> bytes(commands::kMaxAvatarBytes);
    std::mt19937 random(7);
    for (auto& b : bytes) b = std::uint8_t(random());
    const std::uint8_t signature[] = {137, 80, 78, 71, 13, 10, 26, 10};
    std::copy(std::begin(signature), std::end(signature), bytes.begin());
    return bytes;
}

// The bytes of the request or the answer: what the page's JSON.stringify sends and reads.
std::string byte_list(const std::vector<std::uint8_t>& bytes) {
    std::string out = "[";
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        if (k) out += ',';
        out += std::to_string(bytes[k]);
    }
    return out + "]";
}

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "bench_avatar: %s\n", why.c_str());
    std::exit(1);
}

}  // namespace

int main() {
    const int rounds = std::getenv("BENCH_AVATAR_ROUNDS") ? std::atoi(std::getenv("BENCH_AVATAR_ROUNDS")) : 15;
    const std::filesystem::path data = std::filesystem::temp_directory_path() / ("bench-avatar-" + std::to_string(getpid()));
    setenv("VELNOR_DATA_DIR", data.c_str(), 1);

    const std::vector<std::uint8_t> bytes = picture();
    const std::string list = byte_list(bytes);
    const std::string request = R"({"id":1,"cmd":"set_avatar","args":{"bytes":)" + list + "}}";
    const lib::table::ByteList reader{"bytes"};
    const lib::Shell shell{};
    std::printf("picture: %zu bytes; request line: %zu bytes; %d rounds\n", bytes.size(), request.size(), rounds);

    auto read_request = [&](bool one_value) {
        auto doc = one_value ? lib::request::parse(request)
                             : util::json::parse(request, util::json::Duplicates::Reject);
        if (!doc) fail(doc.error());
        auto req = lib::request::read(*doc);
        if (!req) fail(req.error());
        lib::Call call;
        call.name = req->cmd;
        call.args = std::move(req->args);
        auto got = reader.read(shell, call);
        if (!got || got->size() != bytes.size()) fail("the request's bytes did not come through");
        return std::move(*got);
    };
    auto answer_text = [&](bool one_value) {
        auto stored = commands::get_avatar();
        if (!stored || !*stored) fail("no avatar stored");
        ordered_json result;
        if (one_value) {
            result = lib::table::encode(**stored);
        } else {
            result = ordered_json::array();
            for (std::uint8_t b : **stored) result.push_back(b);
        }
        ordered_json out = {{"id", 1}};
        lib::request::put_answer(out, std::move(result));
        return lib::request::to_text(out);
    };

    if (auto stored = commands::set_avatar(read_request(true)); !stored) fail(stored.error());
    if (answer_text(true) != answer_text(false)) fail("the two answers differ");

    const double in = median_ms(rounds, [&] {
        if (auto stored = commands::set_avatar(read_request(true)); !stored) fail(stored.error());
    });
    const double out = median_ms(rounds, [&] { (void)answer_text(true); });
    const double in_before = median_ms(std::max(3, rounds / 3), [&] { (void)read_request(false); });
    const double out_before = median_ms(std::max(3, rounds / 3), [&] { (void)answer_text(false); });
    std::printf("set_avatar: request line -> bytes -> avatar.png   %8.1f ms   (a value per byte: %.1f ms, read only)\n",
                in, in_before);
    std::printf("get_avatar: avatar.png -> answer line             %8.1f ms   (a value per byte: %.1f ms)\n", out,
                out_before);

    // The desktop shell's main thread: the page's message as JSON text, and the answer as a value.
    JSCContext* context = jsc_context_new();
    JSCValue* message = jsc_value_new_from_json(context, list.c_str());
    const double to_json = median_ms(rounds, [&] { g_free(jsc_value_to_json(message, 0)); });
    const std::string answer = answer_text(true);
    const double from_json = median_ms(rounds, [&] { g_object_unref(jsc_value_new_from_json(context, answer.c_str())); });
    std::printf("JavaScriptCore, main thread: message to JSON text %8.1f ms; answer text to a value %.1f ms\n", to_json,
                from_json);
    g_object_unref(message);
    g_object_unref(context);
    std::filesystem::remove_all(data);
    return 0;
}
