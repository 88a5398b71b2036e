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
    // Runs the jobs still queued, joins the workers, then waits until every blocking job
    // (spawn_blocking) has ended and dropped what it held: once it returns, no job of either lane
    // can reach what the runtime's owner tears down next. Never called from a job.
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

// Runs fn on a new thread of its own (the job may block for long). The thread is not joined, but
// a TaskRuntime being destroyed waits for it to end.
void spawn_blocking(std::function<void()> fn);

}  // namespace corvane
