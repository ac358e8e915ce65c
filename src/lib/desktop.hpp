#pragma once
// The desktop shell on GTK, WebKitGTK and the session bus: the popover window with its web view and
// command bridge, the tray, and the program's desktop run. The second shell beside the headless host.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/assets.hpp"
#include "lib/desktop_glib.hpp"
#include "lib/desktop_theme.hpp"
#include "lib/placement.hpp"
#include "lib/shell.hpp"
#include "platform/updater.hpp"

namespace velnor::lib::desktop {

using AssetSource = std::function<std::optional<assets::Asset>(std::string_view path)>;

// What one desktop shell is built from. The program passes the product's values; tests their own.
struct Options {
    AssetSource assets = assets::resolve;  // what the app scheme serves; the bytes live for the process
    std::filesystem::path web_data_dir;    // the web view's storage and cache
    std::filesystem::path icon_dir;        // where the tray's icon file is written for the panel to read
    platform::updater::Settings updater;
    std::function<void()> quit;  // ends the main loop; its owner runs the exit path afterwards
};

struct Host;
struct Tray;

// A window holding exactly one web view: the popover, or a window of another label.
struct Popover {
    Host* host = nullptr;
    std::string label;
    GtkWidget* window = nullptr;                   // the toplevel, destroyed with the record
    WebKitWebView* view = nullptr;                 // held by the window
    std::set<std::string, std::less<>> listening;  // the events the page asked for
    GObject* file_chooser = nullptr;  // the page's open file chooser: losing the focus to it keeps the window
    std::optional<std::int64_t> reloaded_at;  // when a dead web process last had its page reloaded (µs)
    bool reload_given_up = false;             // its page died again at once: reloaded only when shown again
    std::optional<placement::Point> shown_at;  // where it was when last hidden: shown again there
    Owned<GtkCssProvider> ground;  // the window's own background, the page's paper
    bool rounded = false;          // its corners are transparent: the screen is composited
    bool drawn = false;            // the page has its first view in place (in the window's colours)
    struct Show {
        std::optional<placement::Point> at;
        std::uint32_t time;
    };
    std::optional<Show> waiting;  // a show asked for before that, carried out once it is
    guint waiting_timer = 0;      // a page that never says so is shown all the same

    Popover() = default;
    Popover(const Popover&) = delete;
    Popover& operator=(const Popover&) = delete;
    ~Popover();
};

// A call from a page, waiting on the main thread for its answer.
struct PendingReply {
    std::unique_ptr<WebKitScriptMessageReply, Releaser<webkit_script_message_reply_unref>> reply;
    Owned<JSCContext> context;
};

// Everything of one running desktop shell. Lives on the main thread; other threads reach it only
// through `post` with a weak handle.
struct Host {
    Options options;
    Shell shell;
    Owned<WebKitWebContext> web;
    Appearance appearance;
    std::vector<std::unique_ptr<Popover>> windows;
    std::unique_ptr<Tray> tray;
    std::optional<placement::Point> last_anchor;  // LAST_ANCHOR: where the last tray click put the popover
    std::map<std::uint64_t, PendingReply> pending;
    std::uint64_t next_call = 1;
    std::map<std::int64_t, platform::updater::Offer> offers;  // by the handle the page was given
    std::int64_t next_offer = 1;
    bool restart_requested = false;
    std::weak_ptr<Host> self;

    Host() = default;
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    ~Host();
};

// The shell with its web context and appearance; no window yet. Needs GTK initialised.
std::shared_ptr<Host> make_host(Options options);

// A hidden window labelled `label` whose web view loads the app scheme's entry page.
Popover& open_window(Host& host, std::string_view label);

// The window labelled `label`, or none.
Popover* find_window(Host& host, std::string_view label);

// Shows the popover where the last tray click put it while that is on a screen, else at its
// default place near the top right corner of the primary screen.
void surface_popover(Host& host, std::uint32_t time = GDK_CURRENT_TIME);

// Shows the popover where it was, and gives it the keyboard. `time` is the user's action's, when
// known: a window manager gives the focus only to a window shown for a recent action.
void show_popover(Host& host, std::uint32_t time = GDK_CURRENT_TIME);

// Hides the popover, remembering where it was.
void hide_popover(Popover& popover);

// The menu's first item: hides the popover when shown, else surfaces it.
void toggle_popover(Host& host, std::uint32_t time = GDK_CURRENT_TIME);

// A click on the tray icon at (x, y) of the screen: hides the popover when shown, else shows it
// under the icon there.
void toggle_popover_at(Host& host, int x, int y);

// The page has drawn its first view: a show waiting for it goes ahead.
void first_view_drawn(Popover& popover);

// Delivers an event to every page that listens for it; main thread only.
void deliver_event(Host& host, std::string_view name, const ordered_json& payload);

// Closes every window and the web context, then waits up to `bound` for the web engine's network
// process to end, which it does once the pages' local storage is on disk: an engine started before
// that, by the program started again, reads the store without the page's last change.
void end_web(Host& host, std::chrono::milliseconds bound = std::chrono::seconds(3));

// The default window icon, over the embedded pixels.
Owned<GdkPixbuf> window_icon();

// The desktop application: a second launch surfaces the first and exits; gives the exit status.
int run();

}  // namespace velnor::lib::desktop
