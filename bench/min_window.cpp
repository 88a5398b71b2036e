// The footprint benchmark's reference: a GTK window with one web view showing a 100-byte page,
// with the app's WebKit context and settings (or WebKit's defaults with --webkit-defaults).
// Prints "loaded <CLOCK_MONOTONIC ns>" when the page's load finishes, then stays open until killed.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "web_settings.h"

namespace {

constexpr const char* k_page =
    "<!doctype html><html><head><title>m</title></head><body><p>A minimal page.</p></body></html>";

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::printf("loaded %lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    bool defaults = argc > 1 && std::strcmp(argv[1], "--webkit-defaults") == 0;
    gtk_init(&argc, &argv);
    WebKitWebContext* context = defaults ? webkit_web_context_new() : corvane::shell::new_web_context();
    WebKitSettings* settings = defaults ? webkit_settings_new() : corvane::shell::new_web_settings();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(context);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_html(view, k_page, "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
