/*
 * Keeps GTK's dark preference and theme name in step with one Appearance record. start stores the
 * theme's base name and applies it once, then subscribes to the portal's scheme changes and asks
 * for the current value; both answers go through take_scheme. set_theme changes the mode and
 * applies it at once. The D-Bus callbacks hold a bare pointer to the record, so it must stay at
 * one address until its destructor runs.
 */
#include "lib/desktop_theme.hpp"

#include <gtk/gtk.h>

namespace velnor::lib::desktop {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";
constexpr std::string_view kDarkSuffix = "-dark";

void apply(const Appearance& self) {
    const bool dark = is_dark(self);
    std::string name = dark ? self.base_theme + std::string(kDarkSuffix) : self.base_theme;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, "gtk-theme-name",
                 name.c_str(), nullptr);
    // Runs even when the outcome is the same as before, since set_theme applies without comparing.
    if (self.changed) self.changed();
}

// The portal's value arrives wrapped in one or two variants; 1 is "prefer dark".
bool scheme_is_dark(GVariant* value) {
    // An extra reference lets the loop own and replace each layer while the caller keeps its own
    // value. A uint32 1 inside two variants takes two turns and gives true; a 2, or another type,
    // gives false.
    Variant inner{g_variant_ref(value)};
    while (g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_VARIANT))
        inner.reset(g_variant_get_variant(inner.get()));
    return g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(inner.get()) == 1;
}

// Remembers the scheme even while the page has fixed light or dark, so a later return to System
// starts from the latest value.
void take_scheme(Appearance* self, bool dark) {
    if (self->system_dark == dark) return;
    self->system_dark = dark;
    if (self->mode == Appearance::Mode::System) apply(*self);
}

void on_read(GObject* bus, GAsyncResult* result, gpointer data) {
    GError* raw = nullptr;
    Variant reply{g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &raw)};
    ErrorBox error{raw};
    if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return;          // the record is gone
    if (!reply) return;  // no portal: light
    Variant value{g_variant_get_child_value(reply.get(), 0)};
    take_scheme(static_cast<Appearance*>(data), scheme_is_dark(value.get()));
}

void on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                GVariant* parameters, gpointer data) {
    const gchar* space = nullptr;
    const gchar* key = nullptr;
    GVariant* raw = nullptr;
    // The strings are borrowed from `parameters`; the unwrapped value comes with a reference that
    // `value` must release.
    g_variant_get(parameters, "(&s&sv)", &space, &key, &raw);
    Variant value{raw};
    if (g_strcmp0(space, kNamespace) == 0 && g_strcmp0(key, kKey) == 0) {
        take_scheme(static_cast<Appearance*>(data), scheme_is_dark(value.get()));
    }
}

}  // namespace

Appearance::~Appearance() {
    if (cancel) g_cancellable_cancel(cancel.get());
    if (bus && subscription) g_dbus_connection_signal_unsubscribe(bus.get(), subscription);
}

void start(Appearance& self) {
    char* raw = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-theme-name", &raw, nullptr);
    Text name{raw};
    std::string base = name ? name.get() : "Adwaita";
    // "Adwaita-dark" is cut to "Adwaita", so that apply can add the suffix without making
    // "Adwaita-dark-dark".
    if (base.ends_with(kDarkSuffix)) base.resize(base.size() - kDarkSuffix.size());
    self.base_theme = base;
    apply(self);

    self.bus.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!self.bus) return;  // no session bus, no portal: light
    self.cancel = adopt(g_cancellable_new());
    // Subscribed before the read below, so a change that comes while the read is under way is not
    // missed. The namespace filters on the signal's first argument; on_changed still has to check
    // the key.
    self.subscription =
        g_dbus_connection_signal_subscribe(self.bus.get(), kPortal, kSettings, "SettingChanged", kPortalPath,
                                           kNamespace, G_DBUS_SIGNAL_FLAGS_NONE, on_changed, &self, nullptr);
    g_dbus_connection_call(self.bus.get(), kPortal, kPortalPath, kSettings, "Read",
                           g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, 5000, self.cancel.get(), on_read, &self);
}

void set_theme(Appearance& self, std::string_view theme) {
    self.mode = theme == "light"  ? Appearance::Mode::Light
                : theme == "dark" ? Appearance::Mode::Dark
                                  : Appearance::Mode::System;
    apply(self);
}

bool is_dark(const Appearance& self) {
    switch (self.mode) {
        case Appearance::Mode::Light:
            return false;
        case Appearance::Mode::Dark:
            return true;
        case Appearance::Mode::System:
            break;
    }
    return self.system_dark;
}

const char* paper(const Appearance& self) {
    return is_dark(self) ? "#1e1a17" : "#faf6f0";
}

}  // namespace velnor::lib::desktop
