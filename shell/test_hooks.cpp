// The shell's test hooks, compiled into test builds only: script lines on standard input run in
// the page (--test-stdin), the tray, the window's title bar menu and the save dialog driven from
// a test, and a record of what reached the page.
#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string_view>
#include <thread>

#include "gtk_shell.h"

namespace corvane::shell {

namespace {

// Held for a whole line, so that text and newline from two threads cannot mix on standard output.
std::mutex g_stdout_mutex;

void print_line(const std::string& line) {
    std::lock_guard lock(g_stdout_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Standard output is usually fully buffered when it is a pipe; without the flush a test would
    // wait for an answer still in the buffer.
    std::fflush(stdout);
}

}  // namespace

// Appends one "kind text" line to the file named by the environment variable; unset or empty turns
// recording off. The path is read once, at the first call, so later changes to the environment
// have no effect. Opening and closing the file per record lets a test read it while the app runs.
void record_for_tests(std::string_view kind, std::string_view text) {
    static const char* path = std::getenv("CORVANE_TEST_BRIDGE_RECORD");
    if (!path || !*path) return;
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    if (FILE* file = std::fopen(path, "a")) {
        // The views need not end in a NUL, so their lengths are passed as precisions.
        std::fprintf(file, "%.*s %.*s\n", static_cast<int>(kind.size()), kind.data(), static_cast<int>(text.size()),
                     text.data());
        std::fclose(file);
    }
}

// The tray's and the title bar's menus as a test reads and drives them.
Json describe_gtk_menu(GtkMenu* menu) {
    // A null C string becomes JSON null, because constructing a std::string from null is
    // undefined.
    auto text = [](const char* s) { return s ? Json(std::string(s)) : Json(nullptr); };
    Json items = Json::array();
    // GTK returns a new list of borrowed widgets: the list is freed below, the items are not. A
    // null menu gives a null list and so an empty array.
    GList* children = menu ? gtk_container_get_children(GTK_CONTAINER(menu)) : nullptr;
    for (GList* l = children; l; l = l->next) {
        Json entry = Json::object();
        if (GTK_IS_SEPARATOR_MENU_ITEM(l->data)) {
            entry["separator"] = true;
        } else {
            const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(l->data), k_menu_item_key));
            entry["id"] = text(id);
            entry["label"] = text(gtk_menu_item_get_label(GTK_MENU_ITEM(l->data)));
        }
        items.push_back(entry);
    }
    g_list_free(children);
    return items;
}

// Finds the first item whose stored id matches and emits its "activate" signal, which runs the
// callback from build_gtk_menu() before this returns. Separators carry no id and are passed over.
bool activate_gtk_menu_item(GtkMenu* menu, const std::string& item_id) {
    GList* children = menu ? gtk_container_get_children(GTK_CONTAINER(menu)) : nullptr;
    GtkMenuItem* found = nullptr;
    for (GList* l = children; l && !found; l = l->next) {
        const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(l->data), k_menu_item_key));
        if (id && item_id == id) found = GTK_MENU_ITEM(l->data);
    }
    g_list_free(children);
    if (!found) return false;
    gtk_menu_item_activate(found);
    return true;
}

// Reads the values back from the indicator instead of from what create() was given, so a test sees
// what was really set.
Json Tray::describe() const {
    Json answer = Json::object();
    auto text = [](const char* s) { return s ? Json(std::string(s)) : Json(nullptr); };
    answer["icon"] = text(app_indicator_get_icon(m_indicator));
    answer["iconThemePath"] = text(app_indicator_get_icon_theme_path(m_indicator));
    answer["title"] = text(app_indicator_get_title(m_indicator));
    answer["status"] = app_indicator_get_status(m_indicator) == APP_INDICATOR_STATUS_ACTIVE ? "active" : "other";
    answer["menu"] = describe_gtk_menu(app_indicator_get_menu(m_indicator));
    return answer;
}

