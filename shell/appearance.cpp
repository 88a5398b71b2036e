/*
 * Keeps GTK's dark-theme setting in step with the desktop's colour scheme. Appearance::start
 * connects to the session bus, subscribes to the settings portal's change signal and then asks for
 * the current value, first with ReadOne and then with Read. Without a bus or a usable portal,
 * follow_gsettings watches the desktop's GSettings key instead. Whichever source answers, the
 * value ends in apply. Once a portal signal has arrived, m_changed makes it outrank late read
 * replies and GSettings.
 */
#include "appearance.h"

#include <gtk/gtk.h>

namespace corvane::shell {

namespace {

constexpr const char* k_portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* k_portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* k_settings_interface = "org.freedesktop.portal.Settings";
constexpr const char* k_namespace = "org.freedesktop.appearance";
constexpr const char* k_key = "color-scheme";
constexpr const char* k_gsettings_schema = "org.gnome.desktop.interface";

// Variants may nest (Read wraps the value once more); the number sits at the bottom.
std::optional<ColorScheme> scheme_of(GVariant* value) {
    if (!value) return std::nullopt;
    // Holds a reference of its own, so the loop can release each layer in the same way without
    // touching the caller's.
    GVariant* inner = g_variant_ref(value);
    while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
        GVariant* next = g_variant_get_variant(inner);
        g_variant_unref(inner);
        inner = next;
    }
    // Stays unset for any type other than uint32 or a non-negative int32, which callers see as
    // nullopt rather than as "no preference".
    std::optional<guint32> number;
    if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) number = g_variant_get_uint32(inner);
    else if (g_variant_is_of_type(inner, G_VARIANT_TYPE_INT32) && g_variant_get_int32(inner) >= 0)
        number = static_cast<guint32>(g_variant_get_int32(inner));
    g_variant_unref(inner);
    if (!number) return std::nullopt;
    if (*number == 1) return ColorScheme::Dark;
    if (*number == 2) return ColorScheme::Light;
    // 0 and numbers not known here both mean no preference.
    return ColorScheme::NoPreference;
}

// True only when nobody owns or can start the portal's name, in which case trying another method
// is pointless. Other errors, such as an unknown method, leave Read worth a try.
bool portal_absent(const GError* error) {
    return error && error->domain == G_DBUS_ERROR &&
           (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER);
}

}  // namespace

std::optional<ColorScheme> scheme_from_reply(GVariant* reply) {
    // Checked first because g_variant_get_child_value needs a container with a child at that
    // index.
    if (!reply || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(v)"))) return std::nullopt;
    GVariant* value = g_variant_get_child_value(reply, 0);
    auto scheme = scheme_of(value);
    g_variant_unref(value);
    return scheme;
}

std::optional<ColorScheme> scheme_from_value(GVariant* value) { return scheme_of(value); }

// Any other nick, including "default" and the empty string, means no preference.
ColorScheme scheme_from_gsettings(std::string_view nick) {
    if (nick == "prefer-dark") return ColorScheme::Dark;
    if (nick == "prefer-light") return ColorScheme::Light;
    return ColorScheme::NoPreference;
}

// gtk_default decides only when the desktop has no preference: Light gives false even if it is
// true.
bool prefers_dark(ColorScheme scheme, bool gtk_default) {
    switch (scheme) {
        case ColorScheme::Dark: return true;
        case ColorScheme::Light: return false;
        case ColorScheme::NoPreference: break;
    }
    return gtk_default;
}

Appearance::Appearance() {
    gboolean dark = FALSE;
    if (GtkSettings* settings = gtk_settings_get_default())
        g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    // Remembered before apply first changes the setting. Read later, it could be our own value,
    // and "no preference" could no longer restore the original one.
    m_gtk_default = dark;
}

void Appearance::start() {
    // Lives as long as the process, like the window it serves.
    auto* appearance = new Appearance();
    // Returns at once; the rest happens in callbacks on the main loop, which get the object as
    // their data pointer.
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, &Appearance::on_bus, appearance);
}

void Appearance::apply(ColorScheme scheme) {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return;
    gboolean current = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
    gboolean wanted = prefers_dark(scheme, m_gtk_default) ? TRUE : FALSE;
    // Setting a property notifies its listeners even when the value is the same, so an unchanged
    // value is not written.
    if (current != wanted) g_object_set(settings, "gtk-application-prefer-dark-theme", wanted, nullptr);
}

