#include "lib/desktop_tray.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <system_error>

#include "error.hpp"
#include "lib/tray_menu.hpp"
#include "util/log.hpp"

namespace velnor::lib::desktop {
namespace {

constexpr const char* kTrayId = "main-tray";
constexpr const char* kItemId = "velnor-menu-id";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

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
    g_slist_free(formats);
    return found;
}

// The icon's name in the host's icon directory: the figure-eight, or the window icon when SVG
// cannot be decoded here (a panel would fail on it just the same).
std::expected<std::string, std::string> write_icon(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::filesystem::path svg = dir / "velnor-tray-symbolic.svg";
    GError* raw = nullptr;
    const std::string_view figure = assets::tray_icon_svg();
    if (svg_readable() && g_file_set_contents(svg.c_str(), figure.data(), gssize(figure.size()), &raw)) {
        return std::string("velnor-tray-symbolic");
    }
    ErrorBox ignored{raw};
    Owned<GdkPixbuf> fallback = window_icon();
    const std::filesystem::path png = dir / "velnor-tray.png";
    raw = nullptr;
    if (!gdk_pixbuf_save(fallback.get(), png.c_str(), "png", &raw, nullptr)) {
        ErrorBox error{raw};
        return std::unexpected("cannot write the tray icon " + error::path_text(png) + ": " + error->message);
    }
    return std::string("velnor-tray");
}

// Without a status-notifier host the indicator falls back to a status icon, and on the way looks
// for its icon directory in the icon theme's search path reading past the end of that list when
// the directory is not there (libayatana-appindicator 0.5.9x). Already there, it stops in time.
void keep_in_icon_theme(const std::filesystem::path& dir) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    gchar** paths = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &paths, &count);
    bool present = false;
    for (gint i = 0; i < count && !present; ++i) present = dir == paths[i];
    g_strfreev(paths);
    if (!present) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

void on_item(GtkMenuItem* item, Tray* self) {
    Host& host = *self->host;
    const std::string_view id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemId));
    if (id == tray_menu::kOpen) {
        toggle_popover(host);
    } else if (id == tray_menu::kToggleCodex || id == tray_menu::kToggleClaude) {
        show_popover(host);
        host.shell.events->emit(id == tray_menu::kToggleCodex ? "tray_toggle_codex" : "tray_toggle_claude",
                                nullptr);
    } else if (id == tray_menu::kQuit) {
        host.shell.exit();
    }
}

// Without a status-notifier host nobody shows the icon; a second launch still opens the popover.
void on_host_answer(GObject* bus, GAsyncResult* result, gpointer) {
    GError* raw = nullptr;
    Variant reply{g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &raw)};
    ErrorBox error{raw};
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    bool registered = false;
    if (reply) {
        Variant value{g_variant_get_child_value(reply.get(), 0)};
        Variant inner{g_variant_get_variant(value.get())};
        registered =
            g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner.get());
    }
    if (!registered)
        util::log::line("tray: no status-notifier host; launch velnor again to open the popover");
}

void check_host(Tray& self) {
    Owned<GDBusConnection> bus = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus)
        return util::log::line("tray: no status-notifier host; launch velnor again to open the popover");
    self.cancel = adopt(g_cancellable_new());
    g_dbus_connection_call(bus.get(), kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                           "Get", g_variant_new("(ss)", kWatcher, "IsStatusNotifierHostRegistered"),
                           G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, self.cancel.get(),
                           on_host_answer, nullptr);
}

}  // namespace

Tray::~Tray() {
    if (cancel) g_cancellable_cancel(cancel.get());
    if (menu) {
        gtk_container_foreach(
            GTK_CONTAINER(menu.get()),
            [](GtkWidget* item, gpointer data) { g_signal_handlers_disconnect_by_data(item, data); }, this);
    }
}

std::expected<std::unique_ptr<Tray>, std::string> make_tray(Host& host, bool chinese) {
    auto tray = std::make_unique<Tray>();
    tray->host = &host;
    tray->chinese = chinese;

    GtkWidget* menu = gtk_menu_new();
    if (!menu) return std::unexpected(std::string("cannot create the tray menu"));
    tray->menu = adopt(GTK_WIDGET(g_object_ref_sink(menu)));
    for (const tray_menu::Entry& entry : tray_menu::entries(chinese)) {
        GtkWidget* item = entry.id.empty() ? gtk_separator_menu_item_new()
                                           : gtk_menu_item_new_with_label(std::string(entry.label).c_str());
        if (!item) return std::unexpected(std::string("cannot create a tray menu entry"));
        if (!entry.id.empty()) {
            g_object_set_data(G_OBJECT(item), kItemId, const_cast<char*>(entry.id.data()));
            g_signal_connect(item, "activate", G_CALLBACK(on_item), tray.get());
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);

    auto icon = write_icon(host.options.icon_dir);
    if (!icon) return std::unexpected(icon.error());
    keep_in_icon_theme(host.options.icon_dir);
    const std::string title(tray_menu::title(chinese));
    tray->indicator = adopt(app_indicator_new_with_path(
        kTrayId, icon->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS, host.options.icon_dir.c_str()));
    if (!tray->indicator) return std::unexpected(std::string("cannot create the tray icon"));
    // This indicator has no tooltip: its title and the icon's description carry the name.
    app_indicator_set_title(tray->indicator.get(), title.c_str());
    app_indicator_set_icon_full(tray->indicator.get(), icon->c_str(), title.c_str());
    app_indicator_set_menu(tray->indicator.get(), GTK_MENU(menu));
    app_indicator_set_status(tray->indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
    check_host(*tray);
    return tray;
}

}  // namespace velnor::lib::desktop
