#pragma once
#include <atomic>
#include <mutex>
#include <thread>

namespace velnor::commands {

// Serialises every read-modify-write of state.json and of the tools' files. Not re-entrant:
// a holder that asks again is caught by an assertion in debug builds, where a plain mutex
// would deadlock silently. Use with std::lock_guard or std::unique_lock.
class SwitchLock {
public:
    void lock();
    void unlock();
    bool try_lock();
    bool held_by_this_thread() const { return owner_.load() == std::this_thread::get_id(); }

private:
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_{};
};

extern SwitchLock SWITCH_LOCK;

}  // namespace velnor::commands
