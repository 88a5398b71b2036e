#include "title_bar.h"

namespace corvane::shell {

shortcuts::TrayMenu title_bar_items(const shortcuts::TrayMenu& tray) {
    shortcuts::TrayMenu items;
    for (const auto& item : tray) {
        if (item.id == "show") continue;
        if (item.separator() && (items.empty() || items.back().separator())) continue;
        items.push_back(item);
    }
    if (!items.empty() && items.back().separator()) items.pop_back();
    return items;
}

TitleBar::TitleBar(GtkWindow* window, const std::string& title, MenuChooseHandler on_choose)
    : m_on_choose(std::move(on_choose)), m_window(GTK_WIDGET(window)) {
    m_header = gtk_header_bar_new();
    gtk_header_bar_set_title(GTK_HEADER_BAR(m_header), title.c_str());
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(m_header), TRUE);

    m_button = gtk_menu_button_new();
    gtk_widget_set_can_focus(m_button, FALSE);
    // The themed menu icon where the desktop has one; a plain mark otherwise.
    constexpr const char* k_icon = "open-menu-symbolic";
    GtkWidget* face = gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), k_icon)
                          ? gtk_image_new_from_icon_name(k_icon, GTK_ICON_SIZE_BUTTON)
                          : gtk_label_new("\u2630");
    gtk_container_add(GTK_CONTAINER(m_button), face);
    gtk_header_bar_pack_end(GTK_HEADER_BAR(m_header), m_button);
    set_menu({});

    gtk_widget_show_all(m_header);
    gtk_window_set_titlebar(window, m_header);
}

void TitleBar::set_menu(const shortcuts::TrayMenu& tray) {
    // The button owns its popup: setting a new one detaches and destroys the previous menu.
    m_menu = build_gtk_menu(title_bar_items(tray), &m_on_choose);
    gtk_menu_button_set_popup(GTK_MENU_BUTTON(m_button), m_menu);
}

TitleBar::~TitleBar() {
    // The window drops its reference to the header bar, which takes the button and its menu along.
    if (gtk_window_get_titlebar(GTK_WINDOW(m_window)) == m_header) gtk_window_set_titlebar(GTK_WINDOW(m_window), nullptr);
}

}  // namespace corvane::shell
