#pragma once
// What runs the command lanes off the main thread: the task runtime's worker threads, and a
// thread of its own for each blocking job.
// Safe from any thread.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane {

class TaskRuntime {
public:
    explicit TaskRuntime(std::size_t workers);
    ~TaskRuntime();
    TaskRuntime(const TaskRuntime&) = delete;
    TaskRuntime& operator=(const TaskRuntime&) = delete;

    // Queues fn on a worker thread.
    void spawn(std::function<void()> fn);
    // Whether the runtime is being destroyed: its queued jobs still run, then the workers end.
    bool stopping();
    std::size_t workers() const { return m_threads.size(); }

private:
    void work();
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue;
    std::vector<std::thread> m_threads;
    bool m_stopping = false;
};

// Runs fn on a new detached thread of its own (the job may block for long).
void spawn_blocking(std::function<void()> fn);

}  // namespace corvane