bool Tray::activate(const std::string& item_id) { return activate_gtk_menu_item(app_indicator_get_menu(m_indicator), item_id); }

Json TitleBar::describe() const {
    Json answer = Json::object();
    answer["menuButton"] = gtk_widget_get_visible(m_button) == TRUE;
    int x = 0, y = 0;
    GtkAllocation size{};
    // The allocation supplies the size; the position comes from translating the button's own (0,
    // 0) into the window. While the widgets are unrealized GTK stores nothing, and x and y stay 0.
    gtk_widget_get_allocation(m_button, &size);
    gtk_widget_translate_coordinates(m_button, m_window, 0, 0, &x, &y);
    answer["button"] = Json{{"x", x}, {"y", y}, {"width", size.width}, {"height", size.height}};
    answer["menu"] = describe_gtk_menu(GTK_MENU(m_menu));
    answer["menuOpen"] = gtk_widget_get_mapped(m_menu) == TRUE;
    return answer;
}

bool TitleBar::activate(const std::string& item_id) { return activate_gtk_menu_item(GTK_MENU(m_menu), item_id); }

// Reads on a thread of its own, as getline() blocks, and detaches it because that wait cannot be
// interrupted for a join. The page flag and the pending list are touched in the posted task, not
// on the reading thread.
void GtkShell::start_test_stdin() {
    std::thread([this] {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.empty()) continue;
            // The line is captured by copy, since the next getline() overwrites it.
            m_queue.post([this, line] {
                if (m_page_loaded)
                    run_test_script(line);
                else
                    m_pending_scripts.push_back(line);
            });
        }
    }).detach();
}

void GtkShell::run_pending_test_scripts() {
    std::vector<std::string> pending;
    // Swapping first empties the member, so a script queued during the loop cannot invalidate the
    // iteration and a second call does not run the same lines again.
    pending.swap(m_pending_scripts);
    for (const auto& line : pending) run_test_script(line);
}

// The outer optional says whether a test has set an answer; the inner one is empty for a cancelled
// dialog. The answer is copied and stays set, so later dialogs get it too until the hook replaces
// it. Each scripted dialog is also noted for the "asked" operation.
std::optional<Result<std::optional<std::filesystem::path>>> GtkShell::scripted_save_answer(const SaveDialog& dialog) {
    std::lock_guard lock(m_test_save_mutex);
    if (!m_test_save_answer) return std::nullopt;
    m_test_save_asked.push_back(Json{{"fileName", dialog.file_name},
                                     {"title", dialog.title},
                                     {"folder", dialog.directory ? Json(dialog.directory->string()) : Json(nullptr)}});
    return Result<std::optional<std::filesystem::path>>(*m_test_save_answer);
}

// Takes either the string "asked", which returns the noted dialogs without clearing them, or an
// object with a "mode". The lock is the one scripted_save_answer() takes.
Json GtkShell::run_save_dialog_hook(const Json& request) {
    auto fail = [](const std::string& text) { return Json{{"ok", false}, {"error", text}}; };
    const Json& op = request["saveDialog"];
    std::lock_guard lock(m_test_save_mutex);
    if (op == "asked") return Json{{"ok", true}, {"value", m_test_save_asked}};
    if (!op.is_object() || !op.contains("mode") || !op["mode"].is_string()) return fail("unknown save dialog operation");
    if (op["mode"] == "cancel") {
        // emplace() sets an answer that holds no path. Assigning nullopt would clear the answer
        // itself, and scripted_save_answer() would report that none is set.
        m_test_save_answer.emplace(std::nullopt);
    } else if (op["mode"] == "path" && op.contains("path") && op["path"].is_string()) {
        m_test_save_answer.emplace(std::filesystem::path(op["path"].get<std::string>()));
    } else {
        return fail("unknown save dialog operation");
    }
    return Json{{"ok", true}, {"value", nullptr}};
}

