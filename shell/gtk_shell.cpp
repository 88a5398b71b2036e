/*
 * Runs the app's GTK window and the web view inside it, and carries data between the page, the app
 * core and the desktop. Most work from other threads goes through MainQueue, whose idle callback
 * runs it on the main thread; a caller that needs a result blocks on a future until then. A page
 * message enters through on_script_message, goes to the bridge with an answer callback, and the
 * answer is posted back through the same queue. Events go the other way through emit and
 * deliver_event. Page files and oversized answers are served by on_page_request, and a new
 * document drops the old one's listeners and held answers.
 */
#include "gtk_shell.h"

#include <gio/gdesktopappinfo.h>
#include <glib-unix.h>
#include <libsoup/soup.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string_view>
#include <unistd.h>

#include "app/lifetime.h"
#include "app_config.h"
#include "appearance.h"
#include "assets.h"
#include "hand_over.h"
#include "web_settings.h"

namespace corvane::shell {

namespace {

// For memory that GLib allocated, which has to go back through g_free and not delete. unique_ptr
// skips the deleter when it holds null, so a GLib call that returns no text simply gives an empty
// GText.
template <typename T>
struct GFree {
    void operator()(T* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFree<char>>;

// Drops one reference and does not necessarily destroy the object, so a GRef must be given a
// reference that it owns; wrapping a borrowed pointer would release somebody else's.
struct GObjectUnref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
template <typename T>
using GRef = std::unique_ptr<T, GObjectUnref>;

// g_error_free does not take null, but unique_ptr never calls its deleter for null, so an error
// out-parameter that was never set can be wrapped as it is.
struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Tests ownership of the default main context, which a thread has while it runs the main loop.
// run_on_main and save_dialog rely on it to avoid waiting for work that the waiting thread itself
// would have to run.
bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// Bytes that own the text and free it with themselves: a large answer is not copied again.
GBytes* bytes_taking(std::string text) {
    // The string object goes to the heap before data() is taken: a short string keeps its
    // characters inside the object, so moving it afterwards would leave the bytes pointing at the
    // old place.
    auto* owned = new std::string(std::move(text));
    return g_bytes_new_with_free_func(owned->data(), owned->size(),
                                      [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
}

// Children we start get the default SIGPIPE back (the app ignores it).
void reset_child_signals(gpointer) { ::signal(SIGPIPE, SIG_DFL); }

// Launches the desktop's default application for a URI (or the file it names).
Result<void> launch_default(const std::string& uri, GFile* file) {
    GError* raw_error = nullptr;
    GRef<GAppInfo> info;
    // A file's handler is looked up from the file itself, so its content type can decide. A plain
    // URI is matched by its scheme alone: "https" finds the browser. Text without a scheme, such
    // as "notes.txt", gives a null scheme, leaves info empty and ends in the error below.
    if (file) {
        info.reset(g_file_query_default_handler(file, nullptr, &raw_error));
    } else {
        GText scheme(g_uri_parse_scheme(uri.c_str()));
        if (scheme) info.reset(g_app_info_get_default_for_uri_scheme(scheme.get()));
    }
    // Takes over a lookup failure so that it is freed on return. GIO sets an error only when it
    // returns no handler, so past the next check raw_error is still null and can be passed to the
    // launch.
    GErrorPtr lookup_error(raw_error);
    if (!info) return Error("No application is set to open " + uri);
    GRef<GAppLaunchContext> context;
    if (GdkDisplay* display = gdk_display_get_default())
        context.reset(G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)));
    // A one-element list on the stack: the zeroed links make it head and tail at once. It borrows
    // the text of uri, so there is nothing to free.
    GList uris{};
    uris.data = const_cast<char*>(uri.c_str());
    gboolean launched;
    // An ignored signal stays ignored across exec, so a child would inherit the app's SIGPIPE
    // setting. The desktop-file call accepts a setup function that runs in the child before exec;
    // the generic g_app_info_launch_uris does not.
    if (G_IS_DESKTOP_APP_INFO(info.get())) {
        launched = g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(info.get()), &uris, context.get(),
                                                             G_SPAWN_SEARCH_PATH, reset_child_signals, nullptr,
                                                             nullptr, nullptr, &raw_error);
    } else {
        launched = g_app_info_launch_uris(info.get(), &uris, context.get(), &raw_error);
    }
    GErrorPtr launch_error(raw_error);
    // Both arms of the conditional become a std::string, so the message is copied before
    // launch_error frees it.
    if (!launched) return Error(launch_error ? launch_error->message : "Cannot open " + uri);
    return {};
}

// Runs fn on the main thread and waits for its answer (directly when already there).
template <typename T>
T run_on_main(MainQueue& queue, std::function<T()> fn) {
    // Posting from the main thread and then waiting would deadlock, since the queue is drained by
    // the thread that waits.
    if (on_main_thread()) return fn();
    // std::function needs a copyable callable and std::promise can only be moved, so the closure
    // shares it through a pointer.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    queue.post([promise, fn = std::move(fn)] { promise->set_value(fn()); });
    // Blocks until the main loop has run fn, so the caller must not hold a lock that the main
    // thread may need in the meantime.
    return future.get();
}

}  // namespace

// May be called from any thread. One idle source serves a whole burst: three posts before the loop
// turns add a single source, and drain then runs the three functions in the order they were
// posted.
void MainQueue::post(std::function<void()> fn) {
    std::lock_guard lock(m_mutex);
    m_queue.push_back(std::move(fn));
    if (!m_scheduled) {
        m_scheduled = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
    }
}

// Takes the whole queue under the lock and runs it with the lock released, so a function may
// itself call post without deadlocking. What it posts lands in the emptied queue and runs from a
// new idle source, not in this round.
gboolean MainQueue::drain(gpointer self) {
    auto* queue = static_cast<MainQueue*>(self);
    std::deque<std::function<void()>> work;
    {
        std::lock_guard lock(queue->m_mutex);
        work.swap(queue->m_queue);
        // Cleared under the same lock as the swap. If it were cleared later, a post in between
        // would see a source still scheduled, add none, and its function would stay in the queue
        // until some later post.
        queue->m_scheduled = false;
    }
    for (auto& fn : work) fn();
    return G_SOURCE_REMOVE;
}

GtkShell::GtkShell(ShellOptions options) : m_options(std::move(options)), m_bridge(*this) {}

GtkShell::~GtkShell() = default;

// Ends the process without returning: _exit runs no destructors and no atexit handlers, so what
// must be finished is done by hand first. The clipboard step is left out off the main thread,
// where GTK must not be called. The agent and the journal are handled only once there is an app.
void GtkShell::exit(int status) {
    // A result left on the clipboard outlives the app: the desktop's clipboard manager takes a
    // copy before the process ends (nothing happens without a manager or when we own nothing).
    if (on_main_thread() && gdk_display_get_default())
        gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (m_app) stop_agent_for_exit(*m_app);
    if (m_app) close_journal_for_exit(*m_app);
    // _exit does not flush stdio, so text still in these buffers would be lost.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

// The order matters: the scheme handler, the injected script and the message handler are set up
// before the view loads the start URL, because the first document already depends on them. Until
// this has run, m_view and m_window are null, which the other methods test for.
Result<void> GtkShell::create_window() {
    // The pixbuf points at the array without copying it, and no destroy function is given, so the
    // array must outlive it. The layout is 32 by 32 pixels of 8-bit RGBA: 32 * 4 = 128 bytes a
    // row, 4096 bytes in all.
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(k_default_window_icon, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4,
                                               nullptr, nullptr);
    if (icon) {
        gtk_window_set_default_icon(icon);
        g_object_unref(icon);
    }

    // The window follows the desktop's light or dark appearance, read without waiting for it.
    Appearance::start();

    WebKitWebContext* context = new_web_context();
    if (!context) return Error("Cannot create the web view's data store");
    std::string scheme(config::k_page_scheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), &GtkShell::on_page_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Secure puts the scheme on a level with HTTPS for features that need a secure context;
    // CORS-enabled lets cross-origin requests to it be judged by the CORS rules.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string script_text = bridge_user_script(config::k_version, m_options.languages);
    // Runs before any script of the page, so the page can count on what it sets up, and only in
    // the top frame, so nested frames do not get it.
    WebKitUserScript* script = webkit_user_script_new(script_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    std::string handler(k_message_handler);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(), nullptr))
        return Error("Cannot register the page bridge");
    // The detail after "::" limits the callback to messages sent to this one handler name.
    g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                     G_CALLBACK(&GtkShell::on_script_message), this);

