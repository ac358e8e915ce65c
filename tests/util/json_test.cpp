/*
 * Checks the JSON layer: parsing with limits and a rule for repeated names, byte lists kept as
 * binary values, the two writers, and the Reader that fills records. Text passes the depth and NUL
 * checks and comes out as an ordered document or an error with a position. Byte lists take a
 * shortcut in parse, so their results are compared with those of a plain parse. The Reader tests
 * use two small records, one nested in the other, which show how from_json functions are meant to
 * be built.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

namespace velnor::util::json {
namespace {

TEST(JsonParse, DuplicateMembersFollowTheReadingMode) {
    // The repeated name sits in the nested object, so the check has to cover inner levels as well
    // as the top one.
    auto strict = parse(R"({"a": 1, "b": {"x": 1, "x": 2}})", Duplicates::Reject);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error(), "duplicate field `x`");

    auto lenient = parse(R"({"a": 1, "b": 2, "a": 3})", Duplicates::LastWins);
    ASSERT_TRUE(lenient);
    // The last value wins but keeps the place of the first: a becomes 3 and still stands before b.
    EXPECT_EQ(lenient->dump(), R"({"a":3,"b":2})");

    // The same name in sibling objects is no duplicate.
    EXPECT_TRUE(parse(R"([{"a": 1}, {"a": 2}])", Duplicates::Reject));
}

TEST(JsonParse, ErrorsNamePositionButNeverQuoteTheInput) {
    struct Case { std::string_view in, where; };
    // The column is where reading stops. In the first text the s at column 11 can start no value.
    // In the second, tr could begin true, so the error falls on the a at column 5. Input that ends
    // too early is reported one past its end, hence column 4 for three spaces.
    const Case cases[] = {
        {"{\"token\": sk-secret-value}", "at line 1 column 11"},
        {"{\n  \"k\": \"v\"\n} trailing-secret", "at line 3 column 5"},
        {"", "at line 1 column 1"},
        {"   ", "at line 1 column 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.in));
        auto r = parse(c.in, Duplicates::Reject);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find(c.where), std::string::npos) << r.error();
        EXPECT_EQ(r.error().find("secret"), std::string::npos) << r.error();
        // The JSON library's own message prefix must not come through either.
        EXPECT_EQ(r.error().find("json.exception"), std::string::npos) << r.error();
    }
}

// Nesting is bounded before any value is built (a copy goes down it recursively), brackets in
// strings do not count, and a NUL is no end of the input.
TEST(JsonParse, RefusesWhatIsTooDeepAndNulBytes) {
    struct Case {
        std::string name, in, error;  // error empty: parses
    };
    // The messages below put the limit at 256 levels. An object counts like an array: after the
    // five characters of {"a": the 256th bracket opens level 257 at column 261.
    const std::string deepest = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
    // The texts with a NUL are built with an explicit length, since a plain literal would be cut
    // off at that byte. The string case also holds an escaped quote, after which a bracket must
    // still count as text.
    for (const Case& c : {
             Case{"as deep as allowed", deepest, ""},
             Case{"one level deeper", "[" + deepest + "]", "nested too deeply at line 1 column 257"},
             Case{"objects count too", "{\"a\":" + deepest + "}", "nested too deeply at line 1 column 261"},
             Case{"brackets in a string do not count", "[\"" + std::string(1000, '[') + "\\\"[\"]", ""},
             Case{"on a later line", "{\n\"a\":\n" + deepest + "}", "nested too deeply at line 3 column 256"},
             Case{"100,000 levels", std::string(100000, '['), "nested too deeply at line 1 column 257"},
             Case{"a NUL after the document", std::string("{}\0{", 4), "NUL byte at line 1 column 3"},
             Case{"a NUL in a string", std::string("[\"a\0\"]", 6), "NUL byte at line 1 column 4"},
         }) {
        SCOPED_TRACE(c.name);
        // Depth and NUL bytes are judged alike in both modes, down to the wording of the error.
        for (Duplicates mode : {Duplicates::Reject, Duplicates::LastWins}) {
            auto r = parse(c.in, mode);
            if (c.error.empty()) {
                EXPECT_TRUE(r) << r.error();
            } else {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error(), c.error);
            }
        }
    }
}

// A large object keeps its order and the reading mode's rule for names given twice.
TEST(JsonParse, LargeObjectsKeepOrderAndTheDuplicateRule) {
    std::string text = "{";
    // The trailing comma is kept on purpose: the first parse cuts it off, and the text with the
    // repeated name continues after it.
    for (int k = 0; k < 1000; ++k) text += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
    auto unique = parse(text.substr(0, text.size() - 1) + "}", Duplicates::Reject);
    ASSERT_TRUE(unique);
    EXPECT_EQ(unique->size(), 1000u);
    EXPECT_EQ(unique->begin().key(), "k0");
    EXPECT_EQ((*unique)["k999"], 999);

    text += "\"k500\":\"again\",\"k1000\":1}";
    auto lenient = parse(text, Duplicates::LastWins);
    ASSERT_TRUE(lenient);
    // The 1000 names plus k1000 make 1001; the second k500 adds no member.
    EXPECT_EQ(lenient->size(), 1001u);
    EXPECT_EQ(std::next(lenient->begin(), 500).value(), "again") << "the later value, in the first place";
    EXPECT_EQ(parse(text, Duplicates::Reject).error(), "duplicate field `k500`");
}

// Snapshot bytes read as a binary value and written back as one line of integers.
TEST(JsonParse, ByteMembersComeBackAsBinaryAndAreWrittenOnOneLine) {
    // Lists under this name become binary values at any depth if they hold nothing but integers
    // from 0 to 255. An empty list and a mixed one stay arrays, so their contents survive
    // unchanged.
    constexpr std::string_view members[] = {"bytes"};
    auto doc = parse(R"({"bytes": [
  104,
  105
], "other": [1, 2], "empty": {"bytes": []}, "mixed": {"bytes": [1, 256, "x"]}})",
                     Duplicates::LastWins, {}, members);
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_TRUE((*doc)["bytes"].is_binary());
    EXPECT_TRUE((*doc)["other"].is_array()) << "only the named members";
    EXPECT_TRUE((*doc)["empty"]["bytes"].is_array());
    EXPECT_EQ((*doc)["mixed"]["bytes"], ordered_json::parse(R"([1, 256, "x"])")) << "no byte string after all";
    // A binary value is written as a list on one line, while ordinary arrays put each element on
    // its own line even in the same document.
    EXPECT_EQ(*pretty(*doc), "{\n  \"bytes\": [104,105],\n  \"other\": [\n    1,\n    2\n  ],\n  \"empty\": {\n"
                             "    \"bytes\": []\n  },\n  \"mixed\": {\n    \"bytes\": [\n      1,\n      256,\n"
                             "      \"x\"\n    ]\n  }\n}");
    EXPECT_EQ(*compact(*doc), R"({"bytes":[104,105],"other":[1,2],"empty":{"bytes":[]},"mixed":{"bytes":[1,256,"x"]}})");
}

// Byte lists are read ahead of the JSON reader; what comes out is what the reader alone makes of
// the text, errors included.
TEST(JsonParse, ByteListsReadAheadGiveWhatTheReaderWould) {
    constexpr std::string_view members[] = {"b"};
    // The expected values need this because a binary value does not compare equal to an array of
    // the same numbers.
    auto binary = [](std::vector<std::uint8_t> bytes) { return ordered_json::binary(std::move(bytes)); };
    struct Case {
        std::string name, in;
        std::optional<ordered_json> out;  // none: the error of the plain reading
    };
    // Numbers past 255, negative ones and fractions leave the list an array. A string equal to b
    // is not mistaken for the member name. In both marker cases x decodes to a NUL followed by
    // velnor-bytes:0 and must come back as that string, while b next to it is still binary.
    for (const Case& c : {
             Case{"plain", R"({"b":[0,9,10,99,100,255]})", ordered_json{{"b", binary({0, 9, 10, 99, 100, 255})}}},
             Case{"spaced", "{ \"b\" :\r\n [ 1 ,\t2 ] , \"c\":[3]}", ordered_json{{"b", binary({1, 2})}, {"c", {3}}}},
             Case{"two, nested", R"({"a":{"b":[3]},"b":[4]})",
                  ordered_json{{"a", {{"b", binary({3})}}}, {"b", binary({4})}}},
             Case{"a string that names the member", R"({"x":"b","b":[5],"y":["b"]})",
                  ordered_json{{"x", "b"}, {"b", binary({5})}, {"y", {"b"}}}},
             Case{"past 255", R"({"b":[1,256]})", ordered_json{{"b", {1, 256}}}},
             Case{"negative", R"({"b":[-1]})", ordered_json{{"b", {-1}}}},
             Case{"a fraction", R"({"b":[1.0]})", ordered_json{{"b", {1.0}}}},
             Case{"empty", R"({"b":[]})", ordered_json{{"b", ordered_json::array()}}},
             Case{"a marker of the text's own", R"({"b":[7],"x":"\u0000velnor\u002dbytes:0"})",
                  ordered_json{{"b", binary({7})}, {"x", std::string("\0velnor-bytes:0", 15)}}},
             Case{"the marker as the text spells it", R"({"x":"\u0000velnor-bytes:0","b":[8]})",
                  ordered_json{{"x", std::string("\0velnor-bytes:0", 15)}, {"b", binary({8})}}},
             Case{"a leading zero", R"({"b":[01]})", std::nullopt},
             Case{"unclosed", R"({"b":[1,2)", std::nullopt},
             Case{"given twice", R"({"b":[1],"b":[2]})", std::nullopt},
             Case{"broken after", R"({"b":[1],})", std::nullopt},
         }) {
        SCOPED_TRACE(c.name);
        auto r = parse(c.in, Duplicates::Reject, {}, members);
        if (c.out) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, *c.out);
        } else {
            ASSERT_FALSE(r);
            // The same text is parsed again without byte members, and its error serves as the
            // reference. This way a shift in position or a change of wording caused by reading
            // ahead would show.
            EXPECT_EQ(r.error(), parse(c.in, Duplicates::Reject).error());
        }
    }
}

// Removal moves the last member into the gap instead of shifting the rest: taking a out of a, b,
// c, d gives d, b, c. Callers cannot count on the order of the remaining members. An unknown key
// returns false and changes nothing.
TEST(RemoveMember, LastMemberTakesTheRemovedPlace) {
    struct Case { std::string_view key, out; };
    const Case cases[] = {
        {"a", R"({"d":4,"b":2,"c":3})"},
        {"b", R"({"a":1,"d":4,"c":3})"},
        {"d", R"({"a":1,"b":2,"c":3})"},
        {"zz", R"({"a":1,"b":2,"c":3,"d":4})"},
    };
    for (const Case& c : cases) {
        ordered_json j = ordered_json::parse(R"({"a":1,"b":2,"c":3,"d":4})");
        EXPECT_EQ(remove_member(j, c.key), c.key != "zz");
        EXPECT_EQ(j.dump(), c.out);
    }
}

TEST(Pretty, KeepsNonAsciiAndEscapesOnlyWhatJsonNeeds) {
    ordered_json j = ordered_json::object();
    // The two bytes of the accented letter are written as they are; the quote, the backslash and
    // the control character 1 have to be escaped.
    j["name"] = "caf\xC3\xA9 \"q\" \\ \x01";
    j["empty"] = ordered_json::array();
    EXPECT_EQ(*pretty(j), "{\n  \"name\": \"caf\xC3\xA9 \\\"q\\\" \\\\ \\u0001\",\n  \"empty\": []\n}");
    // The byte 0xFF cannot occur in UTF-8, so the writer must return a failure instead of text.
    j["bad"] = std::string("\xFF");
    EXPECT_FALSE(pretty(j));
}

struct Inner {
    int value = 0;
    static std::expected<Inner, std::string> from_json(const ordered_json& j) {
        auto r = Reader::open(j, "struct Inner");
        if (!r) return std::unexpected(r.error());
        std::int64_t v = 0;
        // The result of a field call is not checked here, because its error is kept in the reader
        // until finish() hands it over. Leaving out finish() would lose it.
        r->required("value", v);
        if (auto done = r->finish(); !done) return std::unexpected(done.error());
        return Inner{int(v)};
    }
};

// The initial values matter: a field read with defaulted() keeps its own when the member is
// absent.
struct Record {
    bool flag = true;
    std::optional<std::string> name;
    std::uint32_t count = 0;
    std::vector<std::string> list;
    std::optional<Inner> inner;

    static std::expected<Record, std::string> from_json(const ordered_json& j) {
        auto r = Reader::open(j, "struct Record");
        if (!r) return std::unexpected(r.error());
        Record out;
        // The three calls differ on absent and null members. defaulted() accepts absence but
        // refuses null, optional() takes both as empty, and required() reports an absent member as
        // missing.
        r->defaulted("flag", out.flag).optional("name", out.name).required("count", out.count);
        r->defaulted("list", out.list).optional("inner", out.inner);
        if (auto done = r->finish(); !done) return std::unexpected(done.error());
        return out;
    }
};

TEST(Reader, AppliesTheLenientRecordRules) {
    struct Case { std::string_view in; std::string_view error; };
    // The limits of the 32-bit count show two stages. 4294967295 is the largest value that fits.
    // -1 and 1.0 already fail as u64, while 4294967296 passes that stage and is refused as u32.
    const Case cases[] = {
        {R"({"count": 1})", ""},
        {R"({"count": 1, "name": null, "unknown": [1]})", ""},
        {R"({"count": 4294967295})", ""},
        {R"({})", "missing field `count`"},
        {R"({"count": 1, "flag": null})", "invalid type: null, expected a boolean"},
        {R"({"count": 1, "list": null})", "invalid type: null, expected a sequence"},
        {R"({"count": 1.0})", "invalid type: floating point, expected u64"},
        {R"({"count": 1e2})", "invalid type: floating point, expected u64"},
        {R"({"count": -1})", "invalid value: integer `-1`, expected u64"},
        {R"({"count": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"count": 1, "inner": {}})", "missing field `value`"},
        {R"({"count": 1, "inner": 3})", "invalid type: integer, expected struct Inner"},
        {R"([1])", "invalid type: sequence, expected struct Record"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.in));
        // The library's own parser is used here, so that just the record rules are tested, apart
        // from this layer's checks on depth and repeated names.
        auto r = Record::from_json(ordered_json::parse(c.in));
        if (c.error.empty()) {
            EXPECT_TRUE(r) << r.error();
        } else {
            ASSERT_FALSE(r);
            // The expected text need only begin the message, so details may follow it.
            EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
        }
    }
}

}  // namespace
}  // namespace velnor::util::json
