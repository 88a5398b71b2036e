/*
 * Keeps events, calls and posted work in three lists under one mutex, so that the core may use the
 * shell from its own threads while the test reads copies. New events wake the waiting functions,
 * which look through the whole list again.
 */
#include "support/recording_shell.h"

namespace corvane::test {

void RecordingShell::emit(const std::string& event, const Json& payload) {
    std::lock_guard lock(m_mutex);
    m_events.emplace_back(event, payload);
    m_changed.notify_all();
}

void RecordingShell::post_main(std::function<void()> fn) {
    if (!m_options.queue_posted) {
        // Runs without the mutex, so the work may itself emit events or call the window
        // operations.
        fn();
        return;
    }
    std::lock_guard lock(m_mutex);
    m_posted.push_back(std::move(fn));
    m_changed.notify_all();
}

bool RecordingShell::has_window() {
    std::lock_guard lock(m_mutex);
    return m_options.window;
}

void RecordingShell::set_window(bool window) {
    std::lock_guard lock(m_mutex);
    m_options.window = window;
}

std::vector<RecordingShell::Event> RecordingShell::events() {
    std::lock_guard lock(m_mutex);
    return m_events;
}

std::vector<std::string> RecordingShell::calls() {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

bool RecordingShell::wait_until(const std::function<bool(const std::vector<Event>&)>& done,
                                std::chrono::seconds limit) {
    std::unique_lock lock(m_mutex);
    // `done` runs with the mutex held, so it must not call back into this shell.
    return m_changed.wait_for(lock, limit, [&] { return done(m_events); });
}

std::optional<Json> RecordingShell::wait_event(const std::string& name, std::chrono::seconds limit) {
    std::optional<Json> found;
    wait_until(
        [&](const std::vector<Event>& events) {
            // The search starts at the oldest event, so one emitted before the call counts, and a
            // repeated call finds the same one.
            for (const auto& [event, payload] : events) {
                if (event != name) continue;
                found = payload;
                return true;
            }
            return false;
        },
        limit);
    return found;
}

void RecordingShell::run_posted() {
    std::deque<std::function<void()>> work;
    {
        std::lock_guard lock(m_mutex);
        // Work posted while these functions run waits for the next call.
        work.swap(m_posted);
    }
    for (auto& fn : work) fn();
}

bool RecordingShell::record(std::string call) {
    std::lock_guard lock(m_mutex);
    m_calls.push_back(std::move(call));
    return m_options.window;
}

}  // namespace corvane::test
