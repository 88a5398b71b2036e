/*
 * Puts text and file lists on the clipboard through GTK and reads the clipboard back as JSON, with
 * an X connection opened beside GDK's to count changes and read what other clients own. Claims go
 * out on GDK's connection, while counts come from the reader's, so the two have to be brought in
 * step before a count means anything. What is offered lives in a heap record that GTK's callbacks
 * serve and finally free. The reader and its flags are unguarded globals, so calls belong on the
 * GTK main thread.
 */
#include "module.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "corvane_native.h"
#include "lib/utf8.h"
#include "selection_text.h"

namespace corvane::native_x11 {

namespace {

std::unique_ptr<XReader> g_reader;
// Remembers a failed open too: after one failure reader() keeps returning null instead of trying
// again on each call.
bool g_reader_tried = false;
guint g_watch = 0;

GdkDisplay* gtk_x11_display() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
    return display;
}

// Returning G_SOURCE_CONTINUE keeps the watch installed; G_SOURCE_REMOVE would end it after the
// first event.
gboolean on_connection_readable(GIOChannel*, GIOCondition, gpointer) {
    if (g_reader) g_reader->drain();
    return G_SOURCE_CONTINUE;
}

// GDK also knows other clients' windows (wrapped as foreign ones, and a vanished client's window
// id can come back for a new client); only a window of one of our widgets is ours.
bool owned_by_widget_of_ours(GdkDisplay* display, Window owner) {
    GdkWindow* window = gdk_x11_window_lookup_for_display(display, owner);
    if (!window || gdk_window_get_window_type(window) == GDK_WINDOW_FOREIGN) return false;
    gpointer widget = nullptr;
    gdk_window_get_user_data(window, &widget);
    return widget != nullptr;
}

// ---- in-process reads -------------------------------------------------------------------

struct LocalRequest {
    // Set by the callback, and tells local_convert that it may free the request itself.
    bool done = false;
    // Set by local_convert when it gives up; from then on the callback owns the request and frees
    // it.
    bool abandoned = false;
    bool has_data = false;
    std::string data;
    std::string type;
};

void on_local_contents(GtkClipboard*, GtkSelectionData* selection, gpointer user_data) {
    auto* request = static_cast<LocalRequest*>(user_data);
    if (request->abandoned) {
        delete request;
        return;
    }
    request->done = true;
    // A negative length means the owner could not supply the target. Zero passes, so an empty
    // answer still counts as data.
    if (!selection || gtk_selection_data_get_length(selection) < 0) return;
    const guchar* bytes = gtk_selection_data_get_data(selection);
    request->has_data = true;
    request->data.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(gtk_selection_data_get_length(selection)));
    gchar* type = gdk_atom_name(gtk_selection_data_get_data_type(selection));
    if (type) {
        request->type = type;
        g_free(type);
    }
}

// GTK calls the owner's handler directly when the owner is in this process, so the answer is
// there when the request returns; a request that did not complete is abandoned.
std::optional<Converted> local_convert(GtkClipboard* clipboard, const char* target) {
    // On the heap because a late callback may still write to it after this function has returned.
    auto* request = new LocalRequest;
    gtk_clipboard_request_contents(clipboard, gdk_atom_intern(target, FALSE), on_local_contents, request);
    if (!request->done) {
        request->abandoned = true;
        return std::nullopt;
    }
    std::unique_ptr<LocalRequest> owned(request);
    if (!owned->has_data) return std::nullopt;
    return Converted{std::move(owned->data), std::move(owned->type)};
}

// ---- owning the clipboard -----------------------------------------------------------------

struct OwnedContents {
    // Served for the text targets; with files it holds the plain paths, one per line.
    std::string text;
    std::string gnome_files;
    std::string uri_list;
};

// These values travel as the target's info number and come back to on_get, which picks the
// matching string by them.
enum TargetInfo : guint { k_text = 0, k_gnome_files = 1, k_uri_list = 2 };

void on_get(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer user_data) {
    auto* owned = static_cast<OwnedContents*>(user_data);
    if (info == k_text) {
        gtk_selection_data_set_text(selection, owned->text.c_str(), static_cast<gint>(owned->text.size()));
        return;
    }
    const std::string& body = info == k_gnome_files ? owned->gnome_files : owned->uri_list;
    // Format 8 marks the body as bytes, and the requested target doubles as the type of the reply.
    gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                           reinterpret_cast<const guchar*>(body.data()), static_cast<gint>(body.size()));
}

// GTK calls this when the contents are replaced or ownership is lost, so each record is freed here
// once its claim has succeeded.
void on_clear(GtkClipboard*, gpointer user_data) { delete static_cast<OwnedContents*>(user_data); }

