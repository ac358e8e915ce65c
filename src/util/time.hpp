#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velnor::util::time {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

Timestamp now();

// RFC 3339 in UTC with "Z" and 0, 3, 6 or 9 fraction digits, the fewest that are exact.
std::string to_rfc3339(Timestamp t);

// Any RFC 3339 date and time, any offset, converted to UTC.
std::optional<Timestamp> parse_rfc3339(std::string_view text);

// "%Y%m%d_%H%M%S" in UTC, the stamp of backup file names.
std::string stamp(Timestamp t);

}  // namespace velnor::util::time
