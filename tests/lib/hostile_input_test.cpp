// Hostile requests, files and replies through a real `velnor headless`: each gets a clear answer,
// the host goes on answering, and what the user had stays as it was. Codex switch-ons start the
// local proxy on its fixed port, so those suites take turns on it.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "support/headless_host.hpp"
#include "support/loopback_http.hpp"
#include "support/machine.hpp"
#include "util/json.hpp"

namespace velnor::lib {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessHost;
using testing::LoopbackServer;
using testing::Machine;
using testing::Reply;
using testing::write_file;
using util::json::ordered_json;

std::string deep(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

std::string dotted(std::size_t parts) {
    std::string key = "a";
    for (std::size_t k = 1; k < parts; ++k) key += ".a";
    return key;
}

// What stands at a path, without reading a pipe or a device.
std::string what_is_at(const fs::path& path) {
    std::error_code ec;
    auto status = fs::symlink_status(path, ec);
    if (ec || status.type() == fs::file_type::not_found) return "nothing";
    if (status.type() == fs::file_type::symlink) return "link to " + fs::read_symlink(path).string();
    if (status.type() == fs::file_type::regular) return "file " + testing::read_file(path);
    return "other " + std::to_string(int(status.type()));
}

void make_fifo(const fs::path& path) {
    fs::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
}

void link_to_zero(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fs::create_symlink("/dev/zero", path);
}

void sparse_file(const fs::path& path, std::uintmax_t size) {
    write_file(path, "");
    fs::resize_file(path, size);
}

// The host must answer a request after the hostile one.
void expect_still_answering(HeadlessHost& host) {
    auto version = host.call(900, "app_version");
    ASSERT_TRUE(version) << host.errors();
    EXPECT_EQ((*version)["result"], "2.0.3");
}

TEST(HostileRequestLine, IsRefusedAndTheNextLineIsAnswered) {
    struct Case {
        std::string name, line, error;
    };
    const std::string too_long = "{\"id\":1,\"cmd\":\"app_version\",\"x\":\"" + std::string(17u << 20, 'a') + "\"}";
    for (const Case& c : {
             Case{"arguments nested 100,000 deep", "{\"id\":1,\"cmd\":\"app_version\",\"args\":{\"x\":" + deep(100000) + "}}",
                  "malformed request: nested too deeply at line 1 column 295"},
             Case{"bytes after a NUL", std::string("{\"id\":1,\"cmd\":\"app_version\"}\0 garbage }}}", 41),
                  "malformed request: NUL byte at line 1 column 29"},
             Case{"text after the request", "{\"id\":1,\"cmd\":\"app_version\"} garbage",
                  "malformed request: syntax error while parsing value - invalid literal at line 1 column 30"},
             Case{"a line longer than the limit", too_long, "malformed request: a line longer than 16 MiB"},
         }) {
        SCOPED_TRACE(c.name);
        Machine m;
        HeadlessHost host(m.dir());
        host.send(c.line + "\n");
        auto answer = host.next();
        ASSERT_TRUE(answer) << host.errors();
        EXPECT_EQ(*answer, ordered_json({{"id", nullptr}, {"ok", false}, {"error", c.error}}));
        expect_still_answering(host);
    }
}

// The switch commands write the address into the tools' files and state.json.
TEST(HostileSwitchArguments, AnAddressThatIsNoWebAddressIsAnArgumentError) {
    const std::string rule = "invalid value: expected an absolute http or https address of at most 2048 bytes "
                             "without control characters";
    for (std::string_view command : {"switch_codex_on", "switch_claude_on"}) {
        for (const std::string& url : {"https://gw.example/" + std::string(10u << 20, 'a'),
                                       std::string("https://gw.example/\0x", 21), std::string("https://gw.example/\n"),
                                       std::string("gw.example"), std::string("/v1"), std::string("ftp://gw.example"),
                                       std::string("https://")}) {
            SCOPED_TRACE(std::string(command) + " " + url.substr(0, 40));
            Machine m;
            m.key(secrets::Vendor::Codex, "sk-codex-abcd");
            m.key(secrets::Vendor::Claude, "sk-ant-abcd");
            fs::create_directories(m.claude_dir());
            HeadlessHost host(m.dir());
            EXPECT_EQ(host.error(command, {{"baseUrl", url}}),
                      "invalid args `baseUrl` for command `" + std::string(command) + "`: " + rule);
            EXPECT_FALSE(fs::exists(m.state_file()));
            EXPECT_FALSE(fs::exists(m.settings()));
            EXPECT_FALSE(fs::exists(m.config()));
        }
    }
}

TEST(HostileKey, ALineBreakInAKeyIsAnInvalidKeyAndNothingIsSent) {
    LoopbackServer gateway([](const testing::ReceivedRequest&) { return Reply::json(200, R"({"data":[]})"); });
    for (std::string_view key : {"sk-abcd\r\nX-Injected: 1", "sk-abcd\nefgh", "sk-ab\rcd"}) {
        Machine m;
        HeadlessHost host(m.dir());
        EXPECT_EQ(host.error("validate_and_save_api_key", {{"baseUrl", gateway.url()}, {"key", std::string(key)}}),
                  "invalid_api_key");
        EXPECT_FALSE(fs::exists(m.data() / "secret-codex"));
        EXPECT_FALSE(fs::exists(m.data() / "secret-claude"));
    }
    EXPECT_TRUE(gateway.requests().empty());
}

struct FileCase {
    std::string name;
    std::function<void(const Machine&)> stage;
    std::function<std::string(const Machine&)> error;  // what the answer holds
};

// Each tool file staged as the case says; the switch-on fails naming it, writes nothing, and the
// host goes on.
void expect_refused(std::string_view command, secrets::Vendor vendor, const FileCase& c,
                    const std::string& base_url) {
    SCOPED_TRACE(c.name);
    Machine m;
    m.key(vendor, vendor == secrets::Vendor::Codex ? "sk-codex-abcd" : "sk-ant-abcd");
    fs::create_directories(m.claude_dir());
    c.stage(m);
    const std::string config = what_is_at(m.config()), settings = what_is_at(m.settings());
    HeadlessHost host(m.dir());
    std::string error = host.error(command, {{"baseUrl", base_url}});
    EXPECT_NE(error.find(c.error(m)), std::string::npos) << error;
    expect_still_answering(host);
    EXPECT_EQ(what_is_at(m.config()), config);
    EXPECT_EQ(what_is_at(m.settings()), settings);
    EXPECT_FALSE(fs::exists(m.state_file()));
    EXPECT_EQ(host.finish().code, 0) << host.errors();
}

std::string named(const fs::path& path, std::string_view what) { return "io error on " + path.string() + ": " + std::string(what); }

TEST(HostileClaudeSettings, AreRefusedNamingTheFile) {
    LoopbackServer gateway([](const testing::ReceivedRequest&) { return Reply::json(200, R"({"data":[]})"); });
    auto settings = [](const Machine& m) { return m.settings(); };
    for (const FileCase& c : {
             FileCase{"a named pipe", [&](const Machine& m) { make_fifo(settings(m)); },
                      [&](const Machine& m) { return named(settings(m), "not a regular file (a named pipe)"); }},
             FileCase{"a link to /dev/zero", [&](const Machine& m) { link_to_zero(settings(m)); },
                      [&](const Machine& m) { return named(settings(m), "not a regular file (a character device)"); }},
             FileCase{"a file above the limit", [&](const Machine& m) { sparse_file(settings(m), 17u << 20); },
                      [&](const Machine& m) {
                          return named(settings(m), "file too large: 17825792 bytes (the limit is 16 MiB)");
                      }},
             FileCase{"a member nested 100,000 deep",
                      [&](const Machine& m) { write_file(settings(m), "{\"x\":" + deep(100000) + ",\"y\":1}"); },
                      [&](const Machine& m) {
                          return "invalid JSON in " + settings(m).string() + ": nested too deeply at line 1 column 261";
                      }},
         }) {
        expect_refused("switch_claude_on", secrets::Vendor::Claude, c, gateway.url());
    }
}

TEST(HostileCodexConfigPort18737, IsRefusedNamingTheFile) {
    LoopbackServer gateway([](const testing::ReceivedRequest&) { return Reply::json(200, R"({"data":[]})"); });
    auto config = [](const Machine& m) { return m.config(); };
    for (const FileCase& c : {
             FileCase{"a named pipe", [&](const Machine& m) { make_fifo(config(m)); },
                      [&](const Machine& m) { return named(config(m), "not a regular file (a named pipe)"); }},
             FileCase{"a link to /dev/zero", [&](const Machine& m) { link_to_zero(config(m)); },
                      [&](const Machine& m) { return named(config(m), "not a regular file (a character device)"); }},
             FileCase{"a file above the limit", [&](const Machine& m) { sparse_file(config(m), 17u << 20); },
                      [&](const Machine& m) {
                          return named(config(m), "file too large: 17825792 bytes (the limit is 16 MiB)");
                      }},
             FileCase{"a dotted key of 100,000 parts", [&](const Machine& m) { write_file(config(m), dotted(100000) + " = 1\n"); },
                      [&](const Machine& m) {
                          return "invalid TOML in " + config(m).string() +
                                 ": TOML parse error at line 1, column 512: a dotted key of more than 256 parts";
                      }},
             FileCase{"a header of 100,000 parts",
                      [&](const Machine& m) { write_file(config(m), "x = 1\n[" + dotted(100000) + "]\n"); },
                      [&](const Machine& m) {
                          return "invalid TOML in " + config(m).string() +
                                 ": TOML parse error at line 2, column 513: a dotted key of more than 256 parts";
                      }},
             FileCase{"an array nested 100,000 deep", [&](const Machine& m) { write_file(config(m), "x = " + deep(100000) + "\n"); },
                      [&](const Machine& m) {
                          return "invalid TOML in " + config(m).string() + ": TOML parse error at line 1, column 261: Error while parsing value: exceeded maximum nested "
                                                                  "value depth of 256";
                      }},
         }) {
        expect_refused("switch_codex_on", secrets::Vendor::Codex, c, gateway.url());
    }
}

// What the takeover does not understand in auth.json it leaves alone, and switching off still
// gives config.toml back, comments included.
TEST(HostileCodexAuthPort18737, SwitchesOnAndOffAroundWhatItCannotRead) {
    LoopbackServer gateway([](const testing::ReceivedRequest&) { return Reply::json(200, R"({"data":[]})"); });
    const std::string config = "# which provider\nmodel_provider = \"azure\"\nmodel = \"gpt-5\"\n";
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> stage;
    };
    for (const Case& c : {
             Case{"a member nested 100,000 deep",
                  [](const fs::path& p) { write_file(p, "{\"x\":" + deep(100000) + ",\"y\":1}"); }},
             Case{"a directory", [](const fs::path& p) { fs::create_directories(p); }},
             Case{"a named pipe", [](const fs::path& p) { make_fifo(p); }},
         }) {
        SCOPED_TRACE(c.name);
        Machine m;
        m.key(secrets::Vendor::Codex, "sk-codex-abcd");
        write_file(m.config(), config);
        c.stage(m.auth());
        const std::string auth = what_is_at(m.auth());
        HeadlessHost host(m.dir());
        EXPECT_EQ(host.ok("switch_codex_on", {{"baseUrl", gateway.url()}})["codex"]["active"], true);
        EXPECT_EQ(what_is_at(m.auth()), auth);
        EXPECT_EQ(host.ok("switch_codex_off")["codex"]["active"], false);
        EXPECT_EQ(host.ok("get_status")["codex"]["active"], false);
        EXPECT_EQ(what_is_at(m.auth()), auth);
        EXPECT_EQ(testing::read_file(m.config()), config);
        EXPECT_EQ(host.finish().code, 0) << host.errors();
    }
}

// A tool file that would block a reader never holds up start-up, a command, or the way out.
TEST(HostileFilesAtStartUp, NeitherAnswersNorExitWaitOnThem) {
    struct Case {
        std::string name;
        std::function<void(const Machine&)> stage;
    };
    for (const Case& c : {
             Case{"config.toml a named pipe", [](const Machine& m) { make_fifo(m.config()); }},
             Case{"settings.json nested 100,000 deep while Claude Code is on",
                  [](const Machine& m) {
                      write_file(m.settings(), "{\"env\":{\"ANTHROPIC_BASE_URL\":\"https://gw\",\"x\":" + deep(100000) + "}}");
                      state::AppState app;
                      app.claude.active = true;
                      app.claude.original = state::ClaudeOriginals{};
                      m.state(app);
                  }},
         }) {
        SCOPED_TRACE(c.name);
        Machine m;
        c.stage(m);
        HeadlessHost host(m.dir());
        expect_still_answering(host);
        EXPECT_TRUE(host.ok("get_status").is_object());
        auto asked = std::chrono::steady_clock::now();
        host.signal(SIGTERM);
        EXPECT_EQ(host.rest(), std::vector<ordered_json>{});
        EXPECT_EQ(host.wait().code, 0) << host.errors();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
    }
}

// Replies of the maker's services that would once have ended the process.
TEST(HostileReplies, AreBadResponsesAndTheHostGoesOn) {
    const std::string deep_reply = "{\"data\":" + deep(100000) + "}";
    const std::string huge_reply = "{\"data\":[\"" + std::string(17u << 20, 'a') + "\"]}";
    struct Case {
        std::string name, body, command;
        ordered_json args;
        std::string where;   // the answer's member that tells the failure
        std::string error;   // empty: the command succeeds, and standard error holds `logged`
        std::string logged;
    };
    const std::string too_deep = "bad_response:decode: nested too deeply at line 1 column 264";
    for (const Case& c : {
             Case{"model list nested deep", deep_reply, "validate_and_save_api_key", {{"key", "sk-abcd"}}, "/error",
                  too_deep, ""},
             Case{"model list above the limit", huge_reply, "validate_and_save_api_key", {{"key", "sk-abcd"}}, "/error",
                  "bad_response:decode: the response body is larger than 16 MiB", ""},
             Case{"usage nested deep", deep_reply, "get_usage", {{"forceRefresh", true}}, "/result/error", too_deep, ""},
             Case{"connection test nested deep", deep_reply, "test_connection", ordered_json::object(), "/result/error",
                  too_deep, ""},
             Case{"sign-in start nested deep", deep_reply, "login_start", {{"locale", "en"}}, "/error",
                  "bad_response:error decoding response body", ""},
             Case{"client configuration nested deep", deep_reply, "refresh_remote_config", ordered_json::object(), "",
                  "", "refresh_remote_config: fetch failed: remote fetch error: client-config JSON decode: nested too deeply"},
         }) {
        SCOPED_TRACE(c.name);
        LoopbackServer service([&](const testing::ReceivedRequest&) { return Reply::json(200, c.body); });
        Machine m;
        m.key(secrets::Vendor::Codex, "sk-codex-abcd");
        HeadlessHost host(m.dir(), {{"VELNOR_REMOTE_URL", service.url("/clients/velnor.json")},
                                    {"VELNOR_PORTAL_BASE", service.url()}});
        ordered_json args = c.args;
        if (c.command != "refresh_remote_config" && c.command != "login_start") args["baseUrl"] = service.url();
        auto answer = host.call(1, c.command, args);
        ASSERT_TRUE(answer) << host.errors();
        if (c.error.empty()) {
            EXPECT_EQ((*answer)["ok"], true) << *answer;
            EXPECT_TRUE(host.wait_for_error(c.logged)) << host.errors();
        } else {
            EXPECT_EQ(answer->value(ordered_json::json_pointer(c.where), ordered_json()), c.error) << *answer;
        }
        expect_still_answering(host);
    }
}

}  // namespace
}  // namespace velnor::lib
