/*
 * Puts an item object and its menu on the session bus and keeps them known to the desktop's tray.
 * make_tray builds the menu, writes the icon, exports both objects and last starts the watch on
 * the watcher's name. When that name appears, on_watcher registers the item, on_registered then
 * asks whether a host is present, and on_host_answer decides if no_host must log its hint. The
 * callbacks share a bare Tray pointer, which is why the Tray lives on the heap and its destructor
 * cuts those ties.
 */
#include "lib/desktop_tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <system_error>

#include "error.hpp"
#include "lib/tray_menu.hpp"
#include "util/log.hpp"

namespace velnor::lib::desktop {
namespace {

constexpr const char* kTrayId = "main-tray";
// The key under which a menu item carries its entry's id: make_tray sets it and on_item reads it
// back.
constexpr const char* kItemId = "velnor-menu-id";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kNoHost = "tray: no status-notifier host; launch velnor again to open the popover";

// GDBus dispatches by this description, so a method or property must be declared here before
// on_call or on_property can see it. The names and argument types have to match the ones those two
// functions use.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconAccessibleDesc" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Whether the image loaders read SVG, asked of their list: decoding the icon to find out would
// keep the SVG library in this process's memory for good, for a picture the panel draws.
bool svg_readable() {
    GSList* formats = gdk_pixbuf_get_formats();
    bool found = false;
    for (GSList* f = formats; f && !found; f = f->next) {
        auto* format = static_cast<GdkPixbufFormat*>(f->data);
        Text name{gdk_pixbuf_format_get_name(format)};
        found = name && std::string_view(name.get()) == "svg" && !gdk_pixbuf_format_is_disabled(format);
    }
    // Frees the list alone; the formats in it belong to the library.
    g_slist_free(formats);
    return found;
}

// The icon's name in the host's icon directory, whose one picture it is: the figure-eight as SVG,
// or as GTK's symbolic PNG of it (PNG's loader is built into the library) where SVG cannot be
// decoded here; a panel would fail on SVG just the same, and it recolours both alike.
std::expected<std::string, std::string> write_icon(const std::filesystem::path& dir) {
    // Errors from creating the directory or removing a picture are not reported here; a directory
    // that cannot be used shows up when the PNG write fails.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // Both files answer to the icon name "velnor-tray-symbolic": ".svg" and ".symbolic.png" are
    // the endings an icon lookup strips. That is why both branches return the same name.
    const std::filesystem::path svg = dir / "velnor-tray-symbolic.svg";
    const std::filesystem::path png = dir / "velnor-tray-symbolic.symbolic.png";
    GError* raw = nullptr;
    // A panel takes the SVG of a name before its PNG: an earlier run's other picture must go.
    if (svg_readable()) {
        const std::string_view figure = assets::tray_icon_svg();
        if (g_file_set_contents(svg.c_str(), figure.data(), gssize(figure.size()), &raw)) {
            std::filesystem::remove(png, ec);
            return std::string("velnor-tray-symbolic");
        }
        // A failed SVG write is not final, and the PNG is tried next. The error is freed and `raw`
        // cleared because GLib expects an empty error slot for the next call.
        ErrorBox ignored{raw};
        raw = nullptr;
    }
    std::filesystem::remove(svg, ec);
    const std::string_view figure = assets::tray_icon_symbolic_png();
    if (!g_file_set_contents(png.c_str(), figure.data(), gssize(figure.size()), &raw)) {
        ErrorBox error{raw};
        return std::unexpected("cannot write the tray icon " + error::path_text(png) + ": " + error->message);
    }
    return std::string("velnor-tray-symbolic");
}

void on_item(DbusmenuMenuitem* item, guint time, Tray* self) {
    Host& host = *self->host;
    // Separators have no handler connected, so an item that gets here carries an id.
    const std::string_view id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemId));
    if (id == tray_menu::kOpen) {
        toggle_popover(host, time);
    } else if (id == tray_menu::kToggleCodex || id == tray_menu::kToggleClaude) {
        // The popover is shown first, then the page gets the event. Nothing is switched here: the
        // event has no payload, and acting on it is left to the page.
        show_popover(host, time);
        host.shell.events->emit(id == tray_menu::kToggleCodex ? "tray_toggle_codex" : "tray_toggle_claude",
                                nullptr);
    } else if (id == tray_menu::kQuit) {
        host.shell.exit();
    }
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* args,
             GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Tray*>(data);
    // The host shows the exported menu itself on a right click; the other clicks do nothing.
    if (g_str_equal(method, "Activate")) {
        gint32 x = 0, y = 0;
        g_variant_get(args, "(ii)", &x, &y);
        toggle_popover_at(*self->host, x, y);
    }
    // Methods other than Activate get this empty reply too, so that their caller is not left
    // waiting. The call also takes over the invocation, which must not be used afterwards.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                      GError**, gpointer data) {
    auto* self = static_cast<Tray*>(data);
    const std::string_view name = property;
    auto text = [](const std::string& s) { return g_variant_new_string(s.c_str()); };
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(kTrayId);
    if (name == "Title" || name == "IconAccessibleDesc") return text(self->title);
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconName") return text(self->icon);
    // Tells the panel where to look up IconName, as the icon lies in the host's own directory and
    // not in an installed theme.
    if (name == "IconThemePath") return text(self->host->options.icon_dir.string());
    // An empty array has no element to take its type from, so the type is spelled out.
    if (name == "IconPixmap") return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    // Must be the path the dbusmenu server is created with in make_tray, or the panel finds no
    // menu.
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    // Reached by OverlayIconName and AttentionIconName, which are strings. A new property of
    // another type needs a branch of its own above.
    return g_variant_new_string("");
}

