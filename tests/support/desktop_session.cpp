/*
 * Drives and observes a desktop shell running on this process's main loop, through its web pages,
 * its X11 windows and the session bus. Waiting is done by pumping the default main context,
 * because the shell under test needs that same loop to make progress. FakeDesktop plays the tray
 * watcher and the settings portal on a thread with its own context and bus connection, and calls
 * tray items from the test's side over a second connection. Tray items recorded on that thread are
 * shared with the test under a mutex.
 */
#include "support/desktop_session.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace velnor::testing::desktop {
namespace {

using lib::desktop::adopt;
using lib::desktop::ErrorBox;
using lib::desktop::Text;
using lib::desktop::Variant;

// Signatures here must agree with the vtable in serve, which unpacks arguments and builds replies
// by the same types. The object is registered from the first interface in the document, so each
// document holds just one.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

constexpr const char* kPortalXml = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <property name="version" type="u" access="read"/>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
  </interface>
</node>)";

struct Served {
    FakeDesktop* self;
    bool watcher;
};

// Valid only when GDK's default display is an X11 one.
Display* xdisplay() {
    return gdk_x11_display_get_xdisplay(gdk_display_get_default());
}

// Reads a property holding exactly one CARDINAL. A property that is absent, of another type or
// empty gives an empty optional, so a caller comparing it with a number sees a mismatch.
std::optional<unsigned long> cardinal(Display* d, Window w, const char* name) {
    Atom type;
    int format;
    unsigned long count, left;
    unsigned char* data = nullptr;
    Atom atom = XInternAtom(d, name, False);
    if (XGetWindowProperty(d, w, atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &left, &data) !=
            Success ||
        !data || count != 1) {
        if (data) XFree(data);
        return std::nullopt;
    }
    // Xlib hands out 32-bit property items as C longs, whatever the size of long, so the data must
    // be read as unsigned long and not as a 32-bit integer.
    unsigned long value = *reinterpret_cast<unsigned long*>(data);
    XFree(data);
    return value;
}

std::string title_of(Display* d, Window w) {
    Atom type;
    int format;
    unsigned long count, left;
    unsigned char* data = nullptr;
    Atom name = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
    std::string title;
    // The length is in units of four bytes, so up to 1024 bytes of title are read and a longer one
    // is cut. The items are single bytes, which makes count the byte length.
    if (XGetWindowProperty(d, w, name, 0, 256, False, utf8, &type, &format, &count, &left, &data) ==
            Success &&
        data) {
        title.assign(reinterpret_cast<char*>(data), count);
    }
    if (data) XFree(data);
    return title;
}

}  // namespace

// Alternates between testing the condition and running one step of the default main context
// without blocking. The condition is tested before anything is dispatched, so one that already
// holds returns at once. It may itself pump the loop, as run_js does.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // The condition gets one last look, since the final step or sleep may have made it true
        // just as time ran out.
        if (std::chrono::steady_clock::now() > deadline) return done();
        // The short sleep happens only when no event was ready, which keeps the wait from spinning
        // without slowing a busy loop.
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
    }
    return true;
}

void pump_for(std::chrono::milliseconds span) {
    auto deadline = std::chrono::steady_clock::now() + span;
    // The limit lies a second beyond the span, so it is the condition that ends the wait and not
    // the limit.
    pump_until([&] { return std::chrono::steady_clock::now() > deadline; }, span + 1s);
}

