// The tray icon files as a panel's icon theme finds them: the symbolic icon is recoloured to the
// panel's foreground, so it shows on light and on dark panels.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "support/test_support.h"
#include "tray.h"

namespace fs = std::filesystem;
using corvane::test::TempDir;

namespace {

// The colour of every clearly opaque pixel of the icon drawn with `foreground`, or "" when the
// pixels disagree or none is opaque.
std::string drawn_colour(GtkIconTheme* theme, const char* foreground) {
    GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, corvane::shell::k_tray_icon_name, 32, GTK_ICON_LOOKUP_FORCE_SIZE);
    if (!info) return "not found";
    GdkRGBA colour;
    gdk_rgba_parse(&colour, foreground);
    gboolean symbolic = FALSE;
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gtk_icon_info_load_symbolic(info, &colour, nullptr, nullptr, nullptr, &symbolic, &error);
    g_object_unref(info);
    if (!pixbuf) {
        std::string text = error ? error->message : "no pixbuf";
        if (error) g_error_free(error);
        return text;
    }
    std::string found;
    const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
    const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); ++y) {
        for (int x = 0; x < gdk_pixbuf_get_width(pixbuf); ++x) {
            const guchar* p = pixels + y * stride + x * channels;
            if (channels < 4 || p[3] < 250) continue;
            char text[8];
            std::snprintf(text, sizeof text, "#%02x%02x%02x", p[0], p[1], p[2]);
            if (found.empty()) found = text;
            else if (found != text) found = "mixed";
        }
    }
    g_object_unref(pixbuf);
    return symbolic ? found : "not symbolic";
}

}  // namespace

TEST(TrayIcon, TheSymbolicIconTakesThePanelsForegroundColour) {
    TempDir dir;
    ASSERT_TRUE(corvane::shell::write_tray_icons(dir / "tray"));
    GtkIconTheme* theme = gtk_icon_theme_new();
    const std::string folder = (dir / "tray").string();
    const gchar* path[] = {folder.c_str()};
    gtk_icon_theme_set_search_path(theme, path, 1);
    EXPECT_EQ(drawn_colour(theme, "#ffffff"), "#ffffff");
    EXPECT_EQ(drawn_colour(theme, "#000000"), "#000000");
    g_object_unref(theme);
}

TEST(TrayIcon, HostsThatReadTheHicolorLayoutFindTheSameIcons) {
    TempDir dir;
    ASSERT_TRUE(corvane::shell::write_tray_icons(dir / "tray"));
    // Only the themed copies: the flat ones are removed, and the system's hicolor index describes
    // the theme's folders.
    fs::remove(dir / "tray/corvane-tray-symbolic.svg");
    fs::remove(dir / "tray/corvane-tray.png");
    ASSERT_TRUE(fs::exists("/usr/share/icons/hicolor/index.theme"));
    GtkIconTheme* theme = gtk_icon_theme_new();
    const std::string folder = (dir / "tray").string();
    const gchar* path[] = {folder.c_str(), "/usr/share/icons"};
    gtk_icon_theme_set_search_path(theme, path, 2);
    gtk_icon_theme_set_custom_theme(theme, "hicolor");
    EXPECT_EQ(drawn_colour(theme, "#e0e0e0"), "#e0e0e0");
    EXPECT_EQ(corvane::test::read_file(dir / "tray/hicolor/64x64/apps/corvane-tray.png"), corvane::shell::tray_image());
    g_object_unref(theme);
}