void Appearance::on_bus(GObject*, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Appearance*>(data);
    GError* error = nullptr;
    self->m_bus = g_bus_get_finish(result, &error);
    if (!self->m_bus) {
        g_clear_error(&error);
        self->follow_gsettings();
        return;
    }
    // Subscribed before the first read, so a change between the read and its reply is not missed.
    // The namespace filters on the signal's first argument; the key is checked in
    // on_setting_changed.
    g_dbus_connection_signal_subscribe(self->m_bus, k_portal_name, k_settings_interface, "SettingChanged",
                                       k_portal_path, k_namespace, G_DBUS_SIGNAL_FLAGS_NONE,
                                       &Appearance::on_setting_changed, self, nullptr);
    self->read_portal("ReadOne");
}

void Appearance::read_portal(const char* method) {
    // Tells on_read which method failed, so that Read is tried once and a second failure does not
    // start another round.
    m_reading_legacy = std::string_view(method) == "Read";
    // The portal may have to be started first; the window does not wait for it.
    g_dbus_connection_call(m_bus, k_portal_name, k_portal_path, k_settings_interface, method,
                           g_variant_new("(ss)", k_namespace, k_key), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
                           -1, nullptr, &Appearance::on_read, this);
}

// A failed ReadOne leads to Read unless the portal is absent. When that is no help either,
// GSettings takes over, provided no change signal has come in meanwhile.
void Appearance::on_read(GObject* bus, GAsyncResult* result, gpointer data) {
    auto* self = static_cast<Appearance*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (!reply) {
        bool absent = portal_absent(error);
        g_clear_error(&error);
        // Older portals (Debian 12's) have Read only.
        if (!absent && !self->m_reading_legacy) {
            self->read_portal("Read");
            return;
        }
        if (!self->m_changed) self->follow_gsettings();
        return;
    }
    auto scheme = scheme_from_reply(reply);
    g_variant_unref(reply);
    // A signal has already delivered a value, and this reply may be older.
    if (self->m_changed) return;
    // A reply of an unexpected shape is treated as no preference, which restores GTK's own
    // default.
    self->apply(scheme.value_or(ColorScheme::NoPreference));
}

void Appearance::on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                    GVariant* parameters, gpointer data) {
    auto* self = static_cast<Appearance*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
    const gchar* name_space = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // The & in the format borrows both strings from parameters, so only value has to be released,
    // and the strings must not outlive the signal.
    g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
    bool ours = std::string_view(name_space) == k_namespace && std::string_view(key) == k_key;
    auto scheme = ours ? scheme_from_value(value) : std::nullopt;
    g_variant_unref(value);
    if (!ours) return;
    // Set before applying and not reset here; from now on on_read and on_gsettings_changed leave
    // the theme alone.
    self->m_changed = true;
    self->apply(scheme.value_or(ColorScheme::NoPreference));
}

void Appearance::follow_gsettings() {
    // Already following, so a second call does not connect the handler twice.
    if (m_gsettings) return;
    // g_settings_new aborts the process on a missing schema, so look the schema and key up first.
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, k_gsettings_schema, TRUE);
    if (!schema) return;
    bool has_key = g_settings_schema_has_key(schema, k_key);
    if (has_key) m_gsettings = g_settings_new_full(schema, nullptr, nullptr);
    g_settings_schema_unref(schema);
    // Without the schema or the key there is nothing to follow, and the theme stays as it is.
    if (!m_gsettings) return;
    g_signal_connect(m_gsettings, "changed::color-scheme", G_CALLBACK(&Appearance::on_gsettings_changed), this);
    // The signal reports only later changes, so the current value is applied by a direct call. It
    // comes after the connect because GSettings promises change signals only for a key that was
    // read while a handler was connected.
    on_gsettings_changed(m_gsettings, const_cast<gchar*>(k_key), this);
}

void Appearance::on_gsettings_changed(GSettings* settings, gchar*, gpointer data) {
    auto* self = static_cast<Appearance*>(data);
    // A portal that answers after all takes over.
    if (self->m_changed) return;
    // The string is a copy that belongs to us and is freed after use.
    gchar* nick = g_settings_get_string(settings, k_key);
    self->apply(scheme_from_gsettings(nick ? nick : ""));
    g_free(nick);
}

}  // namespace corvane::shell