    WebKitSettings* settings = new_web_settings();

    // Built with g_object_new because the context and the content manager can be set only at
    // construction. The view takes its own references, so the local ones are dropped right after.
    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                          "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(context);
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), this);
    g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(&GtkShell::on_web_process_terminated), this);

    m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(m_window);
    std::string title(config::k_product_name);
    gtk_window_set_title(window, title.c_str());
    gtk_window_set_default_size(window, config::k_window_width, config::k_window_height);
    // GTK reads only the fields that the mask names, so the rest of the zeroed struct has no
    // effect.
    GdkGeometry hints{};
    hints.min_width = config::k_window_min_width;
    hints.min_height = config::k_window_min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(window, TRUE);
    follow_tray_host();
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    g_signal_connect(m_window, "delete-event", G_CALLBACK(&GtkShell::on_delete), this);
    g_signal_connect(m_window, "key-press-event", G_CALLBACK(&GtkShell::on_key_press), this);

    webkit_web_view_load_uri(m_view, std::string(config::k_start_url).c_str());
    gtk_widget_show_all(m_window);
    gtk_widget_grab_focus(GTK_WIDGET(m_view));
    gtk_window_present(window);
    return {};
}

// g_unix_signal_add runs the callback from the main loop and not inside a signal handler, so exit
// may take locks, call GTK and write to stdio.
void GtkShell::install_quit_handlers() {
    auto quit = [](gpointer self) -> gboolean {
        static_cast<GtkShell*>(self)->exit(0);
    };
    g_unix_signal_add(SIGTERM, quit, this);
    g_unix_signal_add(SIGINT, quit, this);
}

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    // FALSE lets GTK go on with its default, which destroys the window. TRUE stops that, so the
    // window and its loaded page are kept for the next time it is shown.
    if (!handle_close_requested(*shell->m_app, std::string(config::k_main_window))) return FALSE;
    shell->after_close_hid_window();
    return TRUE;
}

