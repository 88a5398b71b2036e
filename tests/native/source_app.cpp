// The source application of the native tests: one window with a text field, driven by JSON lines
// on standard input, answering JSON lines on standard output.
//   {"cmd":"get"}                      -> {"text":..., "start":s, "end":e}
//   {"cmd":"select","start":s,"end":e} -> {"ok":true}   (character offsets; also takes PRIMARY)
//   {"cmd":"copy"}                     -> {"ok":true}   (the selection to CLIPBOARD)
//   {"cmd":"own","targets":{T: body}}  -> {"ok":bool}   (CLIPBOARD with exactly these targets)
// Options: --title T, --text T, --select S:E, --read-only, --app-id ID,
//          --fault refuse|append|truncate (for inserts that contain the marker U+2691).
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace {

// Three bytes in UTF-8; on_insert_text looks for them as a plain byte string inside the inserted
// text.
const char* const k_marker = "\xE2\x9A\x91";

struct App {
    std::string title = "Source";
    std::string text;
    // -1 means no --select was given, and build_window then leaves the selection alone.
    int sel_start = -1, sel_end = -1;
    bool read_only = false;
    std::string app_id;
    std::string fault;
    GtkWidget* entry = nullptr;
    // Clipboard bodies by target name. The map's sorted order is what ties a target to its number
    // in "own" and on_get, so both must walk this same map.
    std::map<std::string, std::string> owned;
};
App g;
// Stays null unless --app-id is given; quit() uses it to tell which main loop is running.
GApplication* g_app = nullptr;

void quit() {
    if (g_app) g_application_quit(g_app);
    else gtk_main_quit();
}

void say(const nlohmann::json& line) {
    // Dumping without indentation escapes line breaks inside strings, so an answer is always one
    // line. The replace handler turns invalid UTF-8 into U+FFFD where the default would throw.
    std::string out = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    fwrite(out.data(), 1, out.size(), stdout);
    // Standard output is fully buffered when it is a pipe, so without the flush the reader would
    // wait for an answer still held here.
    fflush(stdout);
}

// Runs before the entry's own insert handler, which is why stopping the emission keeps the text
// out. Inserts without the marker, or with no --fault, pass through untouched.
void on_insert_text(GtkEditable* editable, gchar* text, gint length, gint* position, gpointer) {
    std::string inserted(text, length < 0 ? std::strlen(text) : static_cast<size_t>(length));
    if (g.fault.empty() || inserted.find(k_marker) == std::string::npos) return;
    g_signal_stop_emission_by_name(editable, "insert-text");
    if (g.fault == "refuse") return;
    std::string changed;
    if (g.fault == "append") {
        changed = inserted + "!";
    } else {  // truncate: only the first two characters arrive
        // Counts characters, not bytes: the marker followed by "ab" becomes the marker and "a",
        // four bytes in all. The minimum keeps the pointer inside a text shorter than two
        // characters.
        const char* end = g_utf8_offset_to_pointer(inserted.c_str(), std::min<glong>(2, g_utf8_strlen(inserted.c_str(), -1)));
        changed.assign(inserted.c_str(), end);
    }
    // The changed text can still contain the marker, so with the handler active this insert would
    // be altered again, without end for "append".
    g_signal_handlers_block_by_func(editable, reinterpret_cast<gpointer>(on_insert_text), nullptr);
    gtk_editable_insert_text(editable, changed.c_str(), static_cast<gint>(changed.size()), position);
    g_signal_handlers_unblock_by_func(editable, reinterpret_cast<gpointer>(on_insert_text), nullptr);
}

// `info` is the number that "own" gave the target, which equals its position in g.owned. With
// "UTF8_STRING" and "text/html" owned, upper case sorts first, so 1 selects the body of
// "text/html".
void on_get(GtkClipboard*, GtkSelectionData* data, guint info, gpointer) {
    auto it = g.owned.begin();
    std::advance(it, info);
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8,
                           reinterpret_cast<const guchar*>(it->second.data()), static_cast<gint>(it->second.size()));
}

// Losing the clipboard keeps the bodies in g.owned; the next "own" clears them.
void on_clear(GtkClipboard*, gpointer) {}

