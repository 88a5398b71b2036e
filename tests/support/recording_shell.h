#pragma once
// A shell that records what the core asks of it: every event with its payload, and every window
// operation and exit as a call ("show", "unminimize", "focus", "hide", "exit 0"). Work posted to
// the main thread runs at once, or, when queued, waits until the test runs it. Safe from any
// thread.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/shell.h"

namespace corvane::test {

class RecordingShell : public ShellServices {
public:
    struct Options {
        // Whether the window "main" exists; the window operations answer it.
        bool window = true;
        // Posted work waits for run_posted() instead of running at once.
        bool queue_posted = false;
    };
    using Event = std::pair<std::string, Json>;

    RecordingShell() = default;
    explicit RecordingShell(Options options) : m_options(options) {}

    void emit(const std::string& event, const Json& payload) override;
    void post_main(std::function<void()> fn) override;
    void exit(int status) override { record("exit " + std::to_string(status)); }
    bool has_window() override;
    bool show_window() override { return record("show"); }
    bool unminimize_window() override { return record("unminimize"); }
    bool focus_window() override { return record("focus"); }
    bool hide_window() override { return record("hide"); }

    void set_window(bool window);
    std::vector<Event> events();
    std::vector<std::string> calls();

    // Waits (bounded, so a broken build fails instead of hanging) until the events recorded so far
    // satisfy `done`; answers whether they did.
    bool wait_until(const std::function<bool(const std::vector<Event>&)>& done,
                    std::chrono::seconds limit = std::chrono::seconds(30));
    // The payload of the first event of that name, waiting for it (bounded) when none came yet.
    std::optional<Json> wait_event(const std::string& name, std::chrono::seconds limit = std::chrono::seconds(30));

    // Runs what was posted to the main thread so far (queue_posted).
    void run_posted();

private:
    bool record(std::string call);

    Options m_options;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
    std::vector<std::string> m_calls;
    std::deque<std::function<void()>> m_posted;
};

}  // namespace corvane::test
