#pragma once
// One running instance per data directory: a second one would reconcile, and at its exit switch
// off, the tools the first one serves.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace velnor::lib::instance_lock {

// In the data directory; held with flock(2) for as long as the instance serves it.
inline constexpr std::string_view kFileName = "instance.lock";

// How long a starting instance waits for one that is exiting (a relaunch) to let go.
inline constexpr std::chrono::milliseconds kWait{5000};

// Claims the data directory for this process, waiting up to `wait` for another holder to let go.
// Fails with the message for the user when another instance still holds it. Without a data
// directory there is nothing to claim; a lock file that cannot be opened is logged and not
// claimed. The claim is released by `release` or when the process ends.
std::expected<void, std::string> claim(std::chrono::milliseconds wait = kWait);

// Lets the next instance in; nothing when no claim is held.
void release();

}  // namespace velnor::lib::instance_lock
