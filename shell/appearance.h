#pragma once
// The window follows the desktop's light or dark appearance: the colour scheme comes from the
// desktop settings portal (org.freedesktop.appearance color-scheme), or, where no portal answers,
// from GSettings (org.gnome.desktop.interface color-scheme). It becomes GTK's dark preference,
// which the web view hands to the page as prefers-color-scheme.
// Threads: everything here runs on the main thread.
#include <gio/gio.h>

#include <optional>
#include <string_view>

namespace corvane::shell {

// The portal's values: 0 no preference, 1 dark, 2 light; anything else reads as no preference.
enum class ColorScheme : guint32 { NoPreference = 0, Dark = 1, Light = 2 };

// The colour scheme in a portal reply: ReadOne answers (v), the older Read answers (v) holding
// one more variant. Nothing when the reply carries no number.
std::optional<ColorScheme> scheme_from_reply(GVariant* reply);
// The colour scheme of a SettingChanged value (a variant holding the number).
std::optional<ColorScheme> scheme_from_value(GVariant* value);
// GSettings' enumeration: "prefer-dark", "prefer-light", "default".
ColorScheme scheme_from_gsettings(std::string_view nick);
// Whether GTK should prefer its dark variant: no preference keeps GTK's own value from start-up.
bool prefers_dark(ColorScheme scheme, bool gtk_default);

class Appearance {
public:
    // Reads GTK's own preference now and starts following the desktop; never waits for an answer.
    static void start();

private:
    Appearance();
    void apply(ColorScheme scheme);
    void read_portal(const char* method);
    void follow_gsettings();
    static void on_bus(GObject*, GAsyncResult* result, gpointer self);
    static void on_read(GObject* bus, GAsyncResult* result, gpointer self);
    static void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                   GVariant* parameters, gpointer self);
    static void on_gsettings_changed(GSettings* settings, gchar* key, gpointer self);

    bool m_gtk_default = false;
    // A change signal already told the current value; a read answering later is older.
    bool m_changed = false;
    bool m_reading_legacy = false;
    GDBusConnection* m_bus = nullptr;
    GSettings* m_gsettings = nullptr;
};

}  // namespace corvane::shell
