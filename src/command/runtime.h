#pragma once
// The pools behind the command lanes: the task runtime's worker threads and the blocking pool.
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

private:
    void work();
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue;
    std::vector<std::thread> m_threads;
    bool m_stopping = false;
};

// Runs fn on a thread of the blocking pool (one thread per job; jobs may block for long).
void spawn_blocking(std::function<void()> fn);

}  // namespace corvane
