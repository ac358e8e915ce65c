#pragma once
// Where the popover goes: pure geometry, so it is tested without a display.
#include <cstdint>
#include <optional>
#include <vector>

namespace velnor::lib::placement {

struct Rect {
    double x, y, width, height;  // physical pixels
};

struct Monitor {
    Rect frame;  // GDK's geometry (logical) times the scale
    double scale;
    bool primary;
};

// A window's top-left in logical pixels of the desktop (what a window move takes).
struct Point {
    std::int32_t x, y;
};

// Truncating, saturating conversion to i32 (NaN → 0).
std::int32_t saturate_i32(double v);

// The popover's top-left for a tray icon rectangle (when the platform gives one) on these monitors:
// right edges aligned, 6 below the icon; the icon is scaled by its monitor's scale (the monitor
// holding its top-left corner, else the primary, else 1.0).
Point for_anchor(const Rect& icon, const std::vector<Monitor>& monitors);

// The place used when no icon rectangle is known: under the primary monitor's top-right corner,
// (0, 30) without a primary.
Point default_place(const std::vector<Monitor>& monitors);

// Where surfacing shows the popover: the last place while at least half the popover lies on a
// monitor (kept untested when no monitor is known), else the default place.
Point surface_place(std::optional<Point> last, const std::vector<Monitor>& monitors);

}  // namespace velnor::lib::placement
