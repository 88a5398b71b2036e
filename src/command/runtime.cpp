#include "command/runtime.h"

#include "lib/fault.h"

namespace corvane {

namespace {

// The blocking jobs of the process that have not ended yet.
struct BlockingJobs {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;
};

BlockingJobs& blocking_jobs() {
    static BlockingJobs jobs;
    return jobs;
}

}  // namespace

TaskRuntime::TaskRuntime(std::size_t workers) {
    for (std::size_t i = 0; i < workers; ++i) m_threads.emplace_back([this] { work(); });
}

TaskRuntime::~TaskRuntime() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    // Tests learn here that the destruction has begun.
    (void)fault::check("runtime.stopping");
    m_wake.notify_all();
    for (auto& t : m_threads) t.join();
    BlockingJobs& jobs = blocking_jobs();
    std::unique_lock lock(jobs.mutex);
    jobs.ended.wait(lock, [&] { return jobs.running == 0; });
}

void TaskRuntime::spawn(std::function<void()> fn) {
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(fn));
    }
    m_wake.notify_one();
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
    BlockingJobs& jobs = blocking_jobs();
    {
        std::lock_guard lock(jobs.mutex);
        ++jobs.running;
    }
    // Counted before the thread exists, so a runtime destroyed right after this call waits for it.
    struct Ended {
        BlockingJobs& jobs;
        ~Ended() {
            std::lock_guard lock(jobs.mutex);
            --jobs.running;
            jobs.ended.notify_all();
        }
    };
    try {
        std::thread([&jobs, job = std::move(fn)]() mutable {
            Ended ended{jobs};
            job();
            // What the job holds (its answer's responder, a capture's control) goes before the
            // wait ends.
            job = nullptr;
        }).detach();
    } catch (...) {
        Ended ended{jobs};
        throw;
    }
}

}  // namespace corvane
