// The installed image program, run for real with python3 against a loopback gateway.
// Debian's own interpreter: version-manager shims cost seconds per start.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "imagetool.hpp"
#include "imagetool_templates.hpp"
#include "support/loopback_http.hpp"
#include "support/temp.hpp"
#include "util/process.hpp"

namespace velnor::imagetool {
namespace {

namespace fs = std::filesystem;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::LoopbackHttp;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

// Packs three bytes into 24 bits and emits them as four 6-bit indexes, with = for bytes that are
// not there. For "Ma", n is 0x4D6100, which gives 19, 22, 4 and one pad: "TWE=".
std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        unsigned n = unsigned(static_cast<unsigned char>(bytes[i])) << 16;
        // Without the cast to unsigned char, a byte such as 0xd8 would sign-extend where char is
        // signed and overwrite the bits of the byte before it.
        if (i + 1 < bytes.size()) n |= unsigned(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
    }
    return out;
}

// code stays empty when the child could not be started or waited for, so comparing it with 0 or 1
// fails then.
struct Outcome {
    std::optional<int> code;
    std::string out, err;
};

// A home with the skill installed and a config.toml (when given) naming the gateway.
struct SkillHome {
    TempDir home;
    fs::path program = home / "skills" / kSkillName / kProgramFile;
    std::map<std::string, std::string> env;

    // Without a value no config.toml is written. Tests may change env or overwrite the program
    // after construction, since run uses both afresh at each call.
    explicit SkillHome(std::optional<std::string> config) {
        EXPECT_TRUE(install(home.path()));
        if (config) write_file(home / "config.toml", *config);
        env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
               {"HOME", home.path().string()},
               {"CODEX_HOME", home.path().string()},
               {"LC_ALL", "C.UTF-8"}};
    }

    Outcome run(std::vector<std::string> args) const {
        args.insert(args.begin(), program.string());
        auto child = util::process::spawn({"/usr/bin/python3", args, env, util::process::Stdio::Null,
                                           util::process::Stdio::Pipe, util::process::Stdio::Pipe});
        if (!child) {
            ADD_FAILURE() << child.error().display();
            return {};
        }
        Outcome r;
        // Standard error is drained on its own thread while this one reads standard output. Read
        // one after the other, a child that fills the second pipe would block on it while we wait
        // for the first to end.
        std::thread err([&] { r.err = util::process::read_to_end(child->stderr_pipe).value_or(""); });
        r.out = util::process::read_to_end(child->stdout_pipe).value_or("");
        err.join();
        auto status = child->wait();
        if (status) r.code = status->code;
        return r;
    }
};

std::string config_for(const LoopbackHttp& gateway) {
    return "# mine\nmodel = \"gpt-5\"\nopenai_base_url = \"" + gateway.base_url() +
           "/v1\" # managed by Velnor\n\n[profiles.x]\nmodel = \"o3\"\n";
}

HttpResponse inline_image(std::string_view bytes) {
    return {200, "application/json", "{\"created\": 1, \"data\": [{\"b64_json\": \"" + base64(bytes) + "\"}]}"};
}

