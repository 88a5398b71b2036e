// GtkShell's global-shortcut service, its tray and the window's title bar menu that stands in
// for the tray where the desktop shows none: the core's shortcut and tray handlers run from here,
// on the main thread.
#include <gdk/gdkx.h>

#include <algorithm>
#include <cstdlib>

#include "app/lifetime.h"
#include "gtk_shell.h"
#include "notification.h"
#include "shortcuts/tray.h"
#include "still_running.h"

namespace corvane::shell {

namespace {

// How long start-up waits for the desktop to say whether it shows tray icons.
constexpr std::chrono::milliseconds k_tray_host_wait{1000};

}  // namespace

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
    m_tray = TRY(Tray::create(id, *dir, menu, [this](const std::string& item) { choose_menu_item(item); }));
    m_tray_menu = menu;
    if (m_title_bar) m_title_bar->set_menu(menu);
    return {};
}

bool GtkShell::has_tray(const std::string& id) { return m_tray && m_tray->id() == id; }

Result<void> GtkShell::set_tray_menu(const std::string& id, const shortcuts::TrayMenu& menu) {
    if (!has_tray(id)) return Error("Corvane tray icon is unavailable");
    TRY(m_tray->set_menu(menu));
    m_tray_menu = menu;
    if (m_title_bar) m_title_bar->set_menu(menu);
    return {};
}

void GtkShell::choose_menu_item(const std::string& item_id) {
    if (m_app) handle_tray_menu_event(*m_app, item_id);
}

void GtkShell::follow_tray_host() {
    m_tray_host = std::make_unique<TrayHostWatch>(k_tray_host_wait, [this](bool present) { on_tray_host_changed(present); });
    // Chosen before the window is first shown: a desktop that shows tray icons keeps its own
    // window decorations.
    if (!m_tray_host->present()) install_title_bar();
}

void GtkShell::install_title_bar() {
    if (m_title_bar || !m_window) return;
    redecorate([this] {
        m_title_bar = std::make_unique<TitleBar>(GTK_WINDOW(m_window), gtk_window_get_title(GTK_WINDOW(m_window)),
                                                 [this](const std::string& item) { choose_menu_item(item); });
        m_title_bar->set_menu(m_tray_menu);
    });
}

void GtkShell::remove_title_bar() {
    if (!m_title_bar) return;
    redecorate([this] { m_title_bar.reset(); });
}

int GtkShell::drawn_margin() const {
    GdkWindow* gdk = gtk_widget_get_window(m_window);
    if (!m_title_bar || !gdk || gdk_screen_is_composited(gtk_widget_get_screen(m_window))) return 0;
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(m_window), &width, &height);
    return std::max(0, (gdk_window_get_width(gdk) - width) / 2);
}

void GtkShell::redecorate(const std::function<void()>& change) {
    GtkWindow* window = GTK_WINDOW(m_window);
    const bool shown = gtk_widget_get_visible(m_window);
    const bool active = shown && gtk_window_is_active(window);
    int x = 0, y = 0, width = 0, height = 0;
    GdkWindowState state{};
    if (shown) {
        // The visible top-left corner and the size without decorations, which is the page's:
        // both survive the change of who draws the title bar.
        gtk_window_get_position(window, &x, &y);
        const int margin = drawn_margin();
        x -= margin;
        y -= margin;
        gtk_window_get_size(window, &width, &height);
        if (GdkWindow* gdk = gtk_widget_get_window(m_window)) state = gdk_window_get_state(gdk);
        gtk_widget_hide(m_window);
    }
    // The web view keeps its web process and page across the unrealize; only its drawing
    // surface is made again.
    if (gtk_widget_get_realized(m_window)) gtk_widget_unrealize(m_window);
    change();
    if (!shown) return;
    gtk_window_resize(window, width, height);
    // Realized with its new decorations, the window knows its own frame's margin.
    gtk_widget_realize(m_window);
    const int margin = drawn_margin();
    gtk_window_move(window, x + margin, y + margin);
    if (state & GDK_WINDOW_STATE_MAXIMIZED) gtk_window_maximize(window);
    if (state & GDK_WINDOW_STATE_ICONIFIED) gtk_window_iconify(window);
    gtk_widget_show(m_window);
    // The user's typing goes on where it was: a window that had the focus takes it back.
    if (active) gtk_window_present(window);
}

void GtkShell::on_tray_host_changed(bool present) {
    // The window's menu stays while the tray icon is not there to take over (it failed to build).
    if (present && m_tray)
        remove_title_bar();
    else if (!present)
        install_title_bar();
}

bool GtkShell::tray_shown() const { return m_tray && m_tray_host && m_tray_host->present(); }

void GtkShell::after_close_hid_window() {
    // Once per run: each start may meet another desktop, and once is enough to learn the way back.
    if (tray_shown()) return;
    // The window comes back with the menu the notice speaks of.
    install_title_bar();
    if (m_told_still_running) return;
    m_told_still_running = true;
    std::optional<std::string> preference = m_app ? language_preference(*m_app) : std::nullopt;
    std::string quit_label = shortcuts::TrayLabels{}.quit;
    for (const auto& item : m_tray_menu)
        if (item.id == "quit") quit_label = item.label;
    StillRunningNotice notice = still_running_notice(app_language(preference, m_options.languages), quit_label);
    show_notification(notice.summary, notice.body, /*wait=*/false);
}

}  // namespace corvane::shell
