/*
 * Checks that preferences survive a save and load through a JSON file, and which file contents a
 * load accepts or refuses. Both tests walk a table of cases over one path, so each case replaces
 * the file the previous one left. Saved bytes are compared exactly, so a change of layout or key
 * order fails even when the values still match.
 */
#include "preferences.hpp"

#include <gtest/gtest.h>

#include "support/temp.hpp"

namespace velnor::preferences {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(Preferences, SavesKnownKeysInOrderAt0600) {
    TempDir tmp;
    struct Case { Preferences prefs; std::string_view bytes; };
    const Case cases[] = {
        {{}, "{}\n"},
        {{"Ada", std::nullopt}, "{\n  \"display_name\": \"Ada\"\n}\n"},
        {{"Ada", "a@x.example"}, "{\n  \"display_name\": \"Ada\",\n  \"account_email\": \"a@x.example\"\n}\n"},
    };
    // Starting from an existing 0644 file makes the first save tighten the mode, not just create a
    // file at 0600.
    write_file(tmp / "d/preferences.json", "{}");
    ::chmod((tmp / "d/preferences.json").c_str(), 0644);
    for (const Case& c : cases) {
        ASSERT_TRUE(c.prefs.save(tmp / "d/preferences.json"));
        EXPECT_EQ(read_file(tmp / "d/preferences.json"), c.bytes);
        EXPECT_EQ(testing::mode_of(tmp / "d/preferences.json"), 0600u);
        EXPECT_EQ(*Preferences::load(tmp / "d/preferences.json"), c.prefs);
    }
    // Neither parent directory exists yet, so save has to create both.
    ASSERT_TRUE(Preferences{}.save(tmp / "new/dir/preferences.json"));
}

TEST(Preferences, LoadsByTheStrictReadingRules) {
    TempDir tmp;
    struct Case { std::string_view bytes; std::optional<Preferences> out; };
    // Null reads as unset and an unknown key is ignored; a wrong type, repeated key, empty file,
    // trailing second value or top-level array fails the load.
    const Case cases[] = {
        {R"({"display_name": null, "account_email": "e"})", Preferences{std::nullopt, "e"}},
        {R"({"display_name": "n", "extra": 5})", Preferences{"n", std::nullopt}},
        {R"({"display_name": 5})", std::nullopt},
        {R"({"display_name": "a", "display_name": "b"})", std::nullopt},
        {"", std::nullopt},
        {"{} {}", std::nullopt},
        {"[]", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bytes));
        write_file(tmp / "preferences.json", c.bytes);
        auto p = Preferences::load(tmp / "preferences.json");
        if (c.out) {
            ASSERT_TRUE(p) << p.error().display();
            EXPECT_EQ(*p, *c.out);
        } else {
            ASSERT_FALSE(p);
            EXPECT_TRUE(p.error().display().starts_with("invalid JSON in " + (tmp / "preferences.json").string()));
        }
    }
    // A missing file, unlike an empty one, loads as defaults, and loading must not create it.
    EXPECT_EQ(*Preferences::load(tmp / "none.json"), Preferences{});
    EXPECT_FALSE(std::filesystem::exists(tmp / "none.json"));
}

}  // namespace
}  // namespace velnor::preferences