// Answers one request. Exceptions from wrongly typed JSON are left to on_stdin, which turns them
// into an error line.
nlohmann::json handle(const nlohmann::json& request) {
    std::string cmd = request.value("cmd", "");
    GtkEditable* editable = GTK_EDITABLE(g.entry);
    if (cmd == "get") {
        gint start = 0, end = 0;
        // With nothing selected, both offsets are the cursor's position.
        gtk_editable_get_selection_bounds(editable, &start, &end);
        return {{"text", gtk_entry_get_text(GTK_ENTRY(g.entry))}, {"start", start}, {"end", end}};
    }
    if (cmd == "select") {
        // Focus comes first because focusing an editable entry selects its whole text by default,
        // which would overwrite the requested range.
        gtk_widget_grab_focus(g.entry);
        gtk_editable_select_region(editable, request.value("start", 0), request.value("end", 0));
        return {{"ok", true}};
    }
    if (cmd == "copy") {
        gtk_editable_copy_clipboard(editable);
        // Sends the ownership request to the X server before the answer is written. The answer is
        // ok even when nothing was selected and the clipboard did not change.
        gdk_display_flush(gdk_display_get_default());
        return {{"ok", true}};
    }
    if (cmd == "own") {
        g.owned.clear();
        for (auto& [target, body] : request["targets"].items()) g.owned[target] = body.get<std::string>();
        // Built only once g.owned is complete, since the entries point at its keys and number them
        // in its order.
        std::vector<GtkTargetEntry> entries;
        guint info = 0;
        for (auto& [target, body] : g.owned)
            entries.push_back(GtkTargetEntry{const_cast<gchar*>(target.c_str()), 0, info++});
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        bool ok = gtk_clipboard_set_with_data(clipboard, entries.data(), static_cast<guint>(entries.size()), on_get,
                                              on_clear, nullptr);
        // Waits until the X server has processed the request, so whoever reads the answer can
        // already see the new owner.
        gdk_display_sync(gdk_display_get_default());
        return {{"ok", ok}};
    }
    return {{"error", "unknown command"}};
}

gboolean on_stdin(GIOChannel* channel, GIOCondition condition, gpointer) {
    gchar* line = nullptr;
    gsize length = 0;
    GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    // The end of standard input is what ends the program, so it does not outlive the process that
    // drives it.
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
        quit();
        return G_SOURCE_REMOVE;
    }
    if (line) {
        // A line that is not valid JSON, even a blank one, gets an error answer and the program
        // goes on reading.
        try {
            say(handle(nlohmann::json::parse(line)));
        } catch (const std::exception& e) {
            say({{"error", e.what()}});
        }
        g_free(line);
    }
    return G_SOURCE_CONTINUE;
}

// Tells the driver that the window is on screen. FALSE lets other handlers of the event run.
gboolean on_map(GtkWidget*, GdkEvent*, gpointer) {
    say({{"ready", true}});
    return FALSE;
}

void build_window(GtkWidget* window) {
    gtk_window_set_title(GTK_WINDOW(window), g.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 80);
    g.entry = gtk_entry_new();
    // Set before on_insert_text is connected, so a starting text that contains the marker arrives
    // whole even with --fault.
    gtk_entry_set_text(GTK_ENTRY(g.entry), g.text.c_str());
    gtk_editable_set_editable(GTK_EDITABLE(g.entry), !g.read_only);
    g_signal_connect(g.entry, "insert-text", G_CALLBACK(on_insert_text), nullptr);
    gtk_container_add(GTK_CONTAINER(window), g.entry);
    g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(g.entry);
    // Must follow the focus call, which may select everything. An end of -1 reaches to the end of
    // the text, so "--select 2" selects from the third character on.
    if (g.sel_start >= 0) gtk_editable_select_region(GTK_EDITABLE(g.entry), g.sel_start, g.sel_end);
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_stdin, nullptr);
}

void on_activate(GtkApplication* app, gpointer) {
    build_window(gtk_application_window_new(app));
    // Keeps the application running without a window, as gtk_main does in the other mode.
    g_application_hold(G_APPLICATION(app));
}

}  // namespace

int main(int argc, char** argv) {
    // Set before GTK starts, because GTK derives the window's class from the program name.
    g_set_prgname("corvane-source");
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Takes the following argument and moves past it; an option at the very end gets an empty
        // value.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--title") g.title = next();
        else if (arg == "--text") g.text = next();
        else if (arg == "--select") std::sscanf(next().c_str(), "%d:%d", &g.sel_start, &g.sel_end);
        else if (arg == "--read-only") g.read_only = true;
        else if (arg == "--app-id") g.app_id = next();
        else if (arg == "--fault") g.fault = next();
    }
    if (!g.app_id.empty()) {
        // Non-unique, so a second process with the same ID opens its own window and does not hand
        // its activation to the first.
        GtkApplication* app = gtk_application_new(g.app_id.c_str(), G_APPLICATION_NON_UNIQUE);
        g_app = G_APPLICATION(app);
        g_signal_connect(app, "activate", G_CALLBACK(on_activate), nullptr);
        // Only the program name is passed on, because GApplication would reject the options parsed
        // above as unknown.
        char* args[] = {argv[0], nullptr};
        int status = g_application_run(G_APPLICATION(app), 1, args);
        g_object_unref(app);
        return status;
    }
    gtk_init(nullptr, nullptr);
    build_window(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_main();
    return 0;
}