// Runs body as the body of an async function in the page and pumps the loop until its promise
// settles. A script error, a result that does not parse and a missing answer all come back as the
// unexpected string.
std::expected<ordered_json, std::string> run_js(WebKitWebView* view, std::string_view body,
                                                std::string_view arg) {
    struct State {
        bool done = false;
        // This initial value is what the caller gets if the callback has not run when the pumping
        // stops.
        std::expected<ordered_json, std::string> result = std::unexpected(std::string("no answer in time"));
    } state;
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    // The dictionary key becomes a variable of that name inside body, so a script reads its input
    // as arg and no text has to be quoted into the source.
    g_variant_builder_add(&args, "{sv}", "arg", g_variant_new_string(std::string(arg).c_str()));
    webkit_web_view_call_async_javascript_function(
        view, std::string(body).c_str(), -1, g_variant_builder_end(&args), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* s = static_cast<State*>(data);
            GError* raw = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &raw);
            ErrorBox error{raw};
            s->done = true;
            if (!value) {
                s->result = std::unexpected(std::string(error ? error->message : "no value"));
                return;
            }
            Owned<JSCValue> held = adopt(value);
            // A script without a return value gives undefined, which JSON cannot express, so it is
            // reported as null.
            if (jsc_value_is_undefined(value)) {
                s->result = ordered_json(nullptr);
                return;
            }
            Text json{jsc_value_to_json(value, 0)};
            auto parsed = util::json::parse(json ? json.get() : "null", util::json::Duplicates::LastWins);
            s->result = parsed ? std::expected<ordered_json, std::string>(*parsed)
                               : std::unexpected("not JSON: " + parsed.error());
        },
        &state);
    pump_until([&] { return state.done; });
    return state.result;
}

// Captures from the root window, so the picture shows what is on the screen at that place,
// including other windows lying over it. The result may be null. A PNG is written as well when
// VELNOR_SCREENS names a directory.
Owned<GdkPixbuf> screenshot(int x, int y, int width, int height, std::string_view name) {
    Owned<GdkPixbuf> pixels =
        adopt(gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height));
    if (const char* dir = std::getenv("VELNOR_SCREENS"); dir && *dir && pixels) {
        std::filesystem::create_directories(dir);
        std::string file = (std::filesystem::path(dir) / (std::string(name) + ".png")).string();
        gdk_pixbuf_save(pixels.get(), file.c_str(), "png", nullptr, nullptr);
    }
    return pixels;
}

// True when the picture has one colour throughout, whatever that colour is. Each pixel is compared
// with the first one in red, green and blue, and alpha is ignored. The picture must not be null.
bool blank(GdkPixbuf* pixels) {
    const int channels = gdk_pixbuf_get_n_channels(pixels), stride = gdk_pixbuf_get_rowstride(pixels);
    const guchar* data = gdk_pixbuf_read_pixels(pixels);
    for (int y = 0; y < gdk_pixbuf_get_height(pixels); ++y) {
        for (int x = 0; x < gdk_pixbuf_get_width(pixels); ++x) {
            // Rows are stride bytes apart, which may be more than width times channels because of
            // padding.
            const guchar* p = data + y * stride + x * channels;
            for (int c = 0; c < 3; ++c) {
                if (p[c] != data[c]) return false;
            }
        }
    }
    return true;
}

std::uint32_t pixel(GdkPixbuf* pixels, int x, int y) {
    const guchar* p = gdk_pixbuf_read_pixels(pixels) + y * gdk_pixbuf_get_rowstride(pixels) +
                      x * gdk_pixbuf_get_n_channels(pixels);
    // Packs the colour as 0xRRGGBB: red 255, green 128 and blue 0 give 0xFF8000. The coordinates
    // must lie inside the picture.
    return std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2];
}

void take_focus(GtkWidget* window) {
    gtk_widget_show(window);
    pump_until([&] { return gtk_widget_get_mapped(window); });
    // A current server timestamp makes this look like fresh user activity; with an old one a
    // window manager may refuse to hand over the focus. The GDK window it is read from exists once
    // the widget is mapped, hence the wait above.
    gtk_window_present_with_time(GTK_WINDOW(window), gdk_x11_get_server_time(gtk_widget_get_window(window)));
}

