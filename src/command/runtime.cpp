#include "command/runtime.h"

#include <pthread.h>
#include <signal.h>

namespace corvane {

TaskRuntime::TaskRuntime(std::size_t workers) {
    for (std::size_t i = 0; i < workers; ++i) m_threads.emplace_back([this] { work(); });
}

TaskRuntime::~TaskRuntime() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (auto& t : m_threads) t.join();
}

void TaskRuntime::spawn(std::function<void()> fn) {
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(fn));
    }
    m_wake.notify_one();
}

bool TaskRuntime::stopping() {
    std::lock_guard lock(m_mutex);
    return m_stopping;
}

void TaskRuntime::work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty()) return;
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        job();
    }
}

void spawn_blocking(std::function<void()> fn) {
    std::thread(std::move(fn)).detach();
}

}  // namespace corvane
