#pragma once
// The windows' light or dark appearance: chosen by the page, or the desktop's colour scheme.
// The web view's `prefers-color-scheme` follows GTK's settings, so those are what change.
#include <gio/gio.h>

#include <functional>
#include <string>
#include <string_view>

#include "lib/desktop_glib.hpp"

namespace velnor::lib::desktop {

struct Appearance {
    enum class Mode { Light, Dark, System };
    Mode mode = Mode::System;
    bool system_dark = false;  // the desktop portal's scheme; light without a portal
    std::string base_theme;    // GTK's theme name at start, without a dark suffix
    Owned<GDBusConnection> bus;
    Owned<GCancellable> cancel;
    guint subscription = 0;
    std::function<void()> changed;  // after every change applied, the desktop's own ones too

    Appearance() = default;
    Appearance(const Appearance&) = delete;
    Appearance& operator=(const Appearance&) = delete;
    ~Appearance();
};

// Reads the theme name and the portal's scheme, follows the scheme's changes, applies the result.
void start(Appearance& self);

// "light" and "dark", exactly, fix the appearance; any other theme follows the desktop.
void set_theme(Appearance& self, std::string_view theme);

bool is_dark(const Appearance& self);

// The page's paper in the appearance in force, as "#rrggbb": what the windows show behind it.
const char* paper(const Appearance& self);

}  // namespace velnor::lib::desktop