std::optional<XWindow> find_window(pid_t pid, std::string_view title) {
    // Windows come and go while they are looked at: their errors mean "not this one".
    GdkDisplay* display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(display);
    // Pops the error trap on whichever way the function is left, so that pushes and pops stay
    // paired.
    struct Pop {
        GdkDisplay* display;
        ~Pop() { gdk_x11_display_error_trap_pop_ignored(display); }
    } pop{display};
    Display* d = xdisplay();
    const Window root = DefaultRootWindow(d);
    std::optional<XWindow> found;
    // A window manager puts each window in a frame of its own: the program's windows are the
    // root's children or their children.
    auto look = [&](auto& self, Window parent, int depth) -> void {
        Window root_return, parent_return, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(d, parent, &root_return, &parent_return, &children, &count)) return;
        for (unsigned int i = 0; i < count; ++i) {
            const Window w = children[i];
            // Both process and title must match. A window that fails at the top level may be a
            // frame, so its children are searched once; at depth 1 the search goes no further.
            if (cardinal(d, w, "_NET_WM_PID") != static_cast<unsigned long>(pid) || title_of(d, w) != title) {
                if (depth == 0) self(self, w, 1);
                continue;
            }
            XWindowAttributes attrs;
            if (!XGetWindowAttributes(d, w, &attrs)) continue;
            // The largest: a program's small helper windows carry its name too.
            if (found && attrs.width * attrs.height <= found->width * found->height) continue;
            int x = 0, y = 0;
            Window child;
            // The position in attrs is relative to the parent, which may be a frame, so the
            // window's own origin is translated into root coordinates.
            XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child);
            found = XWindow{w, x, y, attrs.width, attrs.height, attrs.map_state == IsViewable};
        }
        if (children) XFree(children);
    };
    look(look, root, 0);
    return found;
}

// Asks the window to close the way a window manager does when its close button is pressed. The
// program receives a message and decides for itself, so this neither destroys the window nor waits
// for it to go.
void request_close(unsigned long window) {
    gdk_x11_display_error_trap_push(gdk_display_get_default());
    Display* d = xdisplay();
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, window, False, NoEventMask, &event);
    // Sends the request and waits for the server to process it, so an error about a window already
    // gone arrives while the trap is still set.
    XSync(d, False);
    gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
}

FakeDesktop::FakeDesktop(bool watcher, std::optional<std::uint32_t> color_scheme)
    : watcher_(watcher), color_scheme_(color_scheme) {
    // A connection of the test's own, dispatched on the main loop; the stand-ins have theirs.
    Text address{g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)};
    // Made on the constructing thread, so its replies and signals are dispatched by that thread's
    // main context, which pump_until runs.
    caller_ = adopt(g_dbus_connection_new_for_address_sync(
        address.get(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr));
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    ready_changed_.wait(lock, [&] { return ready_; });
}

FakeDesktop::~FakeDesktop() {
    g_main_loop_quit(loop_);
    // The join comes before the members are destroyed, because serve still uses the loop, the
    // context and the bus connection while it winds down.
    thread_.join();
}

