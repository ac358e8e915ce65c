/*
 * Runs the installer through a real shell and curl, mostly against a local HTTP server, and checks
 * what it reports. start hands a recording sink and a source to install_claude_code; finish waits
 * for the done event and sorts the recorded events into log lines and done payloads. Those two
 * lists stay empty until finish has run, so each test calls it before looking at them. Expected
 * texts are compared exactly, which ties the tests to the wording of curl and of the system's
 * error messages.
 */
#include "claude/install.hpp"

#include <gtest/gtest.h>

#include "support/http_server.hpp"
#include "support/recording_sink.hpp"
#include "support/temp.hpp"

namespace install = velnor::claude::install;
using velnor::testing::HttpServer;
using velnor::testing::RecordingSink;
using velnor::util::json::ordered_json;

namespace {

// The login shell reads the profile of an empty home, not the machine user's.
class ClaudeInstaller : public ::testing::Test {
    // Must stand before env_, whose initialiser reads its path; members are built in order of
    // declaration.
    velnor::testing::TempDir home_;
    velnor::testing::ScopedEnv env_{"HOME", home_.path().string()};
};

// One installer run: `started` is what the call itself returned, while the output arrives later
// through the sink. finish appends to both lists, so call it once per run.
struct InstallRun {
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    std::expected<void, std::string> started;
    std::vector<std::string> logs;  // every log line, in the order received
    std::vector<ordered_json> done;

    // Waits for the done event, then checks that nothing came after it.
    void finish() {
        // A failed ASSERT leaves finish but not the test that called it. This is why the tests
        // read done.at(0), which throws on an empty list.
        ASSERT_TRUE(sink->wait_for(install::kDoneEvent));
        auto events = sink->events();
        for (size_t i = 0; i < events.size(); ++i) {
            if (events[i].name == install::kLogEvent) {
                ASSERT_TRUE(events[i].payload.is_string());
                EXPECT_TRUE(done.empty()) << "log line after the done event: " << events[i].payload;
                logs.push_back(events[i].payload.get<std::string>());
            } else {
                EXPECT_EQ(events[i].name, install::kDoneEvent);
                done.push_back(events[i].payload);
            }
        }
        EXPECT_EQ(done.size(), 1u);
    }
};

InstallRun start(const install::Source& source) {
    InstallRun run;
    // The sink is shared, so the run can be returned by value while the installer still reports to
    // the same recorder.
    run.started = install::install_claude_code(run.sink, source);
    return run;
}

HttpServer::Response script(std::string body) {
    return {200, "text/plain", std::move(body)};
}

}  // namespace

