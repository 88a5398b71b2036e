#pragma once
// The shell of corvane-headless: events and answers become JSON lines on standard output, the
// main thread is a simple queue, and window calls are only recorded.
#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"

namespace corvane {
class App;
}

namespace corvane::headless {

class Output {
public:
    // Writes one line and flushes; lines never interleave.
    void line(const std::string& text);
    // The same for a line given in parts, so that a large answer is written without being copied
    // into one string first.
    void line(std::initializer_list<std::string_view> parts);
    bool busy() const { return m_busy.load(); }

private:
    std::mutex m_mutex;
    std::atomic<bool> m_busy{false};
};

class MainQueue {
public:
    void post(std::function<void()> fn);
    // Runs queued work until stop() is called; waits up to `timeout_ms` for new work per turn.
    bool run_one(int timeout_ms);
    bool empty();

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue;
};

class FakeShell : public ShellServices {
public:
    FakeShell(Output& output, MainQueue& queue) : m_output(output), m_queue(queue) {}

    void emit(const std::string& event, const Json& payload) override;
    void post_main(std::function<void()> fn) override { m_queue.post(std::move(fn)); }
    // Ends the process as the app's exit does: the agent runtime stopped, the journal closed.
    // Main thread, with no lock of the App's state held.
    [[noreturn]] void exit(int status) override;
    // The App whose agent and journal exit() ends with; none before it is set.
    void set_app(App* app) { m_app = app; }

    bool has_window() override { return true; }
    bool show_window() override { return record("show"); }
    bool unminimize_window() override { return record("unminimize"); }
    bool focus_window() override { return record("focus"); }
    bool hide_window() override { return record("hide"); }

    // The window calls made so far, in order (harness op "window_calls").
    std::vector<std::string> window_calls();

    // Global shortcuts: every binding is accepted; calls are recorded as "register {text}" and
    // "unregister {text}" (harness op "shortcut_calls").
    Result<void> register_shortcut(const shortcuts::Hotkey& hotkey) override;
    Result<void> unregister_shortcut(const shortcuts::Hotkey& hotkey) override;
    std::vector<std::string> shortcut_calls();

    // The tray: menus kept by id (harness op "tray_menu").
    Result<void> build_tray(const std::string& id, const shortcuts::TrayMenu& menu) override;
    bool has_tray(const std::string& id) override;
    Result<void> set_tray_menu(const std::string& id, const shortcuts::TrayMenu& menu) override;
    std::optional<shortcuts::TrayMenu> tray_menu(const std::string& id);

    // A stand-in save dialog and file opener: the dialog answers what was set last (cancel unless
    // the test harness's "set_save_answer" chose otherwise), the opener records each path
    // ("file_service_calls").
    Result<std::optional<std::filesystem::path>> save_dialog(const SaveDialog& dialog) override;
    Result<void> open_path(const std::filesystem::path& path) override;
    struct FileServices {
        std::string save_mode = "cancel";  // "path", "cancel" or "closed"
        std::filesystem::path save_path;
        bool open_fails = false;
        Json calls = Json::array();
    };
    FileServices& file_services() { return m_file_services; }
    std::mutex& file_services_mutex() { return m_mutex; }

private:
    bool record(const char* call);
    Output& m_output;
    MainQueue& m_queue;
    std::mutex m_mutex;
    std::vector<std::string> m_window_calls;
    std::vector<std::string> m_shortcut_calls;
    std::map<std::string, shortcuts::TrayMenu> m_trays;
    FileServices m_file_services;
    App* m_app = nullptr;
};

}  // namespace corvane::headless
