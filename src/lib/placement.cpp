/*
 * Works out the popover's top-left corner in logical pixels from icon and monitor rectangles in
 * physical ones. `for_anchor` and `default_place` divide by a monitor's scale, which must not be
 * zero, and shift the result through `offset`. `surface_place` measures a remembered place against
 * each monitor and falls back to `default_place`. Nothing is kept between calls.
 */
#include "lib/placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velnor::lib::placement {
namespace {

// Logical pixels.
constexpr double kWidth = 360;
constexpr double kHeight = 760;
constexpr double kGap = 6;
constexpr double kRightInset = 368;
constexpr double kTopInset = 30;
constexpr Point kNoPrimary{0, 30};
// 360 × 760 / 2, so it has to change along with kWidth and kHeight.
constexpr double kVisibleArea = 136800.0;  // half the popover
constexpr double kFallbackScale = 1.0;

// Right and bottom edges are excluded, so a point on the border between two adjoining monitors
// belongs to one of them.
bool contains(const Rect& r, double x, double y) {
    return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
}

// The icon's monitor's scale; the primary's when no monitor holds it.
double scale_for(const Rect& icon, const std::vector<Monitor>& monitors) {
    for (const Monitor& m : monitors)
        if (contains(m.frame, icon.x, icon.y)) return m.scale;
    for (const Monitor& m : monitors)
        if (m.primary) return m.scale;
    return kFallbackScale;
}

// Sums saturate too: a place at the edge of the range must not wrap round to the other side.
Point offset(double x, double y, double dx, double dy) {
    return {saturate_i32(double(saturate_i32(x)) + dx), saturate_i32(double(saturate_i32(y)) + dy)};
}

double overlap(const Monitor& m, Point p) {
    double left = m.frame.x / m.scale, top = m.frame.y / m.scale;
    double right = left + m.frame.width / m.scale, bottom = top + m.frame.height / m.scale;
    double w = std::min(right, p.x + kWidth) - std::max(left, double(p.x));
    double h = std::min(bottom, p.y + kHeight) - std::max(top, double(p.y));
    // Both sides are tested because two negative ones would multiply to a positive area.
    return w > 0 && h > 0 ? w * h : 0;
}

}  // namespace

std::int32_t saturate_i32(double v) {
    using limits = std::numeric_limits<std::int32_t>;
    if (std::isnan(v)) return 0;
    double t = std::trunc(v);
    // The range is checked before the cast, which is undefined for a double that does not fit.
    if (t >= double(limits::max())) return limits::max();
    if (t <= double(limits::min())) return limits::min();
    return static_cast<std::int32_t>(t);
}

Point for_anchor(const Rect& icon, const std::vector<Monitor>& monitors) {
    double s = scale_for(icon, monitors);
    // At scale 2, a 48 × 48 icon at (3000, 0) ends at (1524, 24), which puts the popover at (1164,
    // 30).
    double x = icon.x / s, y = icon.y / s, w = icon.width / s, h = icon.height / s;
    return offset(x + w, y + h, -kWidth, kGap);
}

Point default_place(const std::vector<Monitor>& monitors) {
    auto primary = std::ranges::find_if(monitors, &Monitor::primary);
    if (primary == monitors.end()) return kNoPrimary;
    const Rect& f = primary->frame;
    double s = primary->scale;
    return offset(f.x / s + f.width / s, f.y / s, -kRightInset, kTopInset);
}

Point surface_place(std::optional<Point> last, const std::vector<Monitor>& monitors) {
    Point place = last.value_or(default_place(monitors));
    if (monitors.empty()) return place;
    // Areas on different monitors are not added up: a popover with 45% on each of two goes to the
    // default place.
    double best = 0;
    for (const Monitor& m : monitors) best = std::max(best, overlap(m, place));
    return best >= kVisibleArea ? place : default_place(monitors);
}

}  // namespace velnor::lib::placement