// Takes ownership of `contents` on every path, so callers must not touch it afterwards, even when
// this returns false.
bool own_clipboard(OwnedContents* contents, bool files) {
    GdkDisplay* display = gtk_x11_display();
    if (!display) {
        delete contents;
        return false;
    }
    GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    if (files) {
        gtk_target_list_add(list, gdk_atom_intern_static_string("x-special/gnome-copied-files"), 0, k_gnome_files);
        gtk_target_list_add(list, gdk_atom_intern_static_string("text/uri-list"), 0, k_uri_list);
    }
    gtk_target_list_add_text_targets(list, k_text);
    gint count = 0;
    GtkTargetEntry* table = gtk_target_table_new_from_list(list, &count);
    gboolean ok = gtk_clipboard_set_with_data(clipboard, table, static_cast<guint>(count), on_get, on_clear, contents);
    gtk_target_table_free(table, count);
    gtk_target_list_unref(list);
    // After a refused claim GTK ignores both callbacks, so on_clear will not free the record.
    if (!ok) {
        delete contents;
        return false;
    }
    // Let the desktop's clipboard manager keep a copy at quit; storing now would run a nested loop.
    gtk_clipboard_set_can_store(clipboard, nullptr, 0);
    gdk_display_flush(display);
    return true;
}

}  // namespace

XReader* reader() {
    if (!g_reader && !g_reader_tried) {
        g_reader_tried = true;
        GdkDisplay* display = gtk_x11_display();
        g_reader = XReader::open(display ? gdk_display_get_name(display) : nullptr);
        if (g_reader) {
            g_reader->watch_clipboard();
            GIOChannel* channel = g_io_channel_unix_new(ConnectionNumber(g_reader->display()));
            g_watch = g_io_add_watch(channel, G_IO_IN, on_connection_readable, nullptr);
            // The watch holds its own reference to the channel.
            g_io_channel_unref(channel);
        }
    }
    return g_reader.get();
}

int64_t clipboard_sequence() {
    XReader* x = reader();
    if (!x) return 0;
    // Our own ownership requests must reach the server before the count is read.
    if (GdkDisplay* display = gtk_x11_display()) gdk_display_sync(display);
    return x->sequence();
}

// Contents owned by our own widget are fetched in-process: a request over the reader's connection
// would wait for an answer that this same thread has to give.
SelectionContents read_clipboard() {
    XReader* x = reader();
    if (!x) return {};
    GdkDisplay* display = gtk_x11_display();
    Window owner = x->selection_owner("CLIPBOARD");
    if (owner != None && display && owned_by_widget_of_ours(display, owner)) {
        GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
        return contents_from([&](const char* target) { return local_convert(clipboard, target); }, nullptr);
    }
    return x->read_selection("CLIPBOARD");
}

bool own_clipboard_text(const std::string& text) {
    auto* contents = new OwnedContents;
    contents->text = text;
    return own_clipboard(contents, false);
}

// For two paths A and B with URIs U and V, gnome_files becomes "copy\nU\nV", uri_list "U\r\nV\r\n"
// and text "A\nB". One path without a URI fails the whole call before the clipboard is touched.
bool own_clipboard_files(const std::vector<std::string>& paths) {
    auto* contents = new OwnedContents;
    contents->gnome_files = "copy";
    for (size_t i = 0; i < paths.size(); ++i) {
        auto uri = file_uri(paths[i]);
        if (!uri) {
            delete contents;
            return false;
        }
        contents->gnome_files += "\n" + *uri;
        contents->uri_list += *uri + "\r\n";
        if (i) contents->text += "\n";
        contents->text += paths[i];
    }
    return own_clipboard(contents, true);
}

std::string capture_json(const FrontContext& context, int64_t sequence, const SelectionContents& contents) {
    nlohmann::json out = nlohmann::json::object();
    out["processId"] = context.process_id;
    out["applicationId"] = utf8::lossy(context.application_id);
    out["windowTitle"] = utf8::lossy(context.window_title);
    out["clipboardSequence"] = sequence;
    nlohmann::json paths = nlohmann::json::array();
    for (const auto& p : contents.file_paths) paths.push_back(utf8::lossy(p));
    out["filePaths"] = std::move(paths);
    // File paths win over text: when both are present, text is written as null.
    if (contents.file_paths.empty() && contents.text)
        out["text"] = utf8::lossy(*contents.text);
    else
        out["text"] = nullptr;
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string capture_json_now() {
    XReader* x = reader();
    FrontContext context = x ? x->frontmost() : FrontContext{};
    // The count is taken before the contents. If the clipboard changes in between, say from 7 to
    // 8, the JSON carries 7 with the newer contents, and a later comparison with 8 refuses; the
    // reverse order could pair old contents with a current count.
    int64_t sequence = clipboard_sequence();
    SelectionContents contents = read_clipboard();
    return capture_json(context, sequence, contents);
}

// Uses malloc because cv_free_string releases with free; the extra byte copies the terminating
// NUL.
char* copy_out(const std::string& text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (!out) return nullptr;
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

}  // namespace corvane::native_x11

using namespace corvane::native_x11;

extern "C" {

int32_t cv_native_start(void) { return reader() && reader()->watching() ? 1 : 0; }

int32_t cv_native_gtk_init(void) {
    // GTK has to be up first, since reader() takes the display name from GDK on its single
    // attempt.
    if (!gtk_init_check(nullptr, nullptr)) return 0;
    return cv_native_start();
}

// Runs the default context, which serves both GTK's clipboard requests and the reader's watch.
int32_t cv_native_iterate(void) { return g_main_context_iteration(nullptr, FALSE) ? 1 : 0; }

void cv_free_string(char* text) { std::free(text); }

int32_t cv_write_clipboard(const char* text) {
    if (!text) return 0;
    // The text is copied into the record, so the caller's buffer may go away after the call.
    return own_clipboard_text(text) ? 1 : 0;
}

}  // extern "C"
