#pragma once
// Test support for the desktop shell, under Xvfb with a private session bus: the main loop pumped
// to a deadline, scripts run in a page, screen pixels, other programs' X windows, and stand-ins
// for the desktop's status-notifier watcher and settings portal.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/desktop_glib.hpp"
#include "util/json.hpp"

namespace velnor::testing::desktop {

using namespace std::chrono_literals;
using lib::desktop::Owned;
using util::json::ordered_json;

// Runs the main loop until `done` holds or `limit` passes; gives the last answer of `done`.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s);
void pump_for(std::chrono::milliseconds span);

// The value of an async function body run in the page, as JSON, or the exception's text. The
// body sees `arg`, a string.
std::expected<ordered_json, std::string> run_js(WebKitWebView* view, std::string_view body,
                                                std::string_view arg = "");

// A rectangle of the screen; written to $VELNOR_SCREENS/{name}.png when that is set.
Owned<GdkPixbuf> screenshot(int x, int y, int width, int height, std::string_view name);
// Whether every pixel has one colour.
bool blank(GdkPixbuf* pixels);
// One pixel as 0xRRGGBB.
std::uint32_t pixel(GdkPixbuf* pixels, int x, int y);

// A top-level X window of another program.
struct XWindow {
    unsigned long id = 0;
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
};
// The window titled `title` that `pid` owns, as it is now; the largest of several.
std::optional<XWindow> find_window(pid_t pid, std::string_view title);
// Shows `window` and gives it the focus as a user's click would, stamped with the X server's time:
// a request stamped with an older time than the last focus change is ignored.
void take_focus(GtkWidget* window);
// Asks the window to close, as a window manager's close button does.
void request_close(unsigned long window);

// Session-bus stand-ins, served from a thread of their own: the status-notifier watcher (which
// says a host is registered) and the settings portal's colour scheme (1 dark, 2 light).
class FakeDesktop {
  public:
    struct Item {
        std::string sender;  // the item's unique bus name
        std::string path;
    };
    struct MenuEntry {
        int id;
        std::string label;  // empty for a separator
    };

    FakeDesktop(bool watcher, std::optional<std::uint32_t> color_scheme);
    ~FakeDesktop();
    FakeDesktop(const FakeDesktop&) = delete;
    FakeDesktop& operator=(const FakeDesktop&) = delete;

    // Waits, pumping the main loop, for the first item registered after `after` items.
    std::optional<Item> wait_item(std::size_t after = 0);
    std::size_t items() const;
    void set_color_scheme(std::uint32_t scheme);

    // Calls on the items: pumped, so that an item of this process answers too.
    std::optional<std::string> item_text(const Item& item, const char* property);
    std::vector<MenuEntry> menu(const Item& item);
    void click(const Item& item, int id);
    // A left click on the icon at (x, y) of the screen, as a host reports it.
    void activate(const Item& item, int x, int y);
    std::optional<bool> item_flag(const Item& item, const char* property);

  private:
    void serve();
    lib::desktop::Variant call(const std::string& dest, const std::string& path, const char* iface,
                               const char* method, GVariant* args, const GVariantType* reply);
    // The item's property as its own value; empty when the call fails.
    lib::desktop::Variant item_property(const Item& item, const char* property);

    bool watcher_;
    std::optional<std::uint32_t> color_scheme_;
    mutable std::mutex mutex_;
    std::vector<Item> items_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* bus_ = nullptr;  // the stand-ins' own connection, served by their thread
    Owned<GDBusConnection> caller_;   // the test's connection, dispatched on the main loop
    bool ready_ = false;
    std::condition_variable ready_changed_;
    std::thread thread_;
};

}  // namespace velnor::testing::desktop
