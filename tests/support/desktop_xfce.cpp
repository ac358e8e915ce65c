/*
 * Runs a settings daemon, a window manager and a panel as child processes, and lets tests watch
 * and drive the resulting desktop. The constructor starts them in order under one environment and
 * pumps the main loop until the panel's watcher reports a host; the destructor ends them in
 * reverse. The tray is seen from two sides: items() asks the watcher over the session bus, while
 * icon() searches the screen's pixels. The free functions at the end need no XfceDesktop object.
 */
#include "support/desktop_xfce.hpp"

#include <signal.h>

#include <fstream>

#include "support/child.hpp"

// After the test framework: X11's macros would clash with its names.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace velnor::testing::desktop {
namespace {

namespace fs = std::filesystem;
namespace process = util::process;
using lib::desktop::adopt;
using lib::desktop::Variant;

// The settings daemon, from the bus's own service file: its place differs by architecture.
std::optional<std::string> xfconfd() {
    std::ifstream in("/usr/share/dbus-1/services/org.xfce.Xfconf.service");
    for (std::string line; std::getline(in, line);) {
        // The rest of the line is taken whole as the program's path: no arguments are split off. A
        // missing file simply skips the loop and gives nullopt.
        if (line.starts_with("Exec=")) return line.substr(5);
    }
    return std::nullopt;
}

// Blocks for up to 2 s. Null means no bus, no watcher yet or a failed call, so callers must test
// the result before reading it.
Variant watcher_property(const char* name) {
    Owned<GDBusConnection> bus = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus) return nullptr;
    Variant reply{g_dbus_connection_call_sync(
        bus.get(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", name), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr)};
    if (!reply) return nullptr;
    // Get answers with a tuple holding a variant, so the value is unwrapped twice: child 0 is the
    // box, and its content is the property.
    Variant boxed{g_variant_get_child_value(reply.get(), 0)};
    return Variant{g_variant_get_variant(boxed.get())};
}

}  // namespace

XfceDesktop::XfceDesktop(const std::map<std::string, std::string>& extra_env) {
    const fs::path config = dir_ / "config";
    const fs::path channels = config / "xfce4" / "xfconf" / "xfce-perchannel-xml";
    fs::create_directories(channels);
    // The panel's settings must be on disk before the daemon and the panel start.
    fs::copy_file(fs::path(VELNOR_FIXTURES) / "desktop" / "xfce4-panel.xml", channels / "xfce4-panel.xml");
    auto env = process::current_env();
    env["XDG_CONFIG_HOME"] = config.string();
    env["XDG_CACHE_HOME"] = (dir_ / "cache").string();
    env["XDG_DATA_HOME"] = (dir_ / "data").string();
    // With this set, the programs would try to join the session manager of whoever runs the tests.
    env.erase("SESSION_MANAGER");
    // Applied last, so a caller's variable wins over the ones set above.
    for (const auto& [name, value] : extra_env) env[name] = value;
    // A failed start records a test failure and makes the constructor return early with ready_
    // still false. Children already started stay in children_, so the destructor still ends them.
    auto start = [&](std::string program, std::vector<std::string> args) {
        process::Command cmd;
        cmd.program = std::move(program);
        cmd.args = std::move(args);
        cmd.env = env;
        auto child = process::spawn(cmd);
        if (!child) {
            ADD_FAILURE() << cmd.program << ": " << child.error().display();
            return false;
        }
        children_.push_back(std::move(*child));
        return true;
    };
    // Started here rather than by the bus, so that it reads this desktop's settings.
    auto daemon = xfconfd();
    if (!daemon || !start(*daemon, {})) return;
    if (!start("xfwm4", {"--compositor=off", "--replace"})) return;
    if (!start("xfce4-panel", {})) return;
    // The property is null until something owns the watcher's name, which counts as not ready and
    // is asked again.
    ready_ = pump_until(
        [&] {
            Variant host = watcher_property("IsStatusNotifierHostRegistered");
            return host && g_variant_get_boolean(host.get());
        },
        60s);
}

XfceDesktop::~XfceDesktop() {
    // Last started, first ended: the panel and the window manager go before the daemon that serves
    // their settings.
    for (auto child = children_.rbegin(); child != children_.rend(); ++child) {
        ::kill(child->pid(), SIGTERM);
        auto deadline = std::chrono::steady_clock::now() + 5s;
        // An error from try_wait counts as still running, so the wait then lasts the full 5 s for
        // that child.
        while (!child->try_wait().value_or(std::nullopt) && std::chrono::steady_clock::now() < deadline)
            pump_for(20ms);
    }
    children_.clear();  // what did not end in time is killed
}

// Empty both when nothing is registered and when the watcher can't be asked.
std::vector<std::string> XfceDesktop::items() {
    std::vector<std::string> out;
    Variant names = watcher_property("RegisteredStatusNotifierItems");
    if (!names) return out;
    for (gsize i = 0; i < g_variant_n_children(names.get()); ++i) {
        Variant name{g_variant_get_child_value(names.get(), i)};
        out.emplace_back(g_variant_get_string(name.get(), nullptr));
    }
    return out;
}

std::optional<Point> XfceDesktop::icon() {
    std::optional<Point> found;
    pump_until(
        [&] {
            const int width = gdk_window_get_width(gdk_get_default_root_window());
            // 27 - 1 = 26 rows: the border row is left out, as a border of another colour would
            // make every column differ from the ground.
            Owned<GdkPixbuf> strip = screenshot(0, 0, width, kPanelHeight - 1, "panel");
            if (!strip) return false;
            // The panel's own colour is at its left end; the tray's icons are what differ from it.
            const std::uint32_t ground = pixel(strip.get(), 0, kPanelHeight / 2);
            int right = -1, left = -1, top = kPanelHeight, bottom = -1;
            // Scans columns from the right edge: the first that differs fixes `right`, later ones
            // move `left`, and the first plain column after them ends the icon. Columns 1000 to
            // 1015 and rows 5 to 20 give the point (1007, 12). Icons with no plain column between
            // them count as one.
            for (int x = width - 1; x >= 0; --x) {
                bool differs = false;
                for (int y = 0; y < kPanelHeight - 1; ++y) {
                    if (pixel(strip.get(), x, y) == ground) continue;
                    differs = true;
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
                if (differs && right < 0) right = x;
                if (differs) left = x;
                if (!differs && right >= 0) break;
            }
            if (right < 0) return false;
            found = Point{(left + right) / 2, (top + bottom) / 2};
            return true;
        },
        30s);
    return found;
}

bool xdotool(const std::vector<std::string>& args) {
    process::Command cmd;
    cmd.program = "xdotool";
    cmd.args = args;
    // Piped so that xdotool's output stays out of the test's own.
    cmd.err = process::Stdio::Pipe;
    cmd.out = process::Stdio::Pipe;
    auto run = run_to_end(cmd, 30s);
    return run.status && run.status->success();
}

bool has_focus(const XWindow& window) {
    Display* d = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    // The focused window may vanish between the calls; without the trap, GDK's handler would end
    // the test program on that X error.
    gdk_x11_display_error_trap_push(gdk_display_get_default());
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(d, &focus, &revert);
    // A toolkit may keep the focus on a small window of its own inside the top-level.
    bool inside = false;
    // None and PointerRoot (0 and 1) are not real windows. At most three windows are tested: the
    // focused one, its parent and its grandparent.
    for (int up = 0; focus > PointerRoot && up < 3 && !inside; ++up) {
        inside = focus == window.id;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(d, focus, &root, &parent, &children, &count)) break;
        if (children) XFree(children);
        focus = parent;
    }
    gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
    return inside;
}

// A row stops at its first pixel that isn't black, and counts only if none was found: 100 rows
// with 30 wholly black give 30.
int black_rows(GdkPixbuf* pixels) {
    int rows = 0;
    for (int y = 0; y < gdk_pixbuf_get_height(pixels); ++y) {
        bool black = true;
        for (int x = 0; x < gdk_pixbuf_get_width(pixels) && black; ++x) black = pixel(pixels, x, y) == 0;
        rows += black;
    }
    return rows;
}

}  // namespace velnor::testing::desktop
