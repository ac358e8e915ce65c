#include "lib/headless.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <map>
#include <thread>

#include "claude/install.hpp"
#include "lib/command_table.hpp"
#include "lib/dispatch.hpp"
#include "support/loopback_http.hpp"
#include "support/headless_host.hpp"
#include "support/temp.hpp"
#include "util/json.hpp"
#include "util/process.hpp"

namespace velnor::lib {
namespace {

using testing::TempDir;
using util::json::ordered_json;
namespace process = util::process;

using Host = testing::HeadlessHost;

ordered_json ok(ordered_json id, ordered_json result) {
    return {{"id", std::move(id)}, {"ok", true}, {"result", std::move(result)}};
}
ordered_json fail(ordered_json id, std::string error) {
    return {{"id", std::move(id)}, {"ok", false}, {"error", std::move(error)}};
}

TEST(HeadlessHost, AnswersEveryLineInOrderAndGoesOnAfterMalformedOnes) {
    TempDir dir;
    Host host(dir);
    host.send(
        "{\"id\":1,\"cmd\":\"app_version\",\"args\":{}}\n"
        "{\"id\":\n"
        "\n"
        "[1,2]\n"
        "{\"id\":2,\"cmd\":\"set_display_name\",\"args\":{\"name\":\"  Ann \"}}\r\n"
        "{\"id\":true,\"cmd\":\"app_version\"}\n"
        "{\"id\":3}\n"
        "{\"id\":4,\"cmd\":\"get_display_name\",\"args\":[]}\n"
        "{\"id\":\"five\",\"cmd\":\"get_display_name\"}\n"
        "{\"id\":6,\"cmd\":\"set_display_name\",\"args\":{\"name\":5}}\n"
        "{\"id\":7,\"cmd\":\"sign_in_now\",\"args\":{}}\n"
        "{\"id\":8,\"cmd\":\"get_status\",\"args\":{},\"id\":9}\n"
        "{\"id\":10,\"cmd\":\"clear_avatar\",\"args\":{}}");  // the last line has no newline
    host.close_input();
    auto lines = host.rest();
    ASSERT_EQ(lines.size(), 12u) << host.errors();
    EXPECT_EQ(lines[0], ok(1, "2.0.3"));
    EXPECT_EQ(lines[1]["id"], nullptr);
    EXPECT_EQ(lines[1]["ok"], false);
    EXPECT_TRUE(lines[1]["error"].get<std::string>().starts_with("malformed request: ")) << lines[1];
    EXPECT_EQ(lines[2], fail(nullptr, "malformed request: not a JSON object"));
    EXPECT_EQ(lines[3], ok(2, nullptr));
    EXPECT_EQ(lines[4], fail(nullptr, "malformed request: `id` must be a number or a string"));
    EXPECT_EQ(lines[5], fail(3, "malformed request: `cmd` must be a string"));
    EXPECT_EQ(lines[6], fail(4, "malformed request: `args` must be an object"));
    EXPECT_EQ(lines[7], ok("five", "Ann"));
    EXPECT_EQ(lines[8], fail(6, "invalid args `name` for command `set_display_name`: invalid type: integer, expected a string"));
    EXPECT_EQ(lines[9], fail(7, "Command sign_in_now not found"));
    EXPECT_EQ(lines[10]["id"], nullptr) << "a member given twice is malformed";
    EXPECT_EQ(lines[11], ok(10, nullptr));
    EXPECT_EQ(host.wait().code, 0) << host.errors();
}

TEST(HeadlessHost, CarriesTheAvatarBothWaysAsAListOfNumbers) {
    TempDir dir;
    Host host(dir);
    ordered_json list = ordered_json::array();
    for (std::size_t k = 0; k < 65536; ++k)
        list.push_back(k < 8 ? std::array<int, 8>{137, 80, 78, 71, 13, 10, 26, 10}[k] : int(k * 7 % 256));
    EXPECT_EQ(host.ok("set_avatar", {{"bytes", list}}), nullptr);
    EXPECT_EQ(host.ok("get_avatar"), list);

    // Lists that are no bytes are refused as they always were.
    struct Case {
        ordered_json bytes;
        std::string error;
    };
    const std::string prefix = "invalid args `bytes` for command `set_avatar`: ";
    for (const Case& c : {Case{{137, 80, 256}, "invalid value: integer `256`, expected u8"},
                          Case{{137, -1}, "invalid value: integer `-1`, expected u8"},
                          Case{{137, 1.5}, "invalid type: floating point, expected u8"},
                          Case{{137, "80"}, "invalid type: string, expected u8"},
                          Case{{{{"bytes", {1}}}}, "invalid type: map, expected u8"}}) {
        SCOPED_TRACE(c.bytes.dump());
        EXPECT_EQ(host.error("set_avatar", {{"bytes", c.bytes}}), prefix + c.error);
    }
    EXPECT_EQ(host.error("set_avatar", {{"bytes", ordered_json::array()}}), "avatar is not a PNG (bad magic bytes)");
    EXPECT_EQ(host.ok("get_avatar"), list) << "a refused picture leaves the stored one";
}

TEST(HeadlessHost, AsynchronousAnswerArrivesAfterEndOfInput) {
    TempDir dir;
    testing::Gate release;
    testing::LoopbackServer server([&](const testing::ReceivedRequest&) {
        release.wait();
        return testing::Reply::json(200, R"({"base_url":"https://gw.kestrune.example"})");
    });
    Host host(dir, {{"VELNOR_REMOTE_URL", server.url("/clients/velnor.json")}});
    host.send(
        "{\"id\":1,\"cmd\":\"refresh_remote_config\",\"args\":{}}\n"
        "{\"id\":2,\"cmd\":\"app_version\",\"args\":{}}\n"
        "garbage\n"
        "{\"id\":3,\"cmd\":\"get_effective_config\",\"args\":{}}\n");
    host.close_input();
    ASSERT_TRUE(server.wait_for_requests(1));
    EXPECT_EQ(host.next(), ok(2, "2.0.3"));
    EXPECT_EQ(host.next().value()["id"], nullptr);
    auto baked = host.next().value();
    EXPECT_EQ(baked["id"], 3);
    EXPECT_EQ(baked["result"]["source"], "baked");

    release.open();  // the refresh may answer now, after the end of input
    auto late = host.next();
    ASSERT_TRUE(late) << host.errors();
    EXPECT_EQ((*late)["id"], 1);
    EXPECT_EQ((*late)["result"]["source"], "remote");
    EXPECT_EQ((*late)["result"]["base_url"], "https://gw.kestrune.example");
    EXPECT_EQ(host.rest(), std::vector<ordered_json>{});
    EXPECT_EQ(host.wait().code, 0) << host.errors();
}

// Every command of the bridge, in the table's order; the host must know each one by name.
const std::vector<std::string> kBridgeCommands = {
    "app_version", "get_status", "get_display_name", "set_display_name", "get_avatar", "set_avatar", "clear_avatar",
    "get_effective_config", "refresh_remote_config", "login_start", "login_poll", "login_cancel", "health_check",
    "health_repair", "diagnostic_dump", "validate_and_save_api_key", "switch_codex_on", "switch_codex_off",
    "switch_claude_on", "switch_claude_off", "dismiss_drift_notice", "sign_out", "claude_install_plan",
    "install_claude_code", "set_window_appearance", "detect_env_conflicts", "fix_env_conflicts",
    "detect_stale_codex_auth", "fix_stale_codex_auth", "test_connection", "get_usage"};

TEST(HeadlessHost, AnswersEveryCommandOfTheBridge) {
    std::vector<std::string> table;
    for (const auto& command : command_table()) table.emplace_back(command.name);
    ASSERT_EQ(kBridgeCommands.size(), 31u);
    EXPECT_EQ(table, kBridgeCommands);

    TempDir dir;
    testing::LoopbackServer down([](const testing::ReceivedRequest&) { return testing::Reply::json(503, "{}"); });
    Host host(dir, {{"VELNOR_REMOTE_URL", down.url("/clients/velnor.json")}, {"VELNOR_PORTAL_BASE", down.url()}});
    // With no arguments a command that takes some is refused by its own name; the installer
    // would download, so it is only looked up in the table above.
    std::string requests;
    int id = 0;
    for (const std::string& name : kBridgeCommands) {
        ++id;
        if (name == "install_claude_code") continue;
        requests += ordered_json{{"id", id}, {"cmd", name}, {"args", ordered_json::object()}}.dump() + "\n";
    }
    host.send(requests);
    host.close_input();
    std::map<int, ordered_json> answers;
    for (const ordered_json& line : host.rest()) answers[line["id"].get<int>()] = line;
    id = 0;
    for (const std::string& name : kBridgeCommands) {
        ++id;
        if (name == "install_claude_code") continue;
        SCOPED_TRACE(name);
        ASSERT_TRUE(answers.contains(id)) << host.errors();
        EXPECT_NE(answers[id].value("error", ""), command_not_found(name));
    }
    EXPECT_EQ(answers.size(), kBridgeCommands.size() - 1);
    EXPECT_EQ(host.wait().code, 0) << host.errors();
}

TEST(HeadlessHost, LastLineWithoutNewlineIsServed) {
    TempDir dir;
    Host host(dir);
    host.send("{\"id\":1,\"cmd\":\"app_version\"}");
    host.close_input();
    EXPECT_EQ(host.rest(), std::vector<ordered_json>{ok(1, "2.0.3")});
    EXPECT_EQ(host.wait().code, 0);
}

TEST(HeadlessHost, ExitSignalsEndItCleanly) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        TempDir dir;
        Host host(dir);
        host.send("{\"id\":1,\"cmd\":\"app_version\"}\n");
        ASSERT_EQ(host.next(), ok(1, "2.0.3"));  // start-up is done once a command was answered
        host.signal(sig);
        EXPECT_EQ(host.rest(), std::vector<ordered_json>{});
        auto status = host.wait();
        EXPECT_EQ(status.code, 0) << host.errors();
    }
}

// Events reach the output through the host's one writer: whole lines, each thread's in order.
TEST(HeadlessWriter, EventsFromManyThreadsComeOutAsWholeLines) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string out;
    std::thread reader([&] {
        char buf[4096];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
    });
    {
        auto writer = std::make_shared<headless::Writer>(fds[1]);
        bool exited = false;
        Shell shell = headless::make_shell(writer, [&] { exited = true; });
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 300; ++i) {
                    shell.events->emit("claude-install-log", "thread " + std::to_string(t) + " line " + std::to_string(i) +
                                                         std::string(500, 'x'));
                }
            });
        }
        for (auto& th : threads) th.join();
        shell.events->emit("claude-install-done", {{"success", false}, {"code", nullptr}});
        shell.exit();
        EXPECT_TRUE(exited);
        writer->close();
        shell.events->emit("claude-install-log", "after close");  // dropped, not written
    }
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);

    int next[4] = {0, 0, 0, 0};
    std::size_t count = 0, start = 0;
    ordered_json last;
    for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1, ++count) {
        auto j = util::json::parse(std::string_view(out).substr(start, nl - start), util::json::Duplicates::Reject);
        ASSERT_TRUE(j.has_value());
        last = *j;
        if ((*j)["event"] != "claude-install-log") continue;
        std::string payload = (*j)["payload"];
        int t = payload[7] - '0';
        EXPECT_TRUE(payload.starts_with("thread " + std::to_string(t) + " line " + std::to_string(next[t]) + "x"));
        ++next[t];
    }
    EXPECT_EQ(start, out.size());
    EXPECT_EQ(count, 4u * 300 + 1);
    EXPECT_EQ(last.dump(), R"({"event":"claude-install-done","payload":{"success":false,"code":null}})");
}

