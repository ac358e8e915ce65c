#pragma once
// The tray: a status-notifier item of our own on the session bus. A left click toggles the
// popover at the icon; the menu (exported with dbusmenu) opens it, asks the page to flip a
// switch, or quits.
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <expected>
#include <string>

#include "lib/desktop.hpp"

namespace velnor::lib::desktop {

struct Tray {
    Host* host = nullptr;
    bool chinese = false;
    std::string title;
    std::string icon;  // its name in the host's icon directory
    Owned<GDBusConnection> bus;
    Owned<DbusmenuServer> menu;
    Owned<DbusmenuMenuitem> root;
    guint object = 0;   // the item's registration on the bus
    guint watcher = 0;  // the watch on the desktop's status-notifier watcher
    bool told = false;  // "no host" said once
    Owned<GCancellable> cancel;

    Tray() = default;
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;
    ~Tray();
};

// The item "main-tray" with its menu in the given language, its icon written to the host's icon
// directory, offered to the desktop's watcher whenever one is there. Fails only when the item or
// its menu cannot be made.
std::expected<std::unique_ptr<Tray>, std::string> make_tray(Host& host, bool chinese);

}  // namespace velnor::lib::desktop