gboolean GtkShell::on_key_press(GtkWidget*, GdkEventKey* event, gpointer self) {
    // The standard Quit: ends the process without cancelling a capture.
    guint modifiers = event->state & gtk_accelerator_get_default_mod_mask();
    // The mask removes Caps Lock and Num Lock from the state, so the shortcut works with either
    // on; Caps Lock yields the capital Q, hence both key values. Ctrl+Shift+Q leaves two modifiers
    // and does not match.
    if (modifiers == GDK_CONTROL_MASK && (event->keyval == GDK_KEY_q || event->keyval == GDK_KEY_Q))
        static_cast<GtkShell*>(self)->exit(0);
    // Lets the key go on to the web view.
    return FALSE;
}

// The result says whether there is a window to act on, not whether its state changed: showing a
// visible window also returns true. unminimize_window and hide_window answer the same way.
bool GtkShell::show_window() {
    if (!m_window) return false;
    gtk_widget_show(m_window);
    return true;
}

bool GtkShell::unminimize_window() {
    if (!m_window) return false;
    gtk_window_deiconify(GTK_WINDOW(m_window));
    return true;
}

// Refuses when the window is missing, hidden, not yet realized or minimised, so a caller that
// wants it in front has to show and unminimise it first.
bool GtkShell::focus_window() {
    if (!m_window || !gtk_widget_get_visible(m_window)) return false;
    GdkWindow* gdk = gtk_widget_get_window(m_window);
    // Focusing a minimised window would bring it back; that is unminimising, a separate step.
    if (!gdk || (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED)) return false;
    gdk_window_raise(gdk);
    // Window managers compare this time with the user's latest activity to stop windows from
    // stealing focus, so the time of the user's own action is used when one is known.
    gdk_window_focus(gdk, m_user_time ? m_user_time : GDK_CURRENT_TIME);
    gtk_widget_grab_focus(GTK_WIDGET(m_view));
    return true;
}