void FakeDesktop::serve() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    Text address{g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)};
    bus_ = g_dbus_connection_new_for_address_sync(
        address.get(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);

    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection* bus, const gchar* sender, const gchar*, const gchar* iface, const gchar* method,
           GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
            auto* self = static_cast<FakeDesktop*>(data);
            if (g_str_equal(iface, "org.kde.StatusNotifierWatcher")) {
                if (g_str_equal(method, "RegisterStatusNotifierItem")) {
                    const gchar* service = nullptr;
                    g_variant_get(params, "(&s)", &service);
                    // An item registers with either an object path or a bus name. From sender :1.7
                    // the argument /tray/item gives :1.7 with /tray/item, while org.example.Item
                    // gives that name with the default path /StatusNotifierItem.
                    Item item =
                        service[0] == '/' ? Item{sender, service} : Item{service, "/StatusNotifierItem"};
                    {
                        // The lock covers just the insertion and is released before the signal
                        // goes out.
                        std::lock_guard guard(self->mutex_);
                        self->items_.push_back(item);
                    }
                    std::string announced = item.sender + item.path;
                    g_dbus_connection_emit_signal(
                        bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                        "StatusNotifierItemRegistered", g_variant_new("(s)", announced.c_str()), nullptr);
                }
                // Registering a host also ends here: it is acknowledged but not recorded.
                return g_dbus_method_invocation_return_value(invocation, nullptr);
            }
            // Anything not addressed to the watcher is one of the portal's two read methods, which
            // take the same pair of strings. Both strings are borrowed from params and stay valid
            // for this call.
            const gchar *space = nullptr, *key = nullptr;
            g_variant_get(params, "(&s&s)", &space, &key);
            if (!self->color_scheme_ || !g_str_equal(space, "org.freedesktop.appearance") ||
                !g_str_equal(key, "color-scheme")) {
                return g_dbus_method_invocation_return_dbus_error(
                    invocation, "org.freedesktop.portal.Error.NotFound", "no such setting");
            }
            GVariant* value = g_variant_new_uint32(*self->color_scheme_);
            if (g_str_equal(method, "Read"))
                value = g_variant_new_variant(value);  // the old, doubly wrapped form
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* property, GError**,
           gpointer data) -> GVariant* {
            auto* self = static_cast<FakeDesktop*>(data);
            // The portal declares a single property, its version, so the name need not be checked.
            if (!g_str_equal(iface, "org.kde.StatusNotifierWatcher")) return g_variant_new_uint32(2);
            if (g_str_equal(property, "IsStatusNotifierHostRegistered")) return g_variant_new_boolean(TRUE);
            if (g_str_equal(property, "ProtocolVersion")) return g_variant_new_int32(0);
            // What remains is the list of registered items, each given as sender and path joined
            // in one string, the same form the registration signal announces.
            GVariantBuilder names;
            g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
            std::lock_guard guard(self->mutex_);
            for (const Item& item : self->items_) {
                g_variant_builder_add(&names, "s", (item.sender + item.path).c_str());
            }
            return g_variant_builder_end(&names);
        },
        nullptr,
        {}};
    // Exports the object first and asks for the bus name second, so a client that reacts to the
    // name's appearance finds the object already there. The synchronous call keeps ready_ from
    // being set before the bus has dealt with the request.
    auto serve_object = [&](const char* xml, const char* path, const char* name) {
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
        g_dbus_connection_register_object(bus_, path, info->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(info);
        Variant owned{g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr)};
    };
    if (watcher_) serve_object(kWatcherXml, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher");
    if (color_scheme_)
        serve_object(kPortalXml, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Desktop");
    {
        std::lock_guard guard(mutex_);
        // Set under the mutex so that the constructor cannot miss the notification between testing
        // the flag and going to sleep.
        ready_ = true;
    }
    ready_changed_.notify_all();

    g_main_loop_run(loop_);
    // Closing the connection makes the bus release the names it owned, which leaves them free for
    // a later instance in the same session.
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
}

std::size_t FakeDesktop::items() const {
    std::lock_guard guard(mutex_);
    return items_.size();
}

// Waits for the item at index after, counting from zero: with 0 it returns the first registration,
// with 1 the second. Items are appended and not removed, so a count taken earlier with items()
// picks out the next one to register. The lock is not held while pumping, which lets the other
// thread add the item.
std::optional<FakeDesktop::Item> FakeDesktop::wait_item(std::size_t after) {
    if (!pump_until([&] { return items() > after; })) return std::nullopt;
    std::lock_guard guard(mutex_);
    return items_[after];
}

void FakeDesktop::set_color_scheme(std::uint32_t scheme) {
    // The value changes before the signal is sent, so a listener that answers the signal by
    // reading the setting again gets the new one.
    color_scheme_ = scheme;
    g_dbus_connection_emit_signal(
        bus_, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged",
        g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(scheme)),
        nullptr);
}

// Calls asynchronously and pumps the loop meanwhile. The tray item called may live in this very
// process on the same loop, and a synchronous call would then block the loop that has to answer
// it. Any failure, including a reply of another type than asked for, gives an empty Variant.
Variant FakeDesktop::call(const std::string& dest, const std::string& path, const char* iface,
                          const char* method, GVariant* args, const GVariantType* reply) {
    struct State {
        bool done = false;
        Variant value;
    } state;
    g_dbus_connection_call(
        caller_.get(), dest.c_str(), path.c_str(), iface, method, args, reply, G_DBUS_CALL_FLAGS_NONE, 10000,
        nullptr,
        [](GObject* bus, GAsyncResult* result, gpointer data) {
            auto* s = static_cast<State*>(data);
            s->value.reset(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr));
            s->done = true;
        },
        &state);
    pump_until([&] { return state.done; });
    return std::move(state.value);
}

