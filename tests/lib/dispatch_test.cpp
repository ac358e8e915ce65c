#include "lib/dispatch.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "support/temp.hpp"

namespace velnor::lib {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

Shell quiet_shell() {
    struct Ignore final : events::Sink {
        void emit(std::string_view, const ordered_json&) noexcept override {}
    };
    return Shell{std::make_shared<Ignore>(), [] {}, [] {}, [] {},
                 [](std::string_view, std::string_view) -> std::expected<void, std::string> { return {}; }};
}

// A synchronous call through the real table: the answer, or none when the name was refused.
std::optional<Answer> call_now(std::string name, ordered_json args) {
    std::optional<Answer> answer;
    Call call{std::move(name), std::move(args), std::string(kPopoverLabel), [&](Answer a) { answer = std::move(a); }};
    bool handled = invoke_handler(quiet_shell(), std::move(call));
    EXPECT_EQ(handled, answer.has_value()) << "a synchronous command is answered before the dispatcher returns";
    return answer;
}

// A call through the real table, waited for wherever it runs.
Answer call_and_wait(std::string name, ordered_json args) {
    std::promise<Answer> answered;
    auto later = answered.get_future();
    Call call{std::move(name), std::move(args), std::string(kPopoverLabel), [&](Answer a) { answered.set_value(std::move(a)); }};
    EXPECT_TRUE(invoke_handler(quiet_shell(), std::move(call)));
    return later.get();
}

class DispatchTest : public ::testing::Test {
protected:
    std::thread::id main_thread = std::this_thread::get_id();
    TempDir dir;
    ScopedEnv data{"VELNOR_DATA_DIR", (dir / "data").string()};
    ScopedEnv home{"VELNOR_TEST_HOME", (dir / "home").string()};
};

TEST_F(DispatchTest, NamesMatchExactly) {
    for (std::string name : {"get_Status", "GET_STATUS", "get_status ", " get_status", "get_stat", "plugin:updater|check"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(call_now(name, ordered_json::object()).has_value());
    }
    EXPECT_EQ(command_not_found("get_Status "), "Command get_Status  not found");
    EXPECT_TRUE(call_now("get_status", ordered_json::object()).has_value());
}

TEST_F(DispatchTest, ArgumentErrorsNameTheKeyAndTheCommand) {
    struct Case {
        std::string command;
        ordered_json args;
        std::string error;
    };
    const Case cases[] = {
        {"set_avatar", ordered_json::object(),
         "invalid args `bytes` for command `set_avatar`: command set_avatar missing required key bytes"},
        {"set_avatar", {{"bytes", nullptr}},
         "invalid args `bytes` for command `set_avatar`: invalid type: null, expected a sequence"},
        {"set_avatar", {{"bytes", "iVBORw0KGgo="}},
         "invalid args `bytes` for command `set_avatar`: invalid type: string, expected a sequence"},
        {"set_avatar", {{"bytes", {137, 80, 256}}},
         "invalid args `bytes` for command `set_avatar`: invalid value: integer `256`, expected u8"},
        {"set_avatar", {{"bytes", {-1}}},
         "invalid args `bytes` for command `set_avatar`: invalid value: integer `-1`, expected u8"},
        {"set_avatar", {{"bytes", {1.5}}},
         "invalid args `bytes` for command `set_avatar`: invalid type: floating point, expected u8"},
        {"set_window_appearance", ordered_json::object(),
         "invalid args `theme` for command `set_window_appearance`: command set_window_appearance missing "
         "required key theme"},
        {"set_window_appearance", {{"theme", nullptr}},
         "invalid args `theme` for command `set_window_appearance`: invalid type: null, expected a string"},
        {"set_display_name", {{"name", 7}},
         "invalid args `name` for command `set_display_name`: invalid type: integer, expected a string"},
        {"set_display_name", {{"name", {"Alice"}}},
         "invalid args `name` for command `set_display_name`: invalid type: sequence, expected a string"},
        {"health_repair", {{"kinds", "proxy_down"}},
         "invalid args `kinds` for command `health_repair`: invalid type: string, expected a sequence"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        Answer answer = call_and_wait(c.command, c.args);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), c.error);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "data")) << "a rejected call runs no body";
}