bool GtkShell::hide_window() {
    if (!m_window) return false;
    gtk_widget_hide(m_window);
    return true;
}

// The payload is turned into text here, on the calling thread, so later changes to it do not reach
// the event. Whether the page listens is checked only at delivery, on the main thread.
void GtkShell::emit(const std::string& event, const Json& payload) {
    std::string payload_json = dump(payload);
#ifdef CORVANE_TEST_HOOKS
    record_for_tests("event " + event, payload_json);
#endif
    m_queue.post([this, event, payload_json = std::move(payload_json)] { deliver_event(event, payload_json); });
}

// An event without a listener at this moment is dropped, not kept for later.
void GtkShell::deliver_event(const std::string& event, const std::string& payload_json) {
    if (!m_view || !m_bridge.has_listener(event)) return;
    // The event and its payload travel as arguments, never as script text.
    GVariantBuilder builder;
    // The dictionary's keys become the names of the script function's arguments. For event "tick"
    // with payload {"n":1}, the body sees event as "tick" and payload as the text {"n":1}, which
    // the receiver still has to parse.
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(event.c_str()));
    g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
    std::string body = "window." + std::string(k_receiver) + "(event, payload);";
    webkit_web_view_call_async_javascript_function(m_view, body.c_str(), -1, g_variant_builder_end(&builder), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
}

// URLs are emitted first, even when there is no app yet. After that one of three paths is taken: a
// hand-over request waits for the main thread because its answer goes back to the caller, while a
// launch with URLs or a plain one returns a default answer.
HandOffAnswer GtkShell::deliver_launch(Launch launch) {
    std::vector<std::string> urls = scheme_urls(launch.args);
    if (!urls.empty()) {
        Json list = Json::array();
        for (const auto& url : urls) list.push_back(url);
        emit(std::string(k_open_url_event), list);
    }
    if (!m_app) return {};
    // A selection hand-over activates the window itself, and only when it is taken.
    if (launch.request) {
        App* app = m_app;
        return run_on_main<HandOffAnswer>(m_queue, [app, request = *launch.request] { return handle_hand_over(*app, request); });
    }
    // A plain launch (the launcher, the desktop entry) is how the user brings the app back: it
    // reopens the window as the dock would, unminimising it. A URL launch only shows and focuses.
    if (urls.empty()) {
        App* app = m_app;
        post_main([app] { handle_reopen(*app); });
    } else {
        handle_second_instance(*m_app);
    }
    return {};
}

// No URLs come back as no value, never as an empty list.
std::optional<std::vector<std::string>> GtkShell::opened_urls() {
    if (m_options.opened_urls.empty()) return std::nullopt;
    return m_options.opened_urls;
}

Result<void> GtkShell::open_url(const std::string& url) {
    return run_on_main<Result<void>>(m_queue, [url] { return launch_default(url, nullptr); });
}

// The file goes along with its URI so that the handler is chosen for the file. The URI form
// escapes special characters, a space becoming %20; the plain path stands in if no URI can be
// made.
Result<void> GtkShell::open_path(const std::filesystem::path& path) {
    return run_on_main<Result<void>>(m_queue, [path] {
        GRef<GFile> file(g_file_new_for_path(path.c_str()));
        GText uri(g_file_get_uri(file.get()));
        return launch_default(uri ? uri.get() : path.string(), file.get());
    });
}

