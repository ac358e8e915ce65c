/*
 * Checks the access rules for calls from a page: which page and window count as local, which
 * built-in commands are granted, which addresses may be opened and which window sizes are
 * accepted. Each test runs a table of inputs through one function and compares either the verdict
 * or the full refusal text. The functions are called directly, with no window or page involved.
 */
#include "lib/access.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace velnor::lib::access {
namespace {

using util::json::ordered_json;

TEST(Access, OnlyAppPagesInTheKnownWindowsAreLocal) {
    struct Case {
        std::string_view uri, window;
        bool local;
    };
    for (const Case& c :
         {Case{"velnor://localhost/", "main-macos", true},
          Case{"velnor://localhost/index.html?x", "main-windows", true},
          Case{"VELNOR://localhost/", "main-macos", true}, Case{"velnor://localhost/", "Main-macos", false},
          Case{"velnor://localhost/", "main-macos ", false}, Case{"velnor://localhost/", "other", false},
          Case{"velnor://localhost/", "", false}, Case{"https://velnor.example/", "main-macos", false},
          Case{"velnorx://localhost/", "main-macos", false}, Case{"about:blank", "main-macos", false},
          Case{"file:///velnor://", "main-macos", false}, Case{"velnor", "main-macos", false},
          Case{"", "main-macos", false}}) {
        SCOPED_TRACE(std::string(c.uri) + " in " + std::string(c.window));
        EXPECT_EQ(is_local(c.uri, c.window), c.local);
    }
}

// Names are matched whole and case-sensitively. Granting download_and_install therefore grants
// neither download nor install, and a bare plugin: prefix grants nothing.
TEST(Access, GrantsOnlyTheBuiltInsThePageUses) {
    for (std::string_view name :
         {"plugin:event|listen", "plugin:event|unlisten", "plugin:window|current_monitor",
          "plugin:window|set_size", "plugin:window|drawn", "plugin:opener|open_url", "plugin:updater|check",
          "plugin:updater|download_and_install", "plugin:process|restart"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(check_builtin(name));
    }
    for (std::string_view name :
         {"plugin:window|hide", "plugin:window|set_position", "plugin:window|close", "plugin:window|show",
          "plugin:window|set_focus", "plugin:process|exit", "plugin:updater|download",
          "plugin:updater|install", "plugin:opener|open_path", "plugin:opener|reveal_item_in_dir",
          "plugin:app|version", "plugin:event|emit", "plugin:event|listen ", "PLUGIN:event|listen",
          "plugin:", ""}) {
        SCOPED_TRACE(name);
        // The name is echoed unchanged, so the empty name leaves two spaces in a row in the
        // message.
        EXPECT_EQ(check_builtin(name).error(), "Command " + std::string(name) + " not allowed by ACL");
    }
}

TEST(Access, OpensOnlyWebMailAndTelephoneAddresses) {
    for (std::string_view url : {"https://velnor.example/en/help", "http://localhost:1420/",
                                 "mailto:help@velnor.example", "tel:+15551234", "https://"}) {
        SCOPED_TRACE(url);
        EXPECT_TRUE(check_open_url(url));
    }
    for (std::string_view url :
         {"file:///etc/passwd", "HTTPS://velnor.example/", "javascript:alert(1)", "ftp://x/",
          "velnor://localhost/", " https://velnor.example/", "https:/velnor.example", ""}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(check_open_url(url).error(), "Not allowed to open url " + std::string(url));
    }
}

TEST(Access, SetSizeTakesTwoSensibleLogicalSides) {
    // The range message is put together as prefix, side name and range, so the width and height
    // cases share one wording.
    const std::string prefix = "invalid args `";
    const std::string range =
        "` for command `plugin:window|set_size`: expected a finite number above 0 and at most 10000";
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        ordered_json args;
        std::string error;
    };
    // Width is examined before height: the array has neither key and the error names width. A
    // missing key, a wrong type and a number out of range each have their own text, and NaN and
    // infinity fall under the range.
    const Case bad[] = {
        {"no width",
         {{"height", 10}},
         "invalid args `width` for command `plugin:window|set_size`: command plugin:window|set_size missing "
         "required key width"},
        {"no height",
         {{"width", 10}},
         "invalid args `height` for command `plugin:window|set_size`: command plugin:window|set_size missing "
         "required key height"},
        {"not an object", ordered_json::array({360, 700}),
         "invalid args `width` for command `plugin:window|set_size`: command plugin:window|set_size missing "
         "required key width"},
        {"text",
         {{"width", "360"}, {"height", 10}},
         "invalid args `width` for command `plugin:window|set_size`: invalid type: string, expected a "
         "number"},
        {"zero", {{"width", 0}, {"height", 10}}, prefix + "width" + range},
        {"negative", {{"width", 360}, {"height", -1}}, prefix + "height" + range},
        {"too large", {{"width", 360}, {"height", 10000.5}}, prefix + "height" + range},
        {"infinite", {{"width", inf}, {"height", 10}}, prefix + "width" + range},
        {"NaN", {{"width", 360}, {"height", std::nan("")}}, prefix + "height" + range},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_set_size(c.args).error(), c.error);
    }
    // The upper bound is inclusive, so 10000 passes where 10000.5 failed above, and unknown keys
    // are ignored.
    auto ok = parse_set_size({{"width", 360}, {"height", 10000}, {"extra", true}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->width, 360);
    EXPECT_EQ(ok->height, 10000);
    // Fractions are kept as given rather than rounded, and 0.5 is enough to be above 0.
    EXPECT_EQ(parse_set_size({{"width", 0.5}, {"height", 612.25}})->height, 612.25);
}

}  // namespace
}  // namespace velnor::lib::access
