#include <gtest/gtest.h>

#include "support/desktop_page.hpp"

// After gtest: Xlib's macros (None, Bool, Status) would break its templates.
#include <gdk/gdkx.h>
#undef None
#undef Bool
#undef Status

namespace velnor::lib::desktop {
namespace {

// The page sizes itself against the screen's physical pixels: on a scale-2 screen a height limit
// in logical pixels would be half of it.
TEST_F(DesktopPage, TheCurrentMonitorIsGivenInPhysicalPixels) {
    GdkDisplay* display = gdk_display_get_default();
    struct Scale {
        GdkDisplay* display;
        ~Scale() { gdk_x11_display_set_window_scale(display, 1); }
    } restore{display};
    gdk_x11_display_set_window_scale(display, 2);  // the 1440 x 900 screen is 720 x 450 logical now
    Popover& p = page();
    EXPECT_EQ(call(p, {{"cmd", "plugin:window|current_monitor"}}),
              ok({{"size", {{"width", 1440}, {"height", 900}}}, {"scaleFactor", 2}}));
}

// A command that acts on its caller's window is told which window called.
TEST_F(DesktopPage, ACommandActsOnTheWindowThatCalledIt) {
    Popover& other = page("main-windows");
    ASSERT_EQ(find_window(*host, kPopoverLabel), nullptr);
    EXPECT_EQ(call(other, {{"cmd", "set_window_appearance"}, {"args", {{"theme", "dark"}}}}), ok(nullptr));
}

}  // namespace
}  // namespace velnor::lib::desktop