// Blocks the calling thread until the user closes the dialog. Cancelling is a success with an
// empty path, not an error, so callers have to tell the two apart.
Result<std::optional<std::filesystem::path>> GtkShell::save_dialog(const SaveDialog& dialog) {
    using Answer = Result<std::optional<std::filesystem::path>>;
    // The response arrives through the main loop, which could not run while this thread waits for
    // it.
    if (on_main_thread()) return Error("The save dialog cannot wait on the main thread");
    if (auto scripted = scripted_save_answer(dialog)) return std::move(*scripted);
    // A one-shot channel: the dialog's response fulfils it once.
    auto channel = std::make_shared<std::promise<Answer>>();
    auto answer = channel->get_future();
    m_queue.post([this, dialog, channel] {
        GtkFileChooserNative* native = gtk_file_chooser_native_new(
            dialog.title.c_str(), m_window ? GTK_WINDOW(m_window) : nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
        // A chosen path may therefore name an existing file, without the user having been asked
        // about it.
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
        if (dialog.directory) gtk_file_chooser_set_current_folder(chooser, dialog.directory->c_str());
        if (!dialog.file_name.empty()) gtk_file_chooser_set_current_name(chooser, dialog.file_name.c_str());
        for (const auto& [name, patterns] : dialog.filters) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, name.c_str());
            for (const auto& pattern : patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
            gtk_file_chooser_add_filter(chooser, filter);
        }
        // A C callback carries a single pointer, so the shared promise is boxed on the heap. The
        // closure's destroy function deletes the box when the signal connection goes away with the
        // dialog.
        auto* held = new std::shared_ptr<std::promise<Answer>>(channel);
        g_signal_connect_data(
            native, "response",
            G_CALLBACK(+[](GtkNativeDialog* self, gint response, gpointer data) {
                auto* promise = static_cast<std::shared_ptr<std::promise<Answer>>*>(data);
                std::optional<std::filesystem::path> chosen;
                if (response == GTK_RESPONSE_ACCEPT) {
                    GText name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(self)));
                    // The name is null when the choice has no local path; that ends like a cancel.
                    if (name) chosen = std::filesystem::path(name.get());
                }
                (*promise)->set_value(Answer(std::move(chosen)));
                // No GTK container owns a native dialog: the reference from its creation keeps it
                // alive while it is shown, and is given up here once the answer is set.
                g_object_unref(self);
            }),
            held, +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<std::promise<Answer>>*>(data); },
            GConnectFlags(0));
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
    });
    return answer.get();
}

bool GtkShell::page_is_ours() const {
    if (!m_view) return false;
    const char* uri = webkit_web_view_get_uri(m_view);
    std::string origin = std::string(config::k_page_origin) + "/";
    return uri && std::string_view(uri).starts_with(origin);
}

gboolean GtkShell::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                     gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    JSCContext* context = jsc_value_get_context(value);
    // The callback holds its own references to the reply and the context, because the answer may
    // come after this handler has returned and from another thread. They are released in the
    // posted function, so the callback has to be called exactly once: never would leak them, twice
    // would release them twice.
    auto answer = [shell, reply = webkit_script_message_reply_ref(reply),
                   context = JSC_CONTEXT(g_object_ref(context))](std::string envelope) {
#ifdef CORVANE_TEST_HOOKS
        record_for_tests("answer", envelope);
#endif
        shell->m_queue.post([shell, reply, context, envelope = std::move(envelope)]() mutable {
            // The envelope crosses as its JSON text and the page parses it: building the value here
            // and cloning it into the web process costs seconds for a large answer. The string is
            // made from the text's bytes as they are, without measuring or copying them first; a
            // large one waits for the page to fetch it instead.
            if (LargeAnswers::is_large(envelope)) envelope = shell->m_large_answers.hold(std::move(envelope));
            GBytes* bytes = bytes_taking(std::move(envelope));
            JSCValue* result = jsc_value_new_string_from_bytes(context, bytes);
            g_bytes_unref(bytes);
            webkit_script_message_reply_return_value(reply, result);
            g_object_unref(result);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    };
    // Only the app's own page may use the bridge; the view never leaves it, but check anyway.
    if (!shell->page_is_ours() || !shell->m_app) {
        // Refused calls are answered too, so the page's promise settles instead of staying
        // pending.
        answer(envelope_error("Calls from this page are not allowed"));
        return TRUE;
    }
    // The page sends its message as JSON text; a structured value is read the same way.
    GText text(jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0));
    // If the message gives no text, the bridge still receives a null message together with the
    // callback, so the reply is not left without an owner.
    if (text)
        shell->m_bridge.handle_text(text.get(), std::move(answer));
    else
        shell->m_bridge.handle(Json(), std::move(answer));
    // TRUE tells WebKit that the reply is taken care of, now or later.
    return TRUE;
}