Json GtkShell::run_tray_hook(const Json& request) {
    auto fail = [](const std::string& text) { return Json{{"ok", false}, {"error", text}}; };
    if (!m_tray) return fail("no tray");
    const Json& op = request["tray"];
    if (op == "describe") return Json{{"ok", true}, {"value", m_tray->describe()}};
    if (op == "activate" && request.contains("item") && request["item"].is_string()) {
        if (!m_tray->activate(request["item"].get<std::string>())) return fail("no such item");
        return Json{{"ok", true}, {"value", nullptr}};
    }
    return fail("unknown tray operation");
}

Json GtkShell::run_title_bar_hook(const Json& request) {
    auto fail = [](const std::string& text) { return Json{{"ok", false}, {"error", text}}; };
    const Json& op = request["titleBar"];
    if (op == "describe") {
        // These fields are answered without a title bar as well, so a test can check that there is
        // none; describe()'s fields are merged in beside them.
        Json value = Json{{"titleBar", m_title_bar != nullptr}, {"trayShown", tray_shown()},
                          {"stillRunningTold", m_told_still_running}};
        if (m_title_bar) {
            Json described = m_title_bar->describe();
            for (auto& [key, field] : described.items()) value[key] = field;
        }
        return Json{{"ok", true}, {"value", value}};
    }
    if (op == "activate" && request.contains("item") && request["item"].is_string()) {
        if (!m_title_bar) return fail("no title bar");
        if (!m_title_bar->activate(request["item"].get<std::string>())) return fail("no such item");
        return Json{{"ok", true}, {"value", nullptr}};
    }
    return fail("unknown title bar operation");
}

// Handles one JSON request and prints one answer line that carries the request's id, or null if it
// has none. Tray, title bar and dialog requests are answered before this returns, scripts later
// from a callback, so answers may come in a different order than the requests and the id is what
// pairs them.
void GtkShell::run_test_script(const std::string& line) {
    Json request;
    try {
        request = Json::parse(line);
    } catch (const std::exception& e) {
        print_line("{\"id\":null,\"ok\":false,\"error\":" + dump(Json(std::string("invalid line: ") + e.what())) + "}");
        return;
    }
    Json id = request.is_object() && request.contains("id") ? request["id"] : Json(nullptr);
    if (request.is_object() && (request.contains("tray") || request.contains("saveDialog") || request.contains("titleBar"))) {
        // With more than one of these keys, "tray" wins over "titleBar", and that over
        // "saveDialog".
        Json answer = request.contains("tray")       ? run_tray_hook(request)
                      : request.contains("titleBar") ? run_title_bar_hook(request)
                                                     : run_save_dialog_hook(request);
        Json line = Json::object();
        line["id"] = id;
        for (auto& [key, value] : answer.items()) line[key] = value;
        print_line(dump(line));
        return;
    }
    if (!request.is_object() || !request.contains("js") || !request["js"].is_string()) {
        print_line("{\"id\":" + dump(id) + ",\"ok\":false,\"error\":\"missing js\"}");
        return;
    }
    std::string body = request["js"].get<std::string>();
    // The callback runs after this function has returned, so the id needs a heap copy; the
    // callback's unique_ptr takes it over and frees it on both paths.
    auto* held = new Json(id);
    // The text runs as the body of an async function: it must use return to give a value, and a
    // returned promise is awaited.
    webkit_web_view_call_async_javascript_function(
        m_view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Json> id(static_cast<Json*>(data));
            g_autoptr(GError) error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
            if (!value) {
                print_line("{\"id\":" + dump(*id) + ",\"ok\":false,\"error\":" +
                           dump(Json(std::string(error ? error->message : "script failed"))) + "}");
                return;
            }
            // Undefined has no JSON form and is answered as null. An indent of 0 keeps the JSON on
            // one line, which the one-line answer relies on.
            g_autofree char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
            g_object_unref(value);
            std::string json = text ? text : "null";
            print_line("{\"id\":" + dump(*id) + ",\"ok\":true,\"value\":" + json + "}");
        },
        held);
}

}  // namespace corvane::shell
