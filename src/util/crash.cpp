/*
 * Counts how often each named point is reached and kills the process at the chosen one; the counts
 * last as long as the process and are guarded by one lock.
 */
#include "util/crash.hpp"

#ifdef VELNOR_CRASH_POINTS
#include <signal.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "util/log.hpp"
#include "util/os.hpp"

namespace velnor::util::crash {

void point(std::string_view file, std::string_view step) {
    static const std::optional<std::string> wanted = os::env_text("VELNOR_CRASH_AT");
    if (!wanted) return;
    static std::mutex mutex;
    static std::map<std::string, int> reached;
    std::string name = std::string(file) + " " + std::string(step);
    std::lock_guard lock(mutex);
    // A new name starts at 0 in the map, so its first arrival is number 1.
    const int nth = ++reached[name];
    // Not `"#" + std::to_string(nth)`: g++ 12 misreads that as an overlapping copy (GCC bug 105329).
    name.append("#").append(std::to_string(nth));
    if (*wanted == "list") util::log::line("crash point: " + name);
    if (*wanted != name) return;
    util::log::line("crash point: " + name + ": killed");
    ::raise(SIGKILL);
}

}  // namespace velnor::util::crash
#endif
