#pragma once
// The tray icon on Linux: an application indicator (StatusNotifierItem over D-Bus, or an XEmbed
// icon where the desktop only has a system tray) with a GTK menu. The monochrome icons are written
// into the private runtime directory, since the indicator takes icon names and files only.
// Main thread only.
#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/json.h"
#include "lib/result.h"
#include "shortcuts/tray_menu.h"

typedef struct _AppIndicator AppIndicator;

namespace corvane::shell {

// The icons, compiled in: a 64 x 64 RGBA PNG, black on transparent (the fallback), and the same
// mark as a symbolic SVG, which panels recolour for light and dark backgrounds.
std::string_view tray_image();
std::string_view tray_symbolic_image();

// The icon name the indicator shows; its files lie in the icon theme path that
// write_tray_icons() fills.
inline constexpr const char* k_tray_icon_name = "corvane-tray-symbolic";

// Writes the icons into `dir` both as plain files and in a hicolor layout
// (hicolor/scalable/apps, hicolor/64x64/apps), so hosts that search the path either way find them.
Result<void> write_tray_icons(const std::filesystem::path& dir);

// The tray's items as a GTK menu, shared by the tray icon and the window's title bar menu.
// Choosing an item calls `*on_choose` with its id; the handler must outlive the menu. Each item
// keeps its id as the data `k_menu_item_key`.
using MenuChooseHandler = std::function<void(const std::string& item_id)>;
inline constexpr const char* k_menu_item_key = "corvane-tray-item";
GtkWidget* build_gtk_menu(const shortcuts::TrayMenu& menu, const MenuChooseHandler* on_choose);
#ifdef CORVANE_TEST_HOOKS
// Test hooks (test_hooks.cpp). The menu as the desktop would read it:
// [{"id", "label"} | {"separator": true}].
Json describe_gtk_menu(GtkMenu* menu);
// Activates the item with the id, as a click would; false when there is none.
bool activate_gtk_menu_item(GtkMenu* menu, const std::string& item_id);
#endif

class Tray {
public:
    using ChooseHandler = MenuChooseHandler;

    // `icon_dir` is a private directory of this user; the icon file is written there.
    static Result<std::unique_ptr<Tray>> create(const std::string& id, const std::filesystem::path& icon_dir,
                                                const shortcuts::TrayMenu& menu, ChooseHandler on_choose);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    const std::string& id() const { return m_id; }
    Result<void> set_menu(const shortcuts::TrayMenu& menu);

#ifdef CORVANE_TEST_HOOKS
    // Test hooks (test_hooks.cpp). The indicator and its menu as the desktop would read them:
    // {"icon", "iconThemePath", "title", "status", "menu": [{"id", "label"} | {"separator": true}]}.
    Json describe() const;
    // Activates the menu item with the id, as a click would; false when there is none.
    bool activate(const std::string& item_id);
#endif

private:
    Tray(std::string id, ChooseHandler on_choose) : m_id(std::move(id)), m_on_choose(std::move(on_choose)) {}
    std::string m_id;
    ChooseHandler m_on_choose;
    AppIndicator* m_indicator = nullptr;
};

}  // namespace corvane::shell
