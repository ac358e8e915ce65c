/*
 * A mutex that also records which thread holds it, so that `held_by_this_thread` can be answered
 * without taking it.
 */
#include "commands/switch_lock.hpp"

#include <cassert>

namespace velnor::commands {

SwitchLock SWITCH_LOCK;

void SwitchLock::lock() {
    assert(!held_by_this_thread() && "switch lock taken twice by one thread");
    mutex_.lock();
    owner_.store(std::this_thread::get_id());
}

bool SwitchLock::try_lock() {
    assert(!held_by_this_thread() && "switch lock taken twice by one thread");
    if (!mutex_.try_lock()) return false;
    owner_.store(std::this_thread::get_id());
    return true;
}

void SwitchLock::unlock() {
    // Cleared while the mutex is still held; done afterwards, it could wipe the id the next holder
    // has just stored.
    owner_.store(std::thread::id{});
    mutex_.unlock();
}

}  // namespace velnor::commands
