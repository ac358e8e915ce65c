/*
 * Turns nanosecond UTC time points into text and RFC 3339 text back into time points. Both
 * formatters split the instant into calendar fields through civil, so they agree on its date and
 * time. The parser walks the text by fixed positions, reading each number with digits, and returns
 * nothing at the first mismatch instead of a partial result.
 */
#include "util/time.hpp"

#include <cstdio>

namespace velnor::util::time {
namespace {

using namespace std::chrono;

struct Civil {
    int year;
    unsigned month, day, hour, minute, second;
    long long nanos;
};

// Rounds down to the day instead of toward zero, so times before 1970 still get a non-negative
// time of day: one nanosecond before the epoch is 1969-12-31 23:59:59 with 999999999 nanos.
Civil civil(Timestamp t) {
    auto days = floor<std::chrono::days>(t);
    year_month_day ymd{days};
    auto in_day = t - days;
    auto secs = duration_cast<seconds>(in_day).count();
    return {int(ymd.year()),
            unsigned(ymd.month()),
            unsigned(ymd.day()),
            unsigned(secs / 3600),
            unsigned(secs / 60 % 60),
            unsigned(secs % 60),
            (in_day - seconds(secs)).count()};
}

// Wants exactly `n` digits, with no sign or space, and fails when the text is too short, so
// callers need no length check before calling.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

Timestamp now() { return time_point_cast<nanoseconds>(system_clock::now()); }

std::string to_rfc3339(Timestamp t) {
    Civil c = civil(t);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", c.year, c.month, c.day, c.hour,
                          c.minute, c.second);
    std::string out(buf, n);
    if (c.nanos != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, ".%09lld", c.nanos);
        // The count includes the dot: 120000000 keeps 4 characters, ".120", and 250000 keeps 7,
        // ".000250".
        std::size_t keep = c.nanos % 1000000 == 0 ? 4 : c.nanos % 1000 == 0 ? 7 : 10;
        out.append(frac, keep);
    }
    return out + "Z";
}

std::optional<Timestamp> parse_rfc3339(std::string_view s) {
    int y, mo, d, h, mi, se;
    // The length test must stand before the first s[...]: the fixed part is 19 characters, and
    // each index up to 16 relies on it.
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
        s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
        return std::nullopt;
    year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
    // ok() knows month lengths and leap years: 2024-02-29 passes, 2023-02-29 does not.
    if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;

    std::size_t pos = 19;
    long long nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        std::size_t start = ++pos;
        // Worth of the first fraction digit, so ".5" adds 500000000. After nine digits it has
        // become 0, and further digits are read but cut off without rounding.
        long long scale = 100000000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            nanos += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return std::nullopt;
    }
    // A time without a zone names no instant, so it is refused.
    if (pos >= s.size()) return std::nullopt;
    int offset_minutes = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
            oh > 23 || om > 59)
            return std::nullopt;
        offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;

    auto local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) + nanoseconds(nanos);
    // The text gives local time, which is UTC plus the offset: 12:00+02:00 becomes 10:00 UTC.
    return local - minutes(offset_minutes);
}

// The fraction is dropped, so two times within one second give the same stamp.
std::string stamp(Timestamp t) {
    Civil c = civil(t);
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%04d%02u%02u_%02u%02u%02u", c.year, c.month, c.day, c.hour, c.minute,
                          c.second);
    return std::string(buf, n);
}

}  // namespace velnor::util::time
