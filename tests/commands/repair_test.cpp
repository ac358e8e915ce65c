#include "commands/repair.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commands/switch_lock.hpp"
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

}  // namespace
}  // namespace velnor::commands