// TRUE means the decision was made here; FALSE leaves it to WebKit's default, as for response
// checks and navigation within the page's origin. Requests for a new window are refused whatever
// their address.
gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer self) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        std::string origin = std::string(config::k_page_origin) + "/";
        // The view shows the app's own page and nothing else, in any frame.
        if (!uri || !std::string_view(uri).starts_with(origin)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

void GtkShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    // At commit the new document has replaced the old one, whose listeners and held answers no
    // longer have a reader. Events are then dropped until the new page registers its listeners.
    if (event == WEBKIT_LOAD_COMMITTED) {
        // The view loads the page once; a later document is worth a line, since it drops the page's state.
        if (shell->m_page_shown) std::fprintf(stderr, "corvane: the page was loaded again\n");
        shell->m_page_shown = true;
        shell->m_page_loaded = false;
        shell->m_bridge.reset_listeners();
        shell->m_large_answers.clear();
    } else if (event == WEBKIT_LOAD_FINISHED) {
        shell->m_page_loaded = true;
        shell->run_pending_test_scripts();
    }
}

// Resets at once instead of waiting for the next commit, so events delivered in between find no
// listener and are not sent to a process that has ended. m_page_shown stays set, so the reload
// also prints the line in on_load_changed.
void GtkShell::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED               ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                           : "was ended";
    std::fprintf(stderr, "corvane: the web process %s; loading the page again\n", why);
    // A window without its web process stays blank; the page starts over from its own state.
    shell->m_page_loaded = false;
    shell->m_bridge.reset_listeners();
    shell->m_large_answers.clear();
    webkit_web_view_load_uri(view, std::string(config::k_start_url).c_str());
}

namespace {

// Hands the body to WebKit without copying it.
void finish_request(WebKitURISchemeRequest* request, std::string body, const std::string& content_type,
                    const std::optional<std::string>& security_policy) {
    // Read before the body is moved away on the next line.
    const gsize size = body.size();
    GBytes* bytes = bytes_taking(std::move(body));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", content_type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (security_policy) soup_message_headers_append(headers, "Content-Security-Policy", security_policy->c_str());
    // The response takes ownership of the headers, so they are not freed here, unlike the stream
    // and the response, whose local references are dropped.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// The page sees a failed load, not an HTTP status. WebKit keeps its own copy of the error, so this
// one is freed.
void fail_request(WebKitURISchemeRequest* request, const std::string& text) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, text.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

}  // namespace

// Finishes the request on every path, since one left unfinished would keep the page waiting. The
// answer prefix is tested before the page files, so such a path is never looked up among them, and
// an empty path counts as "/".
void GtkShell::on_page_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string_view wanted = path && *path ? path : "/";
    if (wanted.starts_with(LargeAnswers::k_prefix)) {
        // Only our own page may read an answer held for it.
        auto envelope = shell->page_is_ours() ? shell->m_large_answers.take(wanted) : std::nullopt;
        // A foreign page and an unknown answer get the same text, so the failure does not tell
        // which it was.
        if (!envelope) return fail_request(request, "No such answer");
        return finish_request(request, std::move(*envelope), "application/json", std::nullopt);
    }
    auto answer = answer_page_request(wanted);
    if (!answer) return fail_request(request, answer.error_text());
    finish_request(request, std::move(answer->body), answer->content_type, answer->security_policy);
}

}  // namespace corvane::shell
