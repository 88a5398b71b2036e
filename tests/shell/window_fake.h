#pragma once
// A shell whose window operations are only recorded, with a main-thread queue the test drains.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "app/shell.h"

namespace corvane::test {

class WindowFake : public ShellServices {
public:
    void emit(const std::string& event, const Json& payload) override {
        std::lock_guard lock(m_mutex);
        events.emplace_back(event, payload);
    }
    void post_main(std::function<void()> fn) override {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(fn));
        m_wake.notify_all();
    }
    void exit(int status) override { record("exit " + std::to_string(status)); }
    bool has_window() override { return window; }
    bool show_window() override { return record("show"); }
    bool unminimize_window() override { return record("unminimize"); }
    bool focus_window() override { return record("focus"); }
    bool hide_window() override { return record("hide"); }

    // Runs what was posted to the main thread so far.
    void run_posted() {
        std::deque<std::function<void()>> work;
        {
            std::lock_guard lock(m_mutex);
            work.swap(m_queue);
        }
        for (auto& fn : work) fn();
    }
    // Waits until something is posted, then runs it.
    void run_next_posted() {
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return !m_queue.empty(); });
        }
        run_posted();
    }

    bool window = true;
    std::vector<std::string> calls;
    std::vector<std::pair<std::string, Json>> events;

private:
    bool record(const std::string& call) {
        std::lock_guard lock(m_mutex);
        calls.push_back(call);
        return window;
    }
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue;
};

}  // namespace corvane::test
