/*
 * Plays the desktop shell for a process without a window: requests for windows, shortcuts, trays
 * and file dialogs are recorded under one mutex, and the queries answer with copies that stay
 * valid while other threads go on recording. Events leave as JSON lines on standard output,
 * written whole under the output's own lock. Work for the main thread waits in a queue that is run
 * one job at a time.
 */
#include "fake_shell.h"

#include <chrono>
#include <cstdio>
#include <unistd.h>

#include "app/lifetime.h"

namespace corvane::headless {

void Output::line(const std::string& text) { line({std::string_view(text)}); }

void Output::line(std::initializer_list<std::string_view> parts) {
    std::lock_guard lock(m_mutex);
    // Set only once the lock is held, so a thread still waiting to write does not show as busy. It
    // is cleared after the flush, when the line has left the buffer.
    m_busy.store(true);
    for (std::string_view part : parts) std::fwrite(part.data(), 1, part.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    m_busy.store(false);
}

void MainQueue::post(std::function<void()> fn) {
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(fn));
    }
    // Notified after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    m_wake.notify_one();
}

bool MainQueue::run_one(int timeout_ms) {
    std::function<void()> job;
    {
        std::unique_lock lock(m_mutex);
        // The predicate covers a job posted before the wait began as well as spurious wakeups.
        // False means the time ran out with the queue still empty.
        if (!m_wake.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return !m_queue.empty(); }))
            return false;
        job = std::move(m_queue.front());
        m_queue.pop_front();
    }
    // Runs outside the lock, so a job may post further jobs without deadlock.
    job();
    return true;
}

// A job that run_one has taken is no longer counted, so an empty queue does not mean the last job
// has finished.
bool MainQueue::empty() {
    std::lock_guard lock(m_mutex);
    return m_queue.empty();
}

void FakeShell::emit(const std::string& event, const Json& payload) {
    Json line = Json::object();
    line["event"] = event;
    line["payload"] = payload;
    m_output.line(dump(line));
}

void FakeShell::exit(int status) {
    if (m_app) stop_agent_for_exit(*m_app);
    if (m_app) close_journal_for_exit(*m_app);
    // _exit skips the usual flush of stdio, so lines still buffered would be lost without these
    // calls.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

bool FakeShell::record(const char* call) {
    std::lock_guard lock(m_mutex);
    m_window_calls.emplace_back(call);
    return true;
}

std::vector<std::string> FakeShell::window_calls() {
    std::lock_guard lock(m_mutex);
    return m_window_calls;
}

Result<void> FakeShell::register_shortcut(const shortcuts::Hotkey& hotkey) {
    std::lock_guard lock(m_mutex);
    m_shortcut_calls.push_back("register " + shortcuts::format_hotkey(hotkey));
    return {};
}

// Goes into the same list as registrations, which keeps the order between the two visible.
Result<void> FakeShell::unregister_shortcut(const shortcuts::Hotkey& hotkey) {
    std::lock_guard lock(m_mutex);
    m_shortcut_calls.push_back("unregister " + shortcuts::format_hotkey(hotkey));
    return {};
}

std::vector<std::string> FakeShell::shortcut_calls() {
    std::lock_guard lock(m_mutex);
    return m_shortcut_calls;
}

Result<void> FakeShell::build_tray(const std::string& id, const shortcuts::TrayMenu& menu) {
    std::lock_guard lock(m_mutex);
    m_trays[id] = menu;
    return {};
}

bool FakeShell::has_tray(const std::string& id) {
    std::lock_guard lock(m_mutex);
    return m_trays.contains(id);
}

// Creates the tray when the id is new, so has_tray then answers true even without build_tray.
Result<void> FakeShell::set_tray_menu(const std::string& id, const shortcuts::TrayMenu& menu) {
    std::lock_guard lock(m_mutex);
    m_trays[id] = menu;
    return {};
}

std::optional<shortcuts::TrayMenu> FakeShell::tray_menu(const std::string& id) {
    std::lock_guard lock(m_mutex);
    auto it = m_trays.find(id);
    if (it == m_trays.end()) return std::nullopt;
    return it->second;
}

Result<std::optional<std::filesystem::path>> FakeShell::save_dialog(const SaveDialog& dialog) {
    std::lock_guard lock(m_mutex);
    // Noted before the mode is looked at, so a dialog that fails is recorded too.
    m_file_services.calls.push_back(Json{{"call", "save"},
                                         {"fileName", dialog.file_name},
                                         {"title", dialog.title},
                                         {"folder", dialog.directory ? Json(dialog.directory->string()) : Json(nullptr)}});
    if (m_file_services.save_mode == "path") return std::optional<std::filesystem::path>(m_file_services.save_path);
    if (m_file_services.save_mode == "closed") return Error("The save dialog closed without an answer");
    // Any other mode is a success without a path, distinct from the error above.
    return std::optional<std::filesystem::path>();
}

Result<void> FakeShell::open_path(const std::filesystem::path& path) {
    std::lock_guard lock(m_mutex);
    m_file_services.calls.push_back(Json{{"call", "open"}, {"path", path.string()}});
    if (m_file_services.open_fails) return Error("No application is registered for this file");
    return {};
}

}  // namespace corvane::headless
