#pragma once
// The desktop shell on GTK 3 and WebKitGTK: the window "main" with the embedded page, the page
// bridge, the ordered main-thread queue, the opener and the save dialog.
// Threads: emit(), post_main(), save_dialog(), open_path() and deliver_launch() are safe from any
// thread; everything else runs on the main thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"
#include "bridge.h"
#include "global_shortcuts.h"
#include "single_instance.h"
#include "title_bar.h"
#include "tray.h"
#include "tray_host.h"

namespace corvane::shell {

// Work posted to the main thread runs in posting order: command replies and events share it.
class MainQueue {
public:
    void post(std::function<void()> fn);

private:
    static gboolean drain(gpointer self);
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_queue;
    bool m_scheduled = false;
};

struct ShellOptions {
    std::vector<std::string> opened_urls;
    std::vector<std::string> languages;
    bool test_stdin = false;
};

class GtkShell final : public ShellServices, public BridgeHost {
public:
    explicit GtkShell(ShellOptions options);
    ~GtkShell() override;

    void set_app(App* app) { m_app = app; }

    // Main thread. Creates the window "main" and starts loading the start page.
    Result<void> create_window();
    // Main thread. Ctrl+Q, SIGTERM and SIGINT end the process with status 0.
    void install_quit_handlers();
    // Listener thread. A later launch of the program; waits for a hand-over's answer.
    HandOffAnswer deliver_launch(Launch launch);
#ifdef CORVANE_TEST_HOOKS
    // Test builds: reads script lines from standard input (see run()).
    void start_test_stdin();
#endif
    bool test_stdin() const { return m_options.test_stdin; }

    // ShellServices
    void emit(const std::string& event, const Json& payload) override;
    void post_main(std::function<void()> fn) override { m_queue.post(std::move(fn)); }
    [[noreturn]] void exit(int status) override;
    bool has_window() override { return m_window != nullptr; }
    bool show_window() override;
    bool unminimize_window() override;
    bool focus_window() override;
    bool hide_window() override;
    Result<std::optional<std::filesystem::path>> save_dialog(const SaveDialog& dialog) override;
    Result<void> open_path(const std::filesystem::path& path) override;
    // Global shortcuts and the tray (desktop_services.cpp).
    Result<void> register_shortcut(const shortcuts::Hotkey& hotkey) override;
    Result<void> unregister_shortcut(const shortcuts::Hotkey& hotkey) override;
    Result<void> build_tray(const std::string& id, const shortcuts::TrayMenu& menu) override;
    bool has_tray(const std::string& id) override;
    Result<void> set_tray_menu(const std::string& id, const shortcuts::TrayMenu& menu) override;

    // BridgeHost
    App& app() override { return *m_app; }
    std::optional<std::vector<std::string>> opened_urls() override;
    Result<void> open_url(const std::string& url) override;

private:
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer self);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                      gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
    static void on_page_request(WebKitURISchemeRequest* request, gpointer self);

    void deliver_event(const std::string& event, const std::string& payload_json);
    bool page_is_ours() const;

    // The tray and the window's title bar menu that stands in for it (desktop_services.cpp).
    // Follows the tray host and sets the title bar where none is present; before the window is
    // first shown.
    void follow_tray_host();
    // The window's title bar with its menu, and the desktop's own title bar and frame again.
    void install_title_bar();
    void remove_title_bar();
    // Runs `change` to the window's decorations on the unrealized window, which GTK needs for it:
    // a shown window is hidden and shown again with its size, position and state, the page and
    // its web process untouched.
    void redecorate(const std::function<void()>& change);
    // GTK counts the border of the frame it draws around its own title bar as a margin outside
    // the window, as it is on a composited screen; elsewhere the border is drawn and seen. Its
    // width there, 0 otherwise.
    int drawn_margin() const;
    void on_tray_host_changed(bool present);
    // Whether the tray icon is on screen: built, with a host that shows it.
    bool tray_shown() const;
    // A tray or title bar menu item was chosen.
    void choose_menu_item(const std::string& item_id);
    // After a close hid the window: the first time while no tray is shown, tells the user the app
    // keeps running and how to come back or quit.
    void after_close_hid_window();

    // The test hooks (test_hooks.cpp, test builds only); the product's stand-ins do nothing.
#ifdef CORVANE_TEST_HOOKS
    // Runs the script lines that came before the page had loaded.
    void run_pending_test_scripts();
    // The answer a test scripted for the save dialog, if any (see run_save_dialog_hook).
    std::optional<Result<std::optional<std::filesystem::path>>> scripted_save_answer(const SaveDialog& dialog);
    void run_test_script(const std::string& line);
    // {"tray": "describe"} or {"tray": "activate", "item": id}; answers {"ok": true, "value": V}
    // or {"ok": false, "error": E}.
    Json run_tray_hook(const Json& request);
    // {"titleBar": "describe"} answers {"titleBar": bool, "trayShown": bool, "stillRunningTold":
    // bool} and, with a title bar, TitleBar::describe()'s fields; {"titleBar": "activate",
    // "item": id} chooses an item of the window's menu.
    Json run_title_bar_hook(const Json& request);
    // {"saveDialog": {"mode": "path", "path": P} | {"mode": "cancel"}} makes every later save
    // dialog answer that instead of showing itself; {"saveDialog": "asked"} answers what the
    // dialogs were asked to show so far: {"fileName", "title", "folder"} each.
    Json run_save_dialog_hook(const Json& request);
#else
    void run_pending_test_scripts() {}
    std::optional<Result<std::optional<std::filesystem::path>>> scripted_save_answer(const SaveDialog&) {
        return std::nullopt;
    }
#endif

    ShellOptions m_options;
    App* m_app = nullptr;
    MainQueue m_queue;
    Bridge m_bridge;
    LargeAnswers m_large_answers;
    GtkWidget* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    bool m_page_loaded = false;
    bool m_page_shown = false;
    std::unique_ptr<GlobalShortcuts> m_shortcuts;
    std::unique_ptr<Tray> m_tray;
    // The tray menu as last set, for the title bar and the notice's Quit label.
    shortcuts::TrayMenu m_tray_menu;
    std::unique_ptr<TrayHostWatch> m_tray_host;
    std::unique_ptr<TitleBar> m_title_bar;
    bool m_told_still_running = false;
    // The X server time of the user action being handled (a shortcut press), so the window
    // manager lets the window take focus; 0 outside such an action.
    guint32 m_user_time = 0;
#ifdef CORVANE_TEST_HOOKS
    std::vector<std::string> m_pending_scripts;
    // The save dialog's scripted answer (see run_save_dialog_hook).
    std::mutex m_test_save_mutex;
    std::optional<std::optional<std::filesystem::path>> m_test_save_answer;
    std::vector<Json> m_test_save_asked;
#endif
};

// Test builds: CORVANE_TEST_BRIDGE_RECORD names a file that receives every answer the page gets
// and every event payload the shell sends, one line each, so tests can check what reached the page.
#ifdef CORVANE_TEST_HOOKS
void record_for_tests(std::string_view kind, std::string_view text);
#endif

}  // namespace corvane::shell
