#include "commands/repair.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commands/switch_lock.hpp"
#include "support/headless_host.hpp"
#include "support/temp.hpp"

namespace velnor::commands {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

constexpr std::string_view kKey = "sk-kestrune-0123456789abcd";
const std::string kLeftover = R"({"OPENAI_API_KEY":"sk-kestrune-0123456789abcd"})";

struct Homes {
    TempDir data, home;
    ScopedEnv data_env{"VELNOR_DATA_DIR", data.path().string()};
    ScopedEnv home_env{"VELNOR_TEST_HOME", home.path().string()};
    fs::path auth() const { return home / "auth.json"; }
};

TEST(StaleCodexAuthCommands, FindNothingWithoutAStoredCodexKey) {
    Homes h;
    write_file(h.auth(), kLeftover);
    auto found = detect_stale_codex_auth();
    ASSERT_TRUE(found);
    EXPECT_FALSE(*found);
    auto fixed = fix_stale_codex_auth();
    ASSERT_TRUE(fixed);
    EXPECT_FALSE(fixed->backup_path);
    EXPECT_EQ(read_file(h.auth()), kLeftover);
}

TEST(StaleCodexAuthCommands, DetectThenFixUnderTheSwitchLock) {
    Homes h;
    write_file(h.data / "secret-codex", kKey);
    write_file(h.auth(), kLeftover);
    auto found = detect_stale_codex_auth();
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->key_suffix, "abcd");

    std::unique_lock held(SWITCH_LOCK);
    std::atomic<bool> done{false};
    std::expected<stale_auth::StaleAuthFixResult, error::Error> fixed;
    std::thread fixing([&] {
        fixed = fix_stale_codex_auth();
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done);
    EXPECT_TRUE(fs::exists(h.auth()));
    held.unlock();
    fixing.join();
    ASSERT_TRUE(fixed) << fixed.error().display();
    ASSERT_TRUE(fixed->backup_path);
    EXPECT_EQ(read_file(*fixed->backup_path), kLeftover);
    EXPECT_FALSE(fs::exists(h.auth()));
    EXPECT_FALSE(fix_stale_codex_auth()->backup_path);
}

TEST(StaleCodexAuthCommands, AnUnreadableStateFileIsTheError) {
    Homes h;
    write_file(h.data / "secret-codex", kKey);
    write_file(h.data / "state.json", "{\"schema_version\":9}");
    auto found = detect_stale_codex_auth();
    ASSERT_FALSE(found);
    EXPECT_TRUE(found.error().display().ends_with("unsupported state.json schema_version=9")) << found.error().display();
}

TEST(HealthRepairCommand, RepairsEachKindInOrderUnderTheSwitchLock) {
    Homes h;
    TempDir rc;
    ScopedEnv rc_env("VELNOR_RC_HOME", rc.path().string());
    ScopedEnv remote_env("VELNOR_REMOTE_URL", std::nullopt);
    write_file(rc / ".zshrc", "keep\nexport VELNOR_REMOTE_URL=https://dev.example\n");
    write_file(h.data / "client-config.cache.json", "{}");

    std::unique_lock held(SWITCH_LOCK);
    std::atomic<bool> done{false};
    std::vector<health::RepairOutcome> outcomes;
    std::thread repairing([&] {
        outcomes = health_repair({"remote_url_override", "remote_url_override", "untrusted_cached_base_url", "proxy_foreign"});
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done);
    EXPECT_EQ(read_file(rc / ".zshrc"), "keep\nexport VELNOR_REMOTE_URL=https://dev.example\n");
    held.unlock();
    repairing.join();

    ASSERT_EQ(outcomes.size(), 4u);
    EXPECT_TRUE(outcomes[0].ok) << outcomes[0].detail;
    EXPECT_TRUE(fs::exists(outcomes[0].detail));
    EXPECT_EQ(outcomes[1], (health::RepairOutcome{"remote_url_override", false,
                                                  "set in process env only \u2014 relaunch without it"}));
    EXPECT_EQ(outcomes[2], (health::RepairOutcome{"untrusted_cached_base_url", true, "cleared client-config cache"}));
    EXPECT_EQ(outcomes[3], (health::RepairOutcome{"proxy_foreign", false, "not repairable"}));
    EXPECT_EQ(read_file(rc / ".zshrc"), "keep\n");
    EXPECT_FALSE(fs::exists(h.data / "client-config.cache.json"));
}

TEST(RepairCommandsThroughTheHost, AnswerInTheBridgesShapes) {
    TempDir dir;
    write_file(dir / "data" / "secret-codex", kKey);
    write_file(dir / "home" / "auth.json", kLeftover);
    write_file(dir / "rc" / ".bashrc", "export OPENAI_BASE_URL=https://elsewhere.example\n");
    testing::HeadlessHost host(dir, {{"VELNOR_RC_HOME", (dir / "rc").string()}});

    auto found = host.call(1, "detect_stale_codex_auth");
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)["result"], (util::json::ordered_json{{"authPath", (dir / "home" / "auth.json").string()},
                                                            {"keySuffix", "abcd"}}));
    auto fixed = host.call(2, "fix_stale_codex_auth");
    ASSERT_TRUE(fixed);
    const std::string backup = (*fixed)["result"]["backupPath"];
    EXPECT_EQ(read_file(backup), kLeftover);
    EXPECT_EQ(host.call(3, "detect_stale_codex_auth")->at("result"), nullptr);

    auto conflicts = host.call(4, "detect_env_conflicts", {{"app", "Codex"}});
    ASSERT_TRUE(conflicts);
    ASSERT_EQ((*conflicts)["result"].size(), 1u) << *conflicts;
    EXPECT_EQ((*conflicts)["result"][0]["varName"], "OPENAI_BASE_URL");
    auto removed = host.call(5, "fix_env_conflicts", {{"conflicts", (*conflicts)["result"]}});
    ASSERT_TRUE(removed);
    EXPECT_EQ((*removed)["result"]["conflicts"], (*conflicts)["result"]);
    EXPECT_EQ(read_file(dir / "rc" / ".bashrc").find("OPENAI"), std::string::npos);

    auto bad = host.call(6, "fix_env_conflicts", {{"conflicts", 3}});
    ASSERT_TRUE(bad);
    EXPECT_EQ((*bad)["ok"], false);
    host.close_input();
    EXPECT_EQ(host.wait().code, 0);
}

}  // namespace
}  // namespace velnor::commands
