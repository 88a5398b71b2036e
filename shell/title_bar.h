#pragma once
// The window's own title bar, used where no tray icon is shown: a header bar whose menu button
// offers the tray menu's items, so Settings and Quit stay reachable from the window.
// Threads: main thread only.
#include <gtk/gtk.h>

#include <string>

#include "lib/json.h"
#include "shortcuts/tray_menu.h"
#include "tray.h"

namespace corvane::shell {

// The tray's items for the window's menu: all but "show" (the window is open), with no
// separator at either end or two in a row.
shortcuts::TrayMenu title_bar_items(const shortcuts::TrayMenu& tray);

class TitleBar {
public:
    // Sets a header bar titled `title` as the window's title bar (with the desktop's window
    // buttons), with its menu button. GTK chooses a window's decorations when it realizes it: the
    // window must not be realized, now nor when the title bar ends.
    TitleBar(GtkWindow* window, const std::string& title, MenuChooseHandler on_choose);
    // Takes the header bar off the window, which then asks the desktop for its decorations.
    ~TitleBar();
    TitleBar(const TitleBar&) = delete;
    TitleBar& operator=(const TitleBar&) = delete;

    // The tray menu as it is now; the window's menu shows title_bar_items() of it.
    void set_menu(const shortcuts::TrayMenu& tray);

#ifdef CORVANE_TEST_HOOKS
    // Test hooks (test_hooks.cpp): {"menuButton": shown, "button": {"x", "y", "width", "height"}
    // in the window's coordinates, "menu": [{"id", "label"} | {"separator": true}], "menuOpen":
    // shown}, and choosing an item.
    Json describe() const;
    bool activate(const std::string& item_id);
#endif

private:
    MenuChooseHandler m_on_choose;
    GtkWidget* m_window;
    GtkWidget* m_header;
    GtkWidget* m_button;
    GtkWidget* m_menu = nullptr;
};

}  // namespace corvane::shell