TEST(ImageProgram, GeneratesThroughTheLocalProxyWithoutAKey) {
    LoopbackHttp gateway([](const HttpRequest&) { return inline_image(kPng); });
    SkillHome s(config_for(gateway));
    const fs::path out = s.home / "out" / "nested" / "cat.png";
    Outcome r = s.run({"  a cat  ", "-o", out.string(), "-s", "1536x1024"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, fs::canonical(out).string() + "\n");
    EXPECT_EQ(read_file(out), kPng);

    auto reqs = gateway.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/v1/images/generations");
    EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
    EXPECT_EQ(reqs[0].headers.count("authorization"), 0u);
    // Compared as text, so key order and spacing count along with the values. The prompt arrives
    // without its outer blanks.
    EXPECT_EQ(reqs[0].body, "{\"model\": \"gpt-image-2\", \"prompt\": \"a cat\", \"size\": \"1536x1024\", \"n\": 1}");
}

TEST(ImageProgram, EditsADataUriAndFollowsAnImageUrlBesideAnEmptyInlineImage) {
    // The letter j ends the last hex escape. A character from a to f there would be taken into it
    // and change the bytes.
    const std::string jpeg = "\xff\xd8\xff\xe0jfif";
    std::string url;
    // The handler holds url by reference because the port is known only once the gateway exists;
    // it is filled in before the program sends its first request. The blank b64_json counts as
    // absent, so the program fetches url with a second request.
    LoopbackHttp gateway([&](const HttpRequest& req) -> HttpResponse {
        if (req.target == "/files/result.png") return {200, "image/png", kPng};
        return {200, "application/json", "{\"data\": [{\"b64_json\": \"  \", \"url\": \"" + url + "\"}]}"};
    });
    url = gateway.base_url() + "/files/result.png";
    SkillHome s(config_for(gateway));
    s.env["VELNOR_IMAGE_MODEL"] = "  img-x  ";
    const fs::path out = s.home / "edited.png";
    Outcome r = s.run({"make it blue", "-r", "data:image/jpeg;base64," + base64(jpeg), "-o", out.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_file(out), kPng);

    auto reqs = gateway.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/v1/images/edits");
    std::smatch m;
    // A named copy, since the match keeps iterators into the string it searched and m is read
    // after the match.
    const std::string type = reqs[0].headers["content-type"];
    ASSERT_TRUE(std::regex_match(type, m, std::regex("multipart/form-data; boundary=(----velnor[0-9a-f]{32})"))) << type;
    // The test knows only the boundary's shape, so it takes the value from the header. Its four
    // leading dashes get two more as a delimiter in the body, and the last delimiter ends in two
    // further dashes.
    const std::string b = "--" + m[1].str();
    auto field = [&](const char* name, const char* value) {
        return b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    };
    EXPECT_EQ(reqs[0].body, field("model", "img-x") + field("prompt", "make it blue") + field("n", "1") + b +
                                "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"reference.jpg\"\r\n"
                                "Content-Type: image/jpeg\r\n\r\n" +
                                jpeg + "\r\n" + b + "--\r\n");
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[1].target, "/files/result.png");
}

TEST(ImageProgram, ExplainsWhatWentWrong) {
    struct Case {
        const char* name;
        HttpResponse answer;
        std::string err;
    };
    // Each err is the whole of standard error. The body of status 500 has 505 characters and is
    // cut to 400: "boom " and 395 of the 500 x. "====" is not blank, so it gets past the check for
    // an absent image and fails on its decoded length of zero; "A===" holds one data character,
    // too few for a byte. The no-image body comes back with spaces it was not sent with, so the
    // program prints the parsed value, not the raw text.
    const Case cases[] = {
        {"model missing", {400, "application/json", "{\"error\": {\"code\": \"model_not_found\"}}"},
         "error: model `gpt-image-2` is not available on this account. This is a configuration fact, not a "
         "hiccup — it will not clear on its own. Set VELNOR_IMAGE_MODEL to another id, or contact support.\n"},
        {"rate limited", {429, "application/json", "{}"},
         "error: quota exhausted or rate-limited. Images come out of the Codex plan's quota at official prices, "
         "like any other call — check what's left in the Velnor app.\n"},
        {"quota in body", {402, "application/json", "{\"error\": \"Insufficient balance\"}"},
         "error: quota exhausted or rate-limited. Images come out of the Codex plan's quota at official prices, "
         "like any other call — check what's left in the Velnor app.\n"},
        {"rejected key", {401, "application/json", "{\"error\": \"bad key\"}"},
         "error: the gateway rejected our credentials. Toggle the Velnor switch off and on again, then restart "
         "this tool.\n"},
        {"other status", {500, "text/plain", "boom " + std::string(500, 'x')},
         "error: HTTP 500: boom " + std::string(395, 'x') + "\n"},
        {"zero-byte image", {200, "application/json", "{\"data\": [{\"b64_json\": \"====\"}]}"},
         "error: gateway returned an empty image (decoded to zero bytes) — nothing was saved\n"},
        {"bad padding", {200, "application/json", "{\"data\": [{\"b64_json\": \"A===\"}]}"},
         "error: could not decode the returned image: Invalid base64-encoded string: number of data characters "
         "(1) cannot be 1 more than a multiple of 4\n"},
        {"no image", {200, "application/json", "{\"data\":[],\"note\":\"x\"}"},
         "error: gateway returned no image: {\"data\": [], \"note\": \"x\"}\n"},
        {"not json", {200, "text/html", "<html>"}, "error: gateway returned a non-JSON response: <html>\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttp gateway([&](const HttpRequest&) { return c.answer; });
        SkillHome s(config_for(gateway));
        const fs::path out = s.home / "x.png";
        Outcome r = s.run({"a cat", "-o", out.string()});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, c.err);
        // Failures leave standard output empty and no file behind, so a caller who reads the saved
        // path from it gets nothing to use.
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST(ImageProgram, FindsOnlyALocalProxyInConfigToml) {
    LoopbackHttp gateway([](const HttpRequest&) { return inline_image(kPng); });
    const std::string url = gateway.base_url() + "/v1";
    struct Case {
        const char* name;
        std::optional<std::string> config;
        bool found;
    };
    const Case cases[] = {
        {"top level, single quotes", "openai_base_url = '" + url + "/'\n", true},
        {"older provider table", "model = \"m\"\n[model_providers.gateway]\nname = \"g\"\nbase_url = \"" + url + "\"\n", true},
        {"only inside a table", "[profiles.p]\nopenai_base_url = \"" + url + "\"\n", false},
        {"not loopback", "openai_base_url = \"https://api.example.com/v1\"\n", false},
        {"no port", "openai_base_url = \"http://127.0.0.1:/v1\"\n", false},
        {"no config.toml", std::nullopt, false},
    };
    const std::string not_on =
        "error: Velnor is not switched on — no gateway credentials found.\n  Open the Velnor app, turn the switch on "
        "for Codex, then restart this session so it picks up the new settings.\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SkillHome s(c.config);
        Outcome r = s.run({"a cat", "-o", (s.home / "x.png").string()});
        EXPECT_EQ(r.code, c.found ? 0 : 1);
        EXPECT_EQ(r.err, c.found ? "" : not_on);
    }
    // Only the two cases marked found reach the gateway; a third request would mean that the
    // address inside the profile table was used after all.
    EXPECT_EQ(gateway.requests().size(), 2u);
}

TEST(ImageProgram, UninstalledCopyTriesClaudeCodeThenCodex) {
    LoopbackHttp gateway([](const HttpRequest&) { return inline_image(kPng); });
    SkillHome s(std::nullopt);
    // Puts the raw template in place of the installed program. The message then names Claude Code
    // and Codex, where the installed copy names Codex alone.
    write_file(s.program, templates::kProgram);
    const fs::path out = s.home / "x.png";
    Outcome none = s.run({"a cat", "-o", out.string()});
    EXPECT_EQ(none.code, 1);
    EXPECT_NE(none.err.find("turn the switch on for Claude Code or Codex, then"), std::string::npos) << none.err;

    // Outer blanks and the closing slash are dropped, and /v1 is not added twice: the request goes
    // to /v1/images/generations. The token is sent as a Bearer credential, unlike the keyless
    // calls through config.toml.
    s.env["ANTHROPIC_BASE_URL"] = " " + gateway.base_url() + "/v1/ ";
    s.env["ANTHROPIC_AUTH_TOKEN"] = " tok-123 ";
    Outcome r = s.run({"a cat", "-o", out.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    auto reqs = gateway.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/v1/images/generations");
    EXPECT_EQ(reqs[0].headers["authorization"], "Bearer tok-123");
}

TEST(ImageProgram, RejectsBadInputBeforeAnyRequest) {
    LoopbackHttp gateway([](const HttpRequest&) { return inline_image(kPng); });
    SkillHome s(config_for(gateway));
    write_file(s.home / "empty.png", "");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int code;
        std::string err;  // the start of standard error
    };
    // Code 2 and the usage text come from the argument parser, code 1 from the program's own
    // checks. "data:image/png,abc" lacks the ;base64 marker, while ab!d has it but holds a
    // character outside the alphabet.
    const Case cases[] = {
        {"size not offered", {"a cat", "-s", "800x600"}, 2, "usage: velnor_image"},
        {"blank prompt", {" \t "}, 1, "error: prompt is empty\n"},
        {"data URI not base64", {"x", "-r", "data:image/png,abc"}, 1,
         "error: reference data: URI must be base64-encoded (`data:<mime>;base64,...`)\n"},
        {"data URI bad base64", {"x", "-r", "data:image/png;base64,ab!d"}, 1,
         "error: could not decode data: URI reference image: "},
        {"missing file", {"x", "-r", (s.home / "nope.png").string()}, 1,
         "error: reference image not found: " + (s.home / "nope.png").string() + "\n"},
        {"empty file", {"x", "-r", (s.home / "empty.png").string()}, 1,
         "error: reference image is an empty file: " + (s.home / "empty.png").string() + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome r = s.run(c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    }
    // The gateway would answer with a good image, so an empty list shows that each case was
    // stopped before sending.
    EXPECT_TRUE(gateway.requests().empty());
}

}  // namespace
}  // namespace velnor::imagetool
