#pragma once
// The tray: an indicator whose menu opens the popover, asks the page to flip a switch, or quits.
#include <libayatana-appindicator/app-indicator.h>

#include <expected>
#include <string>

#include "lib/desktop.hpp"

namespace velnor::lib::desktop {

struct Tray {
    Host* host = nullptr;
    bool chinese = false;
    Owned<AppIndicator> indicator;
    Owned<GtkWidget> menu;  // sunk: the record holds the menu's only reference
    Owned<GCancellable> cancel;

    Tray() = default;
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;
    ~Tray();
};

// The indicator "main-tray" with its menu in the given language, its icon written to the host's
// icon directory. Fails only when the indicator or its menu cannot be made.
std::expected<std::unique_ptr<Tray>, std::string> make_tray(Host& host, bool chinese);

}  // namespace velnor::lib::desktop