// Reached from four places: no session bus, no watcher, a failed registration, and a watcher
// without a host. `told` keeps the hint to one line per Tray, even if the watcher comes and goes
// repeatedly.
void no_host(Tray& self) {
    if (self.told) return;
    self.told = true;
    util::log::line(kNoHost);
}

void on_host_answer(GObject* bus, GAsyncResult* result, gpointer data) {
    GError* raw = nullptr;
    Variant reply{g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &raw)};
    ErrorBox error{raw};
    // A cancelled call means the Tray is being destroyed or already gone, so `data` must not be
    // touched past this point.
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    bool registered = false;
    if (reply) {
        // The reply has the form "(v)": the first child is the variant, and the property's value
        // is inside it. A failed call or a value that is not a boolean counts as no host.
        Variant value{g_variant_get_child_value(reply.get(), 0)};
        Variant inner{g_variant_get_variant(value.get())};
        registered =
            g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner.get());
    }
    if (!registered) no_host(*static_cast<Tray*>(data));
}

void on_registered(GObject* bus, GAsyncResult* result, gpointer data) {
    GError* raw = nullptr;
    Variant reply{g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &raw)};
    ErrorBox error{raw};
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    auto* self = static_cast<Tray*>(data);
    // A refused or timed-out registration ends the chain here; asking about a host makes sense
    // only once the watcher has accepted the item.
    if (!reply) return no_host(*self);
    g_dbus_connection_call(self->bus.get(), kWatcher, "/StatusNotifierWatcher",
                           "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, self->cancel.get(),
                           on_host_answer, self);
}

// A watcher that comes (a panel started, or started again) learns of the item at once.
void on_watcher(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
    // The argument is the item's object path, not a bus name. No reply type is demanded, and the
    // outcome arrives later in on_registered.
    auto* self = static_cast<Tray*>(data);
    g_dbus_connection_call(bus, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", kItemPath), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                           self->cancel.get(), on_registered, self);
}

// Called when the name has no owner at the start, and again when its owner leaves. The item and
// the watch both stay, so a watcher that comes later still gets the registration.
void on_no_watcher(GDBusConnection*, const gchar*, gpointer data) {
    no_host(*static_cast<Tray*>(data));
}

}  // namespace

