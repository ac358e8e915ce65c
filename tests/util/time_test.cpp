/*
 * Checks that timestamps are written as RFC 3339 text and compact stamps in UTC, and that RFC 3339
 * text with any offset is read back to the same instant.
 */
#include "util/time.hpp"

#include <gtest/gtest.h>

namespace velnor::util::time {
namespace {

using namespace std::chrono;

// Builds a timestamp from seconds since the Unix epoch; 1709622489 is 2024-03-05T07:08:09 UTC.
Timestamp at(long long seconds, long long nanos = 0) {
    return Timestamp(duration_cast<nanoseconds>(std::chrono::seconds(seconds)) + nanoseconds(nanos));
}

TEST(Rfc3339, WritesTheFewestExactFractionDigits) {
    struct Case { long long nanos; std::string_view out; };
    // Fraction digits come in groups of three, so half a second is .500 and a single nanosecond
    // needs all nine.
    const Case cases[] = {
        {0, "2024-03-05T07:08:09Z"},
        {500000000, "2024-03-05T07:08:09.500Z"},
        {123456000, "2024-03-05T07:08:09.123456Z"},
        {1, "2024-03-05T07:08:09.000000001Z"},
    };
    for (const Case& c : cases) EXPECT_EQ(to_rfc3339(at(1709622489, c.nanos)), c.out);
}

TEST(Rfc3339, ReadsAnyOffsetAsUtc) {
    struct Case { std::string_view in; std::optional<Timestamp> out; };
    // The offset is subtracted: 15:08:09+08:00 is 07:08:09 UTC, and 23:08:09-08:00 falls on the
    // next day. A missing offset, an impossible date, a bare point or a trailing space is refused.
    const Case cases[] = {
        {"2024-03-05T07:08:09Z", at(1709622489)},
        {"2024-03-05T15:08:09+08:00", at(1709622489)},
        {"2024-03-04T23:08:09.25-08:00", at(1709622489, 250000000)},
        {"2024-03-05t07:08:09z", at(1709622489)},
        {"2024-03-05T07:08:09", std::nullopt},
        {"2024-02-30T07:08:09Z", std::nullopt},
        {"2024-03-05T07:08:09.Z", std::nullopt},
        {"2024-03-05T07:08:09Z ", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.in));
        EXPECT_EQ(parse_rfc3339(c.in), c.out);
    }
}

TEST(Rfc3339, RoundTrips) {
    Timestamp t = at(1700000000, 123000000);
    EXPECT_EQ(parse_rfc3339(to_rfc3339(t)), t);
}

// The fraction is cut, not rounded: one nanosecond short of :10 still gives 09.
TEST(Stamp, IsUtcDateAndTime) { EXPECT_EQ(stamp(at(1709622489, 999999999)), "20240305_070809"); }

}  // namespace
}  // namespace velnor::util::time
