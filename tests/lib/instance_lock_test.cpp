#include "lib/instance_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>

#include "support/account_home.hpp"
#include "support/temp.hpp"

namespace velnor::lib::instance_lock {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;

// Another instance's hold on the lock file: flock(2) locks belong to an open file, so a second
// open in this process stands in for another process.
struct OtherInstance {
    int fd;
    explicit OtherInstance(const std::filesystem::path& data) {
        std::filesystem::create_directories(data);
        fd = ::open((data / kFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    }
    void leave() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ~OtherInstance() { leave(); }
};

// True when this process could take the lock now (and lets go of it again).
bool free_now(const std::filesystem::path& data) {
    int fd = ::open((data / kFileName).c_str(), O_RDWR | O_CLOEXEC);
    bool ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

TEST(InstanceLock, ClaimsAFreshDataDirectoryAndLetsGoOnRelease) {
    TempDir dir;
    const auto data = dir / "nested" / "data";
    ScopedEnv env{"VELNOR_DATA_DIR", data.string()};
    ASSERT_TRUE(claim(0ms));
    EXPECT_TRUE(std::filesystem::exists(data / kFileName));
    EXPECT_FALSE(free_now(data));
    release();
    EXPECT_TRUE(free_now(data));
    release();  // a second release does nothing
}

TEST(InstanceLock, RefusesWhileAnotherInstanceHoldsItPastTheWait) {
    TempDir dir;
    ScopedEnv env{"VELNOR_DATA_DIR", dir.path().string()};
    OtherInstance other(dir.path());
    auto start = std::chrono::steady_clock::now();
    auto r = claim(200ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "velnor: another instance is already running with the data directory " + dir.path().string() +
                             "; this one exits without touching anything");
}

TEST(InstanceLock, GetsTheLockWhenAnExitingInstanceLetsGoWithinTheWait) {
    TempDir dir;
    ScopedEnv env{"VELNOR_DATA_DIR", dir.path().string()};
    OtherInstance other(dir.path());
    std::thread exiting([&] {
        std::this_thread::sleep_for(300ms);
        other.leave();
    });
    auto r = claim(30s);  // a bound that only ends a wait that fails
    exiting.join();
    EXPECT_TRUE(r) << r.error();
    EXPECT_FALSE(free_now(dir.path()));
    release();
}

TEST(InstanceLock, NoDataDirectoryMeansNoLock) {
    ScopedEnv no_data{"VELNOR_DATA_DIR", std::nullopt};
    ScopedEnv no_home{"HOME", std::nullopt};
    ScopedEnv no_xdg{"XDG_DATA_HOME", std::nullopt};
    testing::NoAccountHome no_account;
    EXPECT_TRUE(claim(0ms));
    release();
}

}  // namespace
}  // namespace velnor::lib::instance_lock