// Runs before the members are released, so the bus is still there for unregistering. A Tray that
// make_tray gave up halfway comes through here too, hence the check on each handle.
Tray::~Tray() {
    if (cancel) g_cancellable_cancel(cancel.get());
    if (watcher) g_bus_unwatch_name(watcher);
    if (object) g_dbus_connection_unregister_object(bus.get(), object);
    if (root) {
        GList* items = dbusmenu_menuitem_get_children(root.get());
        // The menu items are reference-counted and may have other holders, so handlers carrying
        // this pointer are removed and not left to the items' own end. The list belongs to the
        // root and is not freed.
        for (GList* i = items; i; i = i->next) g_signal_handlers_disconnect_by_data(i->data, this);
    }
}

std::expected<std::unique_ptr<Tray>, std::string> make_tray(Host& host, bool chinese) {
    auto tray = std::make_unique<Tray>();
    // Kept as a bare pointer and used by the click and property callbacks: the host must outlive
    // the Tray.
    tray->host = &host;
    tray->chinese = chinese;
    tray->title = std::string(tray_menu::title(chinese));
    tray->cancel = adopt(g_cancellable_new());

    tray->root = adopt(dbusmenu_menuitem_new());
    if (!tray->root) return std::unexpected(std::string("cannot create the tray menu"));
    for (const tray_menu::Entry& entry : tray_menu::entries(chinese)) {
        Owned<DbusmenuMenuitem> item = adopt(dbusmenu_menuitem_new());
        if (!item) return std::unexpected(std::string("cannot create a tray menu entry"));
        // An entry without an id becomes a separator: it gets no label, no stored id and no
        // handler.
        if (entry.id.empty()) {
            dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_TYPE, "separator");
        } else {
            dbusmenu_menuitem_property_set(item.get(), DBUSMENU_MENUITEM_PROP_LABEL,
                                           std::string(entry.label).c_str());
            // Stores the pointer, not a copy. The entry's id must therefore be null-terminated and
            // outlive the menu item, as a string literal does; on_item reads it as a C string.
            g_object_set_data(G_OBJECT(item.get()), kItemId, const_cast<char*>(entry.id.data()));
            g_signal_connect(item.get(), DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item),
                             tray.get());
        }
        dbusmenu_menuitem_child_append(tray->root.get(), item.get());
    }

    auto icon = write_icon(host.options.icon_dir);
    if (!icon) return std::unexpected(icon.error());
    tray->icon = std::move(*icon);

    // No session bus: nobody could show the icon; a second launch still opens the popover.
    tray->bus = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!tray->bus) {
        no_host(*tray);
        // Still a success: the caller gets a Tray with no exported menu, object or watch, and the
        // destructor skips those parts.
        return tray;
    }
    tray->menu = adopt(dbusmenu_server_new(kMenuPath));
    if (!tray->menu) return std::unexpected(std::string("cannot create the tray menu"));
    dbusmenu_server_set_root(tray->menu.get(), tray->root.get());

    static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    GError* raw = nullptr;
    // Returns 0 on failure and then fills `raw`, which is why the error can be read below without
    // a check of its own.
    tray->object = g_dbus_connection_register_object(tray->bus.get(), kItemPath, info->interfaces[0], &vtable,
                                                     tray.get(), nullptr, &raw);
    g_dbus_node_info_unref(info);
    ErrorBox error{raw};
    if (!tray->object) return std::unexpected("cannot create the tray icon: " + std::string(error->message));
    // Started last, so the menu and the item object are already exported when on_watcher announces
    // them. The pointer stays good after the return, because moving the unique_ptr does not move
    // the Tray.
    tray->watcher = g_bus_watch_name_on_connection(tray->bus.get(), kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                   on_watcher, on_no_watcher, tray.get(), nullptr);
    return tray;
}

}  // namespace velnor::lib::desktop