TEST_F(DispatchTest, ResultsAndLeniencies) {
    EXPECT_EQ(call_now("app_version", ordered_json::object())->value(), "2.0.3");
    EXPECT_EQ(call_now("claude_install_plan", ordered_json::object())->value().dump(),
              R"({"command":"curl -fsSL https://claude.ai/install.sh | bash","supported":true})");
    // Undeclared keys are ignored.
    auto status = call_now("get_status", {{"baseUrl", 3}, {"extra", nullptr}});
    ASSERT_TRUE(status->has_value()) << status->error();
    EXPECT_TRUE((*status)->is_object());
    // The optional name may be null or left out; both clear it.
    for (const ordered_json& args : {ordered_json::object(), ordered_json{{"name", nullptr}}}) {
        ASSERT_TRUE(call_now("set_display_name", {{"name", "Bo"}})->has_value());
        auto cleared = call_now("set_display_name", args);
        ASSERT_TRUE(cleared->has_value()) << cleared->error();
        EXPECT_TRUE((*cleared)->is_null());
        EXPECT_TRUE(call_now("get_display_name", ordered_json::object())->value().is_null());
    }
    EXPECT_TRUE(call_now("set_window_appearance", {{"theme", "system"}})->value().is_null());

    EXPECT_EQ(call_now("health_repair", {{"kinds", ordered_json::array()}})->value(), ordered_json::array());
    EXPECT_EQ(call_now("health_repair", {{"kinds", {"nope", "nope"}}})->value().dump(),
              R"([{"kind":"nope","ok":false,"detail":"not repairable"},)"
              R"({"kind":"nope","ok":false,"detail":"not repairable"}])");
    EXPECT_TRUE(call_now("health_check", ordered_json::object())->value().is_array());
    auto report = call_now("diagnostic_dump", ordered_json::object())->value();
    ASSERT_TRUE(report.is_string());
    EXPECT_NE(report.get<std::string>().find("=== "), std::string::npos);
}

// The appearance belongs to the shell's windows: the command hands it the theme and the calling window.
TEST_F(DispatchTest, WindowAppearanceGoesToTheShell) {
    std::vector<std::pair<std::string, std::string>> asked;
    Shell shell = quiet_shell();
    shell.set_window_appearance = [&](std::string_view theme, std::string_view window) -> std::expected<void, std::string> {
        asked.emplace_back(theme, window);
        if (window != kPopoverLabel) return std::unexpected("window " + std::string(window) + " not found");
        return {};
    };
    struct Case {
        std::string window;
        Answer answer;
    };
    const Case cases[] = {{std::string(kPopoverLabel), ordered_json(nullptr)},
                          {"main-windows", std::unexpected("window main-windows not found")}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.window);
        std::optional<Answer> answer;
        invoke_handler(shell, Call{"set_window_appearance", {{"theme", "Dark"}}, c.window,
                                   [&](Answer a) { answer = std::move(a); }});
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(*answer, c.answer);
    }
    const std::vector<std::pair<std::string, std::string>> expected = {{"Dark", std::string(kPopoverLabel)},
                                                                       {"Dark", "main-windows"}};
    EXPECT_EQ(asked, expected);
}

// An asynchronous command reads its arguments in its task: the dispatcher has returned by then.
TEST_F(DispatchTest, SignInAndAvatarCommandsRunOnTheRuntime) {
    struct Case {
        std::string command;
        ordered_json args;
        Answer answer;
    };
    const Case cases[] = {
        {"login_start", ordered_json::object(),
         std::unexpected("invalid args `locale` for command `login_start`: command login_start missing required key "
                         "locale")},
        {"login_start", {{"locale", nullptr}},
         std::unexpected("invalid args `locale` for command `login_start`: invalid type: null, expected a string")},
        {"login_poll", ordered_json::object(), ordered_json{{"status", "expired"}}},  // nothing pending, no request
        // A picture of 2 MiB must not hold up the main thread.
        {"get_avatar", ordered_json::object(), ordered_json(nullptr)},
        {"set_avatar", {{"bytes", ordered_json::array()}}, std::unexpected("avatar is not a PNG (bad magic bytes)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command + " " + c.args.dump());
        std::promise<Answer> answered;
        auto later = answered.get_future();
        Call call{c.command, c.args, std::string(kPopoverLabel), [&](Answer a) {
                      EXPECT_NE(std::this_thread::get_id(), main_thread);
                      answered.set_value(std::move(a));
                  }};
        ASSERT_TRUE(invoke_handler(quiet_shell(), std::move(call)));
        EXPECT_EQ(later.get(), c.answer);
    }
    EXPECT_EQ(call_now("login_cancel", ordered_json::object())->value(), nullptr);
}

// The machinery with a table of its own: reading order, the boolean reader, the async path.
TEST(CommandTable, FirstBadArgumentDecidesAndAsyncErrorsArriveFromTheTask) {
    using namespace table;
    std::atomic<int> runs = 0;
    const Command commands[] = {
        sync("flags", [&](bool, std::vector<std::string>) { ++runs; }, Flag{"forceRefresh"}, TextList{"kinds"}),
        async("probe", [&](std::string base_url) -> commands::Result<std::string> { ++runs; return base_url; },
              Text{"baseUrl"}),
    };
    struct Case {
        ordered_json args;
        std::string error;
    };
    const Case cases[] = {
        {{{"forceRefresh", "true"}, {"kinds", 1}},
         "invalid args `forceRefresh` for command `flags`: invalid type: string, expected a boolean"},
        {{{"forceRefresh", true}, {"kinds", "proxy_down"}},
         "invalid args `kinds` for command `flags`: invalid type: string, expected a sequence"},
        {{{"forceRefresh", false}, {"kinds", {"a", nullptr}}},
         "invalid args `kinds` for command `flags`: invalid type: null, expected a string"},
        {{{"kinds", ordered_json::array()}},
         "invalid args `forceRefresh` for command `flags`: command flags missing required key forceRefresh"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.dump());
        std::optional<Answer> answer;
        ASSERT_TRUE(dispatch(commands, quiet_shell(), Call{"flags", c.args, "", [&](Answer a) { answer = a; }}));
        ASSERT_TRUE(answer && !answer->has_value());
        EXPECT_EQ(answer->error(), c.error);
    }
    EXPECT_EQ(runs, 0);

    std::promise<std::pair<Answer, std::thread::id>> late;
    ASSERT_TRUE(dispatch(commands, quiet_shell(), Call{"probe", ordered_json::object(), "", [&](Answer a) {
                             late.set_value({std::move(a), std::this_thread::get_id()});
                         }}));
    auto [answer, thread] = late.get_future().get();
    EXPECT_NE(thread, std::this_thread::get_id());
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "invalid args `baseUrl` for command `probe`: command probe missing required key baseUrl");

    std::promise<Answer> ok;
    dispatch(commands, quiet_shell(), Call{"probe", {{"baseUrl", "https://x"}}, "", [&](Answer a) { ok.set_value(a); }});
    EXPECT_EQ(ok.get_future().get().value(), "https://x");
    EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace velnor::lib
