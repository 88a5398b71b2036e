/*
 * Puts an icon with a menu into the desktop's tray and passes chosen items on by id.
 * Tray::create() first writes the icon files, because the indicator loads them by name from that
 * directory, then sets title, icon and menu, and shows the indicator last. Menus come from
 * build_gtk_menu(), whose items point back at the handler stored in the Tray, so that object must
 * stay at one address while its menu lives.
 */
#include "tray.h"

#include <libayatana-appindicator/app-indicator.h>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "app_config.h"

namespace corvane::shell {

namespace {

constexpr const char* k_fallback_icon_name = "corvane-tray";

// Creates one level, so the parent must exist. EEXIST counts as success, which lets a later start
// reuse the directory.
Result<void> make_private_dir(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return Error("Cannot create the tray icon directory " + dir.string() + ": " + std::strerror(errno));
    return {};
}

Result<void> write_icon(const std::filesystem::path& file, std::string_view bytes) {
    GError* raw_error = nullptr;
    // GLib writes a temporary file and renames it over the target, so a reader does not meet a
    // half-written icon. The explicit size matters for the PNG, which contains NUL bytes.
    if (!g_file_set_contents(file.c_str(), bytes.data(), static_cast<gssize>(bytes.size()), &raw_error)) {
        std::string text = raw_error ? raw_error->message : "unknown error";
        if (raw_error) g_error_free(raw_error);
        return Error("Cannot write the tray icon: " + text);
    }
    return {};
}

}  // namespace

Result<void> write_tray_icons(const std::filesystem::path& dir) {
    std::string svg = std::string(k_tray_icon_name) + ".svg";
    std::string png = std::string(k_fallback_icon_name) + ".png";
    TRY(make_private_dir(dir));
    TRY(write_icon(dir / svg, tray_symbolic_image()));
    TRY(write_icon(dir / png, tray_image()));
    // Parents come before their children, as make_private_dir() does not create missing ones.
    for (const char* sub : {"hicolor", "hicolor/scalable", "hicolor/scalable/apps", "hicolor/64x64", "hicolor/64x64/apps"})
        TRY(make_private_dir(dir / sub));
    TRY(write_icon(dir / "hicolor/scalable/apps" / svg, tray_symbolic_image()));
    TRY(write_icon(dir / "hicolor/64x64/apps" / png, tray_image()));
    return {};
}

Result<std::unique_ptr<Tray>> Tray::create(const std::string& id, const std::filesystem::path& icon_dir,
                                           const shortcuts::TrayMenu& menu, ChooseHandler on_choose) {
    std::filesystem::path dir = icon_dir / "tray";
    TRY(write_tray_icons(dir));

    // The constructor is private, out of make_unique's reach. From here an early return destroys
    // the Tray, whose destructor accepts a null indicator.
    std::unique_ptr<Tray> tray(new Tray(id, std::move(on_choose)));
    // The indicator's own id names the application to the desktop; the shell finds it by `id`.
    std::string product(config::k_product_name);
    tray->m_indicator =
        app_indicator_new_with_path("corvane", k_tray_icon_name, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
    if (!tray->m_indicator) return Error("Cannot create the tray icon");
    app_indicator_set_title(tray->m_indicator, product.c_str());
    app_indicator_set_icon_full(tray->m_indicator, k_tray_icon_name, product.c_str());
    TRY(tray->set_menu(menu));
    app_indicator_set_status(tray->m_indicator, APP_INDICATOR_STATUS_ACTIVE);
    return tray;
}

Tray::~Tray() {
    if (m_indicator) g_object_unref(m_indicator);
}

GtkWidget* build_gtk_menu(const shortcuts::TrayMenu& menu, const MenuChooseHandler* on_choose) {
    GtkWidget* widget = gtk_menu_new();
    for (const auto& entry : menu) {
        GtkWidget* item;
        if (entry.separator()) {
            item = gtk_separator_menu_item_new();
        } else {
            item = gtk_menu_item_new_with_label(entry.label.c_str());
            // The item owns a copy of the id, freed with it, so the menu does not depend on `menu`
            // after the call.
            g_object_set_data_full(G_OBJECT(item), k_menu_item_key, g_strdup(entry.id.c_str()), g_free);
            g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* chosen, gpointer handler) {
                                 const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(chosen), k_menu_item_key));
                                 // The id becomes a temporary std::string for the call, so it
                                 // stays valid even if the handler replaces the menu.
                                 if (id) (*static_cast<const MenuChooseHandler*>(handler))(id);
                             }),
                             const_cast<MenuChooseHandler*>(on_choose));
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(widget), item);
        gtk_widget_show(item);
    }
    return widget;
}

Result<void> Tray::set_menu(const shortcuts::TrayMenu& menu) {
    // The indicator takes its own reference; the earlier menu goes with it.
    app_indicator_set_menu(m_indicator, GTK_MENU(build_gtk_menu(menu, &m_on_choose)));
    return {};
}

}  // namespace corvane::shell
