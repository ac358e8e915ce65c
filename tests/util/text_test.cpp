/*
 * Checks UTF-8 repair, trimming, character counting, caseless comparison and line splitting,
 * mostly through tables of inputs and expected results. Non-ASCII text is spelled as byte escapes,
 * so the expected bytes do not depend on the source encoding.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

namespace velnor::util::text {
namespace {

TEST(LossyUtf8, ReplacesEachMaximalInvalidSubsequenceOnce) {
    struct Case { std::string_view in, out; };
    // EF BF BD is U+FFFD, the replacement character. The literal after \xFF is split because the b
    // would otherwise be read as another hex digit.
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        // A truncated three-byte sequence is one maximal subpart: one replacement.
        {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},
        // Overlong and surrogate lead-ins are invalid from their second byte on.
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.in));
        EXPECT_EQ(lossy_utf8(c.in), c.out);
        // Repair leaves valid text unchanged and must alter invalid text, so the same table also
        // decides validity.
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    }
}

TEST(Trim, RemovesUnicodeWhiteSpaceOnly) {
    struct Case { std::string_view in, out; };
    const Case cases[] = {
        {"  key\n", "key"},
        {"\xC2\xA0key\xE3\x80\x80", "key"},            // U+00A0, U+3000
        {"\xE2\x80\x8Bkey", "\xE2\x80\x8Bkey"},        // U+200B is not White_Space
        {"a b", "a b"},
        {" \t\r\n", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.in));
        EXPECT_EQ(trim(c.in), c.out);
    }
}

TEST(Chars, CountScalarValuesNotBytes) {
    EXPECT_EQ(char_count("\xE4\xBD\xA0\xE5\xA5\xBD"), 2u);
    // The input is two ASCII letters and four characters of three bytes each, so the last four
    // characters are 12 bytes.
    EXPECT_EQ(last_chars("ab\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C", 4),
              "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C");
    // Asking for more characters than there are gives the whole text.
    EXPECT_EQ(last_chars("abc", 4), "abc");
    EXPECT_EQ(first_chars("\xE4\xBD\xA0z", 1), "\xE4\xBD\xA0");
}

TEST(AsciiIequals, IgnoresOnlyTheCaseOfAsciiLetters) {
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    // The two accented letters differ by 0x20 in their second byte, just as ASCII cases do, so
    // blindly ignoring that bit would wrongly match them.
    for (const Case& c : {Case{"Content-Length", "content-length", true}, Case{"", "", true},
                          Case{"host", "hosts", false}, Case{"\xC3\x89", "\xC3\xA9", false}, Case{"a-1", "A_1", false}}) {
        SCOPED_TRACE(c.a);
        EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal);
    }
}

TEST(SplitLines, CarriageReturnBelongsToTheBreak) {
    struct Case {
        std::string_view in;
        std::vector<std::string_view> out;
    };
    // A newline ends a line instead of separating two, so "a\n" is one line and empty input has
    // none. Just one carriage return directly before the newline is dropped; others stay in the
    // text.
    const Case cases[] = {
        {"", {}},
        {"\n", {""}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\r\nb\n\nc", {"a", "b", "", "c"}},
        {"a\r\r\n", {"a\r"}},
        {"a\rb", {"a\rb"}},
        {"a\r", {"a\r"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(split_lines(c.in), c.out);
    }
}

}  // namespace
}  // namespace velnor::util::text
