#include "commands/switch_lock.hpp"

#include <gtest/gtest.h>

#include <future>

namespace velnor::commands {
namespace {

TEST(SwitchLock, SerialisesHoldersAndIsFreeAfterAFailure) {
    try {
        std::lock_guard guard(SWITCH_LOCK);
        EXPECT_TRUE(SWITCH_LOCK.held_by_this_thread());
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(SWITCH_LOCK.held_by_this_thread());

    std::unique_lock guard(SWITCH_LOCK);
    auto other = std::async(std::launch::async, [] { return SWITCH_LOCK.try_lock(); });
    EXPECT_FALSE(other.get());
    guard.unlock();
    auto later = std::async(std::launch::async, [] {
        std::lock_guard g(SWITCH_LOCK);
        return SWITCH_LOCK.held_by_this_thread();
    });
    EXPECT_TRUE(later.get());
}

#ifndef NDEBUG
TEST(SwitchLockDeathTest, ATakeByItsOwnHolderIsCaught) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            std::lock_guard a(SWITCH_LOCK);
            std::lock_guard b(SWITCH_LOCK);
        },
        "switch lock taken twice");
}
#endif

}  // namespace
}  // namespace velnor::commands
