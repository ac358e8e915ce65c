#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "codex/atomic.hpp"
#include "codex/config_toml.hpp"
#include "commands/lifecycle.hpp"
#include "commands/switch_lock.hpp"
#include "imagetool.hpp"
#include "support/account_home.hpp"
#include "support/machine.hpp"
#include "support/temp.hpp"
#include "switch/claude.hpp"
#include "switch/codex.hpp"

namespace velnor::commands {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

const std::string kUserConfig = "model = \"gpt-5\"\n";
const std::string kUserSettings = "{\n  \"env\": {\n    \"ANTHROPIC_BASE_URL\": \"https://mine.example\"\n  }\n}\n";

// A data directory and a home with both tools switched on as the switch commands leave them.
struct Machine : testing::InProcessHomes {
    state::AppState both_on() {
        write_file(codex.config_toml(), kUserConfig);
        write_file(claude.settings_json(), kUserSettings);
        state::AppState s;
        auto c = switching::codex::switch_on(codex, "http://127.0.0.1:18737/v1");
        EXPECT_TRUE(c);
        EXPECT_TRUE(imagetool::install(codex.home));
        s.codex = {true, util::time::now(), "https://gw.kestrune.example", *c};
        auto k = switching::claude::switch_on(claude, {"sk-claude", "https://gw.kestrune.example"});
        EXPECT_TRUE(k);
        s.claude = {true, util::time::now(), "https://gw.kestrune.example", *k};
        save(s);
        return s;
    }
};

std::string suspend() {
    ::testing::internal::CaptureStderr();
    suspend_active_tools_for_exit();
    return ::testing::internal::GetCapturedStderr();
}

TEST(SuspendOnExit, SwitchesBothOffAndRemembersThem) {
    Machine m;
    m.both_on();
    std::string log = suspend();
    EXPECT_EQ(log, "");
    EXPECT_EQ(read_file(m.codex.config_toml()), kUserConfig);
    EXPECT_FALSE(fs::exists(m.codex.auth_json()));
    EXPECT_EQ(read_file(m.claude.settings_json()), kUserSettings);
    EXPECT_FALSE(fs::exists(m.codex.home / "skills" / imagetool::kSkillName));
    state::AppState s = m.load();
    EXPECT_EQ(s.codex, state::CodexState{});
    EXPECT_EQ(s.claude, state::ClaudeState{});
    EXPECT_EQ(s.resume_on_launch, (std::vector<std::string>{"codex", "claude"}));
}

TEST(SuspendOnExit, ACodexThatCannotBeSwitchedOffStaysOnAndUnlisted) {
    Machine m;
    state::AppState before = m.both_on();
    before.resume_on_launch = {"codex", "claude"};  // whatever it held is replaced
    m.save(before);
    write_file(m.codex.config_toml(), "this is [not toml\n");
    std::string log = suspend();
    EXPECT_TRUE(log.starts_with("suspend on exit: codex off failed: invalid TOML in ")) << log;
    state::AppState s = m.load();
    EXPECT_EQ(s.codex, before.codex);
    EXPECT_TRUE(fs::exists(m.codex.home / "skills" / imagetool::kSkillName / imagetool::kSkillFile));
    EXPECT_EQ(s.claude, state::ClaudeState{});
    EXPECT_EQ(s.resume_on_launch, std::vector<std::string>{"claude"});
    EXPECT_EQ(read_file(m.claude.settings_json()), kUserSettings);
}

TEST(SuspendOnExit, WritesNothingWhenNoToolWasSwitchedOff) {
    struct Case {
        const char* name;
        bool codex_fails;
    };
    for (const Case& c : {Case{"nothing on", false}, Case{"only a failing Codex on", true}}) {
        SCOPED_TRACE(c.name);
        Machine m;
        state::AppState s;
        s.resume_on_launch = {"claude"};
        if (c.codex_fails) {
            s = m.both_on();
            s.claude = {};
            s.resume_on_launch = {"claude"};
            write_file(m.codex.config_toml(), "[broken\n");
        }
        m.save(s);
        const std::string bytes = read_file(m.app.state_file());
        // Back-date the file so that any rewrite shows in its modification time.
        struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, m.app.state_file().c_str(), old, 0), 0);
        suspend();
        EXPECT_EQ(read_file(m.app.state_file()), bytes);
        EXPECT_EQ(fs::last_write_time(m.app.state_file()).time_since_epoch(),
                  std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{1000000000}})
                      .time_since_epoch());
    }
}

TEST(SuspendOnExit, CodexWithoutSnapshotIsStrippedAndListed) {
    Machine m;
    write_file(m.codex.config_toml(), kUserConfig);
    ASSERT_TRUE(switching::codex::switch_on(m.codex, "http://127.0.0.1:18737/v1"));
    state::AppState s;
    s.codex.active = true;
    m.save(s);
    suspend();
    EXPECT_FALSE(codex::config_toml::has_takeover(m.codex.config_toml()));
    EXPECT_EQ(m.load().resume_on_launch, std::vector<std::string>{"codex"});
}

TEST(SuspendOnExit, AnImageSkillThatCannotBeRemovedIsLoggedAndCodexStillListed) {
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
    Machine m;
    m.both_on();
    const fs::path skill = m.codex.home / "skills" / imagetool::kSkillName;
    ASSERT_EQ(::chmod(skill.c_str(), 0500), 0);
    std::string log = suspend();
    ::chmod(skill.c_str(), 0700);
    EXPECT_NE(log.find("image skill not removed (non-fatal): io error on "), std::string::npos) << log;
    EXPECT_EQ(m.load().resume_on_launch, (std::vector<std::string>{"codex", "claude"}));
}

TEST(SuspendOnExit, SkipsAToolWhoseHomeCannotBeResolved) {
    Machine m;
    state::AppState s = m.both_on();
    ScopedEnv no_test_home{"VELNOR_TEST_HOME", std::nullopt};
    ScopedEnv no_home{"HOME", std::nullopt};
    ScopedEnv no_codex{"CODEX_HOME", std::nullopt};
    ScopedEnv claude_home{"CLAUDE_HOME", m.claude.dir.string()};
    testing::NoAccountHome no_account;
    suspend();
    state::AppState after = state::AppState::load(m.app.state_file()).value();
    EXPECT_EQ(after.codex, s.codex);
    EXPECT_EQ(after.resume_on_launch, std::vector<std::string>{"claude"});
}

TEST(SuspendOnExit, WaitsForAHolderOfTheSwitchLock) {
    Machine m;
    m.both_on();
    std::unique_lock held(SWITCH_LOCK);
    std::atomic<bool> done{false};
    std::thread exiting([&] {
        suspend_active_tools_for_exit();
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done);
    EXPECT_TRUE(m.load().codex.active);
    held.unlock();
    exiting.join();
    EXPECT_FALSE(m.load().codex.active);
}

}  // namespace
}  // namespace velnor::commands