// Comparing dumped text also fixes the order of the keys and the null for a missing code, which a
// comparison of fields would let slip.
TEST_F(ClaudeInstaller, PlanAndPayloadsAsTheInterfaceReadsThem) {
    EXPECT_EQ(to_json(install::claude_install_plan()).dump(),
              R"({"command":"curl -fsSL https://claude.ai/install.sh | bash","supported":true})");
    EXPECT_EQ(to_json(install::DonePayload{false, std::nullopt}).dump(), R"({"success":false,"code":null})");
    EXPECT_EQ(to_json(install::DonePayload{true, 0}).dump(), R"({"success":true,"code":0})");
    // The whole body is held in a variable before bash sees any of it, so a broken download is not
    // run in part. A failing curl ends the shell with curl's own code through `exit $?`; a body
    // that does not begin with "#!" ends it with 42.
    EXPECT_EQ(
        install::run_command(),
        "set -o pipefail; body=\"$(curl -fsSL --proto '=https' 'https://claude.ai/install.sh')\" || exit $?; "
        "case \"$body\" in '#!'*) printf '%s\\n' \"$body\" | bash ;; *) echo 'claude.ai/install.sh returned "
        "a "
        "non-script response (region-restricted / blocked network)'; exit 42 ;; esac");
}

TEST_F(ClaudeInstaller, ScriptOutputOfBothStreamsThenItsExitCode) {
    HttpServer server([](const HttpServer::Request&) {
        // One script for several cases: lines on both streams, a CRLF ending, a byte that is not
        // UTF-8 (octal 377), a last line without a newline and a non-zero exit.
        return script(
            "#!/bin/sh\necho A\necho X >&2\nprintf 'B\\r\\n'\nprintf 'bad\\377\\n' >&2\nprintf tail\nexit "
            "3\n");
    });
    install::Source source{server.url() + "/install.sh", "/bin/bash"};
    // Two calls, two independent runs.
    InstallRun first = start(source), second = start(source);
    for (InstallRun* run : {&first, &second}) {
        ASSERT_TRUE(run->started);
        run->finish();
        // The echoed command plus five lines: A, B and tail from stdout, X and bad from stderr.
        ASSERT_EQ(run->logs.size(), 6u);
        EXPECT_EQ(run->logs[0], "$ curl -fsSL " + source.url + " | bash");
        // The two streams may interleave in any order, so lines are sorted by stream and the order
        // is checked only within each.
        std::vector<std::string> out, err;
        for (size_t i = 1; i < run->logs.size(); ++i)
            (run->logs[i] == "X" || run->logs[i].starts_with("bad") ? err : out).push_back(run->logs[i]);
        EXPECT_EQ(out, (std::vector<std::string>{"A", "B", "tail"}));
        EXPECT_EQ(err, (std::vector<std::string>{"X", "bad\xEF\xBF\xBD"}));
        EXPECT_EQ(run->done.at(0).dump(), R"({"success":false,"code":3})");
    }
    // One download per run: neither run reuses the other's script.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(ClaudeInstaller, DownloadFailuresEndTheRunWithTheirOwnCodes) {
    // `logs` is a function because the expected text can depend on the server's address, known
    // only once the server is up.
    struct Case {
        std::string name;
        HttpServer::Response response;
        std::function<std::vector<std::string>(const std::string& url)> logs;
        std::string done;
    };
    for (const Case& c : {
             Case{"not a script",
                  {200, "text/html", "<html>blocked</html>\n"},
                  [](const std::string& url) {
                      return std::vector<std::string>{
                          url.substr(7) +
                          " returned a non-script response (region-restricted / blocked network)"};
                  },
                  R"({"success":false,"code":42})"},
             Case{"not found",
                  {404, "text/plain", "no such thing"},
                  [](const std::string&) {
                      // With -f curl turns an HTTP error status into exit code 22 and does not
                      // print the body, so "no such thing" must not show up in the log.
                      return std::vector<std::string>{"curl: (22) The requested URL returned error: 404"};
                  },
                  R"({"success":false,"code":22})"},
         }) {
        SCOPED_TRACE(c.name);
        // The handler refers to `c`, which lives until the loop ends and so outlasts this server.
        HttpServer server([&](const HttpServer::Request&) { return c.response; });
        install::Source source{server.url() + "/install.sh", "/bin/bash"};
        InstallRun run = start(source);
        ASSERT_TRUE(run.started);
        run.finish();
        std::vector<std::string> expected{"$ curl -fsSL " + source.url + " | bash"};
        for (const std::string& line : c.logs(source.url)) expected.push_back(line);
        EXPECT_EQ(run.logs, expected);
        EXPECT_EQ(run.done.at(0).dump(), c.done);
    }
}

// The failure shows in three places: the returned error, a log line with the same text, and a done
// event. The code is null because no process ran that could have given one.
TEST_F(ClaudeInstaller, ShellThatCannotStartIsReportedAndEnded) {
    InstallRun run = start({"https://claude.ai/install.sh", "/nonexistent/bash"});
    const std::string text = "Could not start the installer: No such file or directory (os error 2)";
    ASSERT_FALSE(run.started);
    EXPECT_EQ(run.started.error(), text);
    run.finish();
    EXPECT_EQ(run.logs, (std::vector<std::string>{"$ curl -fsSL https://claude.ai/install.sh | bash", text}));
    EXPECT_EQ(run.done.at(0).dump(), R"({"success":false,"code":null})");
}

TEST_F(ClaudeInstaller, PlainHttpIsRefusedUnlessLoopback) {
    // Another host over plain HTTP: curl refuses the protocol before connecting anywhere.
    InstallRun run = start({"http://installer.invalid/install.sh", "/bin/bash"});
    ASSERT_TRUE(run.started);
    run.finish();
    ASSERT_EQ(run.logs.size(), 2u);
    // Only the start is compared, because the rest of this message differs between curl versions.
    // Exit code 1 is curl's own for an unsupported protocol.
    EXPECT_TRUE(run.logs[1].starts_with("curl: (1) Protocol \"http\" not supported")) << run.logs[1];
    EXPECT_EQ(run.done.at(0).dump(), R"({"success":false,"code":1})");
}
