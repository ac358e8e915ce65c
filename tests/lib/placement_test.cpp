/*
 * Checks where a popover is placed, using tables of made-up monitors and exact expected points.
 * Monitors and icons come in physical pixels and results in logical ones, so positions and sizes
 * are divided by a scale before fixed offsets are applied. The expected points rest on a popover
 * 360 wide and 760 high. The first test pins the double-to-integer conversion that the odd rows of
 * the later tables lean on: NaN ends as 0 and oversized values end at the 32-bit limits.
 */
#include "lib/placement.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velnor::lib::placement {
namespace {

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

// A 1440 x 900 logical screen at the origin, at the given scale, in physical pixels.
Monitor screen(double scale, bool primary = true) {
    return {{0, 0, 1440 * scale, 900 * scale}, scale, primary};
}

void expect_point(Point got, Point want) {
    EXPECT_EQ(got.x, want.x);
    EXPECT_EQ(got.y, want.y);
}

TEST(Placement, ConvertsTruncatingAndSaturating) {
    struct Case {
        double in;
        std::int32_t out;
    };
    // A plain cast of NaN or of an out-of-range double to an integer is undefined in C++, so those
    // inputs need results of their own. Both 1.9 and -1.9 move towards zero; rounding down would
    // turn -1.9 into -2.
    for (const Case& c :
         {Case{1.9, 1}, Case{-1.9, -1}, Case{kNaN, 0}, Case{kInf, kMax}, Case{-kInf, kMin}, Case{1e12, kMax},
          Case{-1e12, kMin}, Case{2147483647.5, kMax}, Case{-2147483648.0, kMin}}) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(saturate_i32(c.in), c.out);
    }
}

TEST(Placement, PutsThePopoverUnderTheIcon) {
    struct Case {
        const char* name;
        Rect icon;
        std::vector<Monitor> monitors;
        Point want;
    };
    // The popover's right edge lines up with the icon's, 6 below the icon's bottom. Scaled icon:
    // (2000 + 44) / 2 - 360 = 662 and 48 / 2 + 6 = 30. Values saturate before the offsets are
    // applied, hence kMax - 360 and kMin + 6.
    const Case cases[] = {
        {"scaled icon", {2000, 0, 44, 48}, {screen(2.0)}, {662, 30}},
        {"unscaled icon", {1000, 0, 22, 24}, {screen(1.0)}, {662, 30}},
        {"icon's own monitor's scale",
         {3000, 0, 44, 48},
         {screen(1.0), {{2880, 0, 2880, 1800}, 2.0, false}},
         {1162, 30}},
        {"off every monitor: the primary's scale", {-100, 0, 44, 48}, {screen(2.0)}, {-388, 30}},
        {"no monitors: scale 1", {1000, 0, 22, 24}, {}, {662, 30}},
        {"NaN position", {kNaN, kNaN, 22, 24}, {screen(1.0)}, {-360, 6}},
        {"infinite size", {0, 0, kInf, -kInf}, {screen(1.0)}, {kMax - 360, kMin + 6}},
        {"huge position saturates, never wraps", {1e12, -1e12, 0, 0}, {}, {kMax - 360, kMin + 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_point(for_anchor(c.icon, c.monitors), c.want);
    }
}

TEST(Placement, DefaultPlaceSitsUnderTheTopRightCornerOfThePrimary) {
    struct Case {
        const char* name;
        std::vector<Monitor> monitors;
        Point want;
    };
    // With a primary, x is its logical right edge less 368 and y its logical top plus 30. Primary
    // second: (0 + 2560) / 2 - 368 = 912 and 200 / 2 + 30 = 130. In the last row the top is
    // already kMax, so adding 30 has to saturate too.
    const Case cases[] = {
        {"one screen", {screen(1.0)}, {1072, 30}},
        {"scaled screen", {screen(2.0)}, {1072, 30}},
        {"primary second",
         {{{-1920, 0, 1920, 1080}, 1.0, false}, {{0, 200, 2560, 1440}, 2.0, true}},
         {912, 130}},
        {"scaled primary right of another",
         {{{0, 0, 1920, 1080}, 1.0, false}, {{3840, 0, 5120, 2880}, 2.0, true}},
         {4112, 30}},
        {"no primary", {screen(1.0, false)}, {0, 30}},
        {"no monitors", {}, {0, 30}},
        {"NaN scale", {{{0, 0, 1440, 900}, kNaN, true}}, {-368, 30}},
        {"huge screen", {{{0, 1e12, 1e12, 900}, 1.0, true}}, {kMax - 368, kMax}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_point(default_place(c.monitors), c.want);
    }
}

TEST(Placement, SurfacingKeepsALastPlaceAtLeastHalfOnAScreen) {
    struct Case {
        const char* name;
        std::optional<Point> last;
        std::vector<Monitor> monitors;
        Point want;
    };
    // Half of 360 x 760 is 136800. At x = 1260 a 1440-wide screen shows 180 x 760, just that much;
    // at 1261 it shows 179 x 760 and the default is used. The tiny second screen in the kept row
    // shows none of the popover and must not overrule the first.
    const Case cases[] = {
        {"nothing remembered", std::nullopt, {screen(1.0)}, {1072, 30}},
        {"fully on screen", Point{100, 50}, {screen(1.0)}, {100, 50}},
        // 180 x 760 of the popover on the screen: exactly half.
        {"exactly half kept", Point{1260, 0}, {screen(1.0), {{0, 1000, 10, 10}, 1.0, false}}, {1260, 0}},
        {"less than half: default", Point{1261, 0}, {screen(1.0)}, {1072, 30}},
        // 90 x 500 and 270 x 500 on two screens: more than half in all, less on either.
        {"areas on two screens are not added",
         Point{1350, 0},
         {{{0, 0, 1440, 500}, 1.0, true}, {{1440, 0, 1440, 500}, 1.0, false}},
         {1072, 30}},
        {"screen gone", Point{3000, 0}, {screen(1.0)}, {1072, 30}},
        // Both sides' overlaps are negative there; their product is not an area on the screen.
        {"beyond the right and bottom edges", Point{2100, 1700}, {screen(1.0)}, {1072, 30}},
        {"scaled screen measured in logical pixels", Point{1000, 100}, {screen(2.0)}, {1000, 100}},
        // Logically at (1440, 900) to (2880, 1800).
        {"scaled screen away from the origin measured in logical pixels",
         Point{2000, 950},
         {screen(1.0), {{2880, 1800, 2880, 1800}, 2.0, false}},
         {2000, 950}},
        {"no monitors: kept untested", Point{5000, 5000}, {}, {5000, 5000}},
        {"no monitors, nothing remembered", std::nullopt, {}, {0, 30}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_point(surface_place(c.last, c.monitors), c.want);
    }
}

}  // namespace
}  // namespace velnor::lib::placement
