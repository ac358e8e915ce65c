#include "commands/claude_sync.hpp"

#include <gtest/gtest.h>

#include "claude/settings_json.hpp"
#include "codex/atomic.hpp"
#include "commands/switch_lock.hpp"
#include "support/temp.hpp"
#include "switch/claude.hpp"

namespace fs = std::filesystem;
using velnor::claude::paths::ClaudePaths;
using velnor::state::AppPaths;
using velnor::state::AppState;
using velnor::testing::read_file;
using velnor::testing::ScopedEnv;
using velnor::testing::TempDir;
using velnor::testing::write_file;
using velnor::util::json::ordered_json;

namespace {

constexpr const char* kRecordedUrl = "https://gw.kestrune.example";

struct SyncFixture {
    TempDir data, home;
    ScopedEnv test_home{"VELNOR_TEST_HOME", home.path().string()};
    AppPaths paths{data.path()};
    fs::path settings = home / ".claude" / "settings.json";

    void write_state(const AppState& state) {
        ASSERT_TRUE(velnor::codex::atomic::write_json_pretty(paths.state_file(), state));
    }
    // Runs the re-sync and gives what it logged.
    std::string sync(std::string_view key) {
        ::testing::internal::CaptureStderr();
        velnor::commands::sync_claude_key_if_active(paths, key);
        return ::testing::internal::GetCapturedStderr();
    }
};

}  // namespace

TEST(ClaudeKeySync, SwitchedOffTouchesNothing) {
    SyncFixture f;
    f.write_state(AppState{});
    std::string state_before = read_file(f.paths.state_file());
    EXPECT_EQ(f.sync("sk-new"), "");
    EXPECT_FALSE(fs::exists(f.settings.parent_path()));
    EXPECT_EQ(read_file(f.paths.state_file()), state_before);
}

TEST(ClaudeKeySync, ActiveTakeoverGetsTheNewKeyAndTheRecordedUrl) {
    SyncFixture f;
    write_file(f.settings,
               R"({"env": {"ANTHROPIC_MODEL": "x", "ANTHROPIC_BASE_URL": "https://old.example"}})");
    auto on =
        velnor::switching::claude::switch_on(ClaudePaths{f.settings.parent_path()}, {"sk-old", kRecordedUrl});
    ASSERT_TRUE(on);
    AppState state;
    state.claude.active = true;
    state.claude.base_url = kRecordedUrl;
    state.claude.original = *on;
    f.write_state(state);
    std::string state_before = read_file(f.paths.state_file());
    // Changed meanwhile: another base URL and a model variable, both undone by the re-sync.
    write_file(f.settings,
               R"({"env": {"ANTHROPIC_BASE_URL": "https://elsewhere.example", "ANTHROPIC_AUTH_TOKEN": )"
               R"("sk-old", "ANTHROPIC_MODEL": "y"}})");

    EXPECT_EQ(f.sync(" sk-new "), "");
    EXPECT_EQ(
        ordered_json::parse(read_file(f.settings)).dump(),
        R"({"env":{"ANTHROPIC_BASE_URL":"https://gw.kestrune.example","ANTHROPIC_AUTH_TOKEN":" sk-new "}})");
    EXPECT_EQ(read_file(f.paths.state_file()), state_before);
    EXPECT_TRUE(velnor::commands::SWITCH_LOCK.try_lock()) << "released on the way out";
    velnor::commands::SWITCH_LOCK.unlock();

    // The recorded snapshot still brings the user's own file back.
    ASSERT_TRUE(velnor::switching::claude::switch_off(ClaudePaths{f.settings.parent_path()}, *on));
    EXPECT_EQ(ordered_json::parse(read_file(f.settings)).dump(),
              R"({"env":{"ANTHROPIC_BASE_URL":"https://old.example","ANTHROPIC_MODEL":"x"}})");
}

TEST(ClaudeKeySync, FailuresAreOnlyLogged) {
    struct Case {
        std::string name;
        std::string state_json;
        std::optional<std::string> settings;
        std::string log;  // "{state}" and "{settings}" stand for the two paths
    };
    for (
        const Case& c : {
            Case{"state unreadable", "{", std::nullopt,
                 "sync_claude_key_if_active: state load failed: invalid JSON in {state}: syntax error while "
                 "parsing "
                 "object key - unexpected end of input; expected string literal at line 1 column 2\n"},
            Case{"no base url", R"({"schema_version": 2, "claude": {"active": true}})", std::nullopt,
                 "sync_claude_key_if_active: claude active but base_url missing in state.json; skipping\n"},
            Case{
                "settings root not an object",
                R"({"schema_version": 2, "claude": {"active": true, "base_url": "https://gw.kestrune.example"}})",
                "[]",
                "sync_claude_key_if_active: settings.json rewrite failed: invalid JSON in {settings}: "
                "settings.json "
                "root is not an object; user will need to OFF→ON claude\n"},
        }) {
        SCOPED_TRACE(c.name);
        SyncFixture f;
        write_file(f.paths.state_file(), c.state_json);
        if (c.settings) write_file(f.settings, *c.settings);
        std::string log = c.log;
        for (auto [mark, path] :
             {std::pair{"{state}", f.paths.state_file()}, std::pair{"{settings}", f.settings}})
            if (auto at = log.find(mark); at != std::string::npos)
                log.replace(at, std::string(mark).size(), path.string());
        EXPECT_EQ(f.sync("sk-new"), log);
        EXPECT_EQ(read_file(f.paths.state_file()), c.state_json);
        if (c.settings) {
            EXPECT_EQ(read_file(f.settings), *c.settings);
        }
    }
}
