// GtkShell's global-shortcut service and tray: the core's shortcut and tray handlers run from
// here, on the main thread.
#include <gdk/gdkx.h>

#include <cstdlib>

#include "app/lifetime.h"
#include "gtk_shell.h"
#include "shortcuts/tray.h"

namespace corvane::shell {

Result<void> GtkShell::register_shortcut(const shortcuts::Hotkey& hotkey) {
    if (!m_shortcuts) {
        m_shortcuts = std::make_unique<GlobalShortcuts>([this](const shortcuts::Hotkey& pressed, guint32 time) {
            if (!m_app) return;
            // The press is the user's action: window managers that prevent focus stealing
            // compare the window's user time with it when it is shown again.
            if (GdkWindow* window = m_window ? gtk_widget_get_window(m_window) : nullptr)
                gdk_x11_window_set_user_time(window, time);
            m_user_time = time;
            handle_shortcut_event(*m_app, pressed, true);
            m_user_time = 0;
        });
    }
    return m_shortcuts->add(hotkey);
}

Result<void> GtkShell::unregister_shortcut(const shortcuts::Hotkey& hotkey) {
    if (!m_shortcuts) return Error("The shortcut is not registered");
    return m_shortcuts->remove(hotkey);
}

Result<void> GtkShell::build_tray(const std::string& id, const shortcuts::TrayMenu& menu) {
    auto dir = instance_dir(std::getenv("XDG_RUNTIME_DIR"));
    if (!dir) return dir.release_error();
    m_tray = TRY(Tray::create(id, *dir, menu, [this](const std::string& item) {
        if (m_app) handle_tray_menu_event(*m_app, item);
    }));
    return {};
}

bool GtkShell::has_tray(const std::string& id) { return m_tray && m_tray->id() == id; }

Result<void> GtkShell::set_tray_menu(const std::string& id, const shortcuts::TrayMenu& menu) {
    if (!has_tray(id)) return Error("Corvane tray icon is unavailable");
    return m_tray->set_menu(menu);
}

}  // namespace corvane::shell
