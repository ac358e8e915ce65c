/*
 * Checks, repairs, measures and cuts UTF-8 text by walking it forward one sequence at a time.
 * sequence_at alone decides what is valid: lossy_utf8 and is_valid_utf8 act on its answer
 * directly, while trimming, counting and slicing step through length_at. The slicing functions and
 * split_lines return views into the caller's text, which must outlive them. The ASCII, line and
 * shell helpers look at single bytes, which works on UTF-8 because the bytes of a multi-byte
 * sequence are all 0x80 or above.
 */
#include "util/text.hpp"

namespace velnor::util::text {
namespace {

// Three bytes long, so text with many lone bad bytes can outgrow what lossy_utf8 reserves.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at `i`, or 0 with `bad` set to the bytes of
// the maximal invalid subpart to replace.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return 1;
    std::size_t len = 0;
    // Range of the second byte only; later bytes take the full 0x80 to 0xBF. Some lead bytes
    // narrow it below.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        // After E0, a second byte under A0 would be an overlong form of a value below U+0800.
        // After ED, one above 9F would encode a surrogate.
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        // After F0, a second byte under 90 would be overlong for a value below U+10000. After F4,
        // one above 8F would pass U+10FFFF.
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) {
            // The text ends inside a sequence that was good so far: E2 82 at the end gives 2,
            // hence one replacement for both bytes.
            bad = k;
            return 0;
        }
        auto c = static_cast<unsigned char>(s[i + k]);
        unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
        if (c < min || c > max) {
            // The offending byte is left out because it may start a sequence itself: E2 82 41
            // gives 2, and the 41 is read next as "A".
            bad = k;
            return 0;
        }
    }
    return len;
}

// `len` must come from length_at for the same `i`. E2 82 AC has length 3, so the lead is masked
// with 0x0F to 2; the next bytes make it 0x82, then 0x20AC. A stray byte of length 1 comes back as
// its own value, so 0xA0 alone would pass for a no-break space; hence trim asks for valid text.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
    auto b = static_cast<unsigned char>(s[i]);
    if (len == 1) return b;
    char32_t c = b & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return c;
}

// At least 1 for any `i` inside the text, so loops that add it always move on.
std::size_t length_at(std::string_view s, std::size_t i) {
    std::size_t bad = 0;
    std::size_t len = sequence_at(s, i, bad);
    return len ? len : bad;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        // Runs of ASCII in one piece: configuration files are mostly that.
        std::size_t ascii = i;
        while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) ++ascii;
        if (ascii > i) {
            out.append(bytes.substr(i, ascii - i));
            i = ascii;
            continue;
        }
        std::size_t bad = 0;
        std::size_t len = sequence_at(bytes, i, bad);
        if (len) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out.append(kReplacement);
            i += bad;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t bad = 0;
        std::size_t len = sequence_at(bytes, i, bad);
        if (!len) return false;
        i += len;
    }
    return true;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t len = length_at(text, begin);
        if (!is_unicode_space(decode_at(text, begin, len))) break;
        begin += len;
    }
    // The end is found going forward, as the place where the last non-space character stopped: " a
    // b " gives begin 1 and end 4. Text of nothing but spaces leaves end at begin, an empty view.
    std::size_t end = begin;
    for (std::size_t i = begin; i < text.size();) {
        std::size_t len = length_at(text, i);
        if (!is_unicode_space(decode_at(text, i, len))) end = i + len;
        i += len;
    }
    return text.substr(begin, end - begin);
}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); i += length_at(text, i)) ++n;
    return n;
}

std::string_view first_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (; i < text.size() && n > 0; --n) i += length_at(text, i);
    return text.substr(0, i);
}

std::string_view last_chars(std::string_view text, std::size_t n) {
    std::size_t total = char_count(text);
    if (total <= n) return text;
    // Characters become a byte offset here: the last 2 of "héllo" skip 3 characters, which take 4
    // bytes.
    std::size_t i = first_chars(text, total - n).size();
    return text.substr(i);
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    // Empty text gives no lines at all, while "\n\n" gives two empty ones.
    while (!text.empty()) {
        std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        // Only a "\r" with a "\n" behind it goes: "a\r\nb\r" gives "a" and "b\r".
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    return lines;
}

// Within single quotes only the quote itself is special to the shell, so each one closes the
// string, adds an escaped quote and opens it again. Empty text gives '', still one argument.
std::string shell_quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// `c` is taken to be a scalar value; nothing here checks for surrogates or the upper limit. U+20AC
// falls in the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace velnor::util::text