// A host's output, read from a pipe while the test writes through the host's writer.
class PipeOutput {
public:
    PipeOutput() {
        if (::pipe(fds_) != 0) std::abort();
        reader_ = std::thread([this] {
            char buf[4096];
            for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) text_.append(buf, std::size_t(n));
        });
    }
    ~PipeOutput() { finish(); }
    int fd() const { return fds_[1]; }
    // Everything written, once every writer is closed.
    const std::string& finish() {
        if (reader_.joinable()) {
            ::close(fds_[1]);
            reader_.join();
            ::close(fds_[0]);
        }
        return text_;
    }

private:
    int fds_[2];
    std::thread reader_;
    std::string text_;
};

std::vector<ordered_json> parse_lines(const std::string& text) {
    std::vector<ordered_json> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        auto j = util::json::parse(std::string_view(text).substr(start, nl - start), util::json::Duplicates::Reject);
        EXPECT_TRUE(j.has_value());
        out.push_back(j.value_or(nullptr));
    }
    EXPECT_EQ(start, text.size()) << "every line ends with a newline";
    return out;
}

// An installer that cannot start: both events are out before the call is rejected.
TEST(HeadlessWriter, InstallerEventsPrecedeTheRejection) {
    PipeOutput output;
    {
        auto writer = std::make_shared<headless::Writer>(output.fd());
        Shell shell = headless::make_shell(writer, [] {});
        claude::install::Source broken;
        broken.shell = "/nonexistent/bash";
        const table::Command commands[] = {table::sync(
            "install_claude_code",
            [&](events::SinkHandle sink) { return claude::install::install_claude_code(sink, broken); }, table::App{})};
        ASSERT_TRUE(table::dispatch(commands, shell, Call{"install_claude_code", ordered_json::object(), "",
                                                          [&](Answer a) { writer->post({{"answer", a.error()}}); }}));
        writer->close();
    }
    auto lines = parse_lines(output.finish());
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0]["payload"], "$ " + claude::install::claude_install_plan().command);
    EXPECT_EQ(lines[1]["event"], "claude-install-log");
    std::string message = lines[1]["payload"];
    EXPECT_TRUE(message.starts_with("Could not start the installer: ")) << message;
    EXPECT_EQ(lines[2].dump(), R"({"event":"claude-install-done","payload":{"success":false,"code":null}})");
    EXPECT_EQ(lines[3]["answer"], message);
}

}  // namespace
}  // namespace velnor::lib