Variant FakeDesktop::item_property(const Item& item, const char* property) {
    Variant reply =
        call(item.sender, item.path, "org.freedesktop.DBus.Properties", "Get",
             g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), G_VARIANT_TYPE("(v)"));
    if (!reply) return {};
    // The reply is a tuple holding a variant: child 0 is the box, and unpacking it gives the
    // property's own value.
    Variant boxed{g_variant_get_child_value(reply.get(), 0)};
    return Variant{g_variant_get_variant(boxed.get())};
}

std::optional<std::string> FakeDesktop::item_text(const Item& item, const char* property) {
    Variant value = item_property(item, property);
    if (!value) return std::nullopt;
    // The menu property may be an object path rather than a string; both types can be read with
    // g_variant_get_string. Any other type counts as no text.
    if (!g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) &&
        !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH)) {
        return std::nullopt;
    }
    return std::string(g_variant_get_string(value.get(), nullptr));
}

// Returns the top-level entries of the item's menu in their order, without going into submenus. An
// item with no menu property and a menu that cannot be read both give an empty list.
std::vector<FakeDesktop::MenuEntry> FakeDesktop::menu(const Item& item) {
    std::vector<MenuEntry> entries;
    auto path = item_text(item, "Menu");
    if (!path) return entries;
    // As a host does: the menu's server may come onto the bus after its item is announced, and
    // says so with LayoutUpdated; the layout is read again then.
    int updates = 0;
    // Subscribes before the first read so that an update sent while that read is under way is
    // counted. The callback writes to the local updates, so the subscription has to be cancelled
    // before this function returns.
    const guint watch = g_dbus_connection_signal_subscribe(
        caller_.get(), item.sender.c_str(), "com.canonical.dbusmenu", "LayoutUpdated", path->c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
            ++*static_cast<int*>(data);
        },
        &updates, nullptr);
    auto read = [&] {
        // Asks for the layout below the root entry 0, with a depth of -1 for no limit and an empty
        // name list for all properties.
        return call(item.sender, *path, "com.canonical.dbusmenu", "GetLayout",
                    g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr);
    };
    Variant reply = read();
    while (!reply) {
        const int seen = updates;
        // Gives up when no further update comes within the default limit; the reply is then still
        // empty and so is the list returned.
        if (!pump_until([&] { return updates > seen; })) break;
        reply = read();
    }
    g_dbus_connection_signal_unsubscribe(caller_.get(), watch);
    if (!reply) return entries;
    // The reply is a revision followed by the root entry. The root is an id, its properties and
    // its children, so the entries are child 2 of child 1, each boxed in a variant of its own.
    Variant layout{g_variant_get_child_value(reply.get(), 1)};
    Variant children{g_variant_get_child_value(layout.get(), 2)};
    for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
        Variant boxed{g_variant_get_child_value(children.get(), i)};
        Variant child{g_variant_get_variant(boxed.get())};
        gint32 id = 0;
        GVariant* raw_props = nullptr;
        GVariant* raw_kids = nullptr;
        g_variant_get(child.get(), "(i@a{sv}@av)", &id, &raw_props, &raw_kids);
        // The @ formats return new references, which these two take over and release at the end of
        // each round.
        Variant props{raw_props}, kids{raw_kids};
        const gchar* label = nullptr;
        g_variant_lookup(props.get(), "label", "&s", &label);
        // An entry without a label, such as a separator, is kept with an empty text, so positions
        // in the list still match the menu. The label is copied because it points into props.
        entries.push_back({id, label ? label : ""});
    }
    return entries;
}

// Sends the event a host sends when an entry is chosen; id is the one menu() reported for it.
// Without a menu nothing is sent. The call pumps the loop, so other pending work of the shell may
// run before it returns.
void FakeDesktop::click(const Item& item, int id) {
    auto path = item_text(item, "Menu");
    if (!path) return;
    call(item.sender, *path, "com.canonical.dbusmenu", "Event",
         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
}

void FakeDesktop::activate(const Item& item, int x, int y) {
    call(item.sender, item.path, "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", x, y), nullptr);
}

std::optional<bool> FakeDesktop::item_flag(const Item& item, const char* property) {
    Variant value = item_property(item, property);
    // A property that is absent or not boolean gives an empty optional, so a test can tell it from
    // one that is false.
    if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
    return bool(g_variant_get_boolean(value.get()));
}

}  // namespace velnor::testing::desktop
