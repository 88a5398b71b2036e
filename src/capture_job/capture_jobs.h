#pragma once
// Capture jobs: at most one capture or maintenance operation at a time, capture ids, progress
// reports with their throttle, cancellation, and installing a finished capture (commit).
// Every operation is safe from any thread. Lock order: the registry's lock, then a capture's
// progress lock; the progress sink runs under both and must only emit.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/json.h"
#include "lib/poison_lock.h"
#include "lib/result.h"

namespace corvane::capture_job {

inline constexpr std::chrono::nanoseconds k_progress_interval{150'000'000};

struct CaptureProgress {
    uint64_t capture_id = 0;
    uint64_t sequence = 0;
    std::string phase;
    uint64_t discovered_files = 0;
    uint64_t discovered_directories = 0;
    uint64_t total_bytes = 0;
    std::optional<uint64_t> total_files;
    uint64_t completed_files = 0;
    uint64_t completed_bytes = 0;
    std::string current_path;
    std::optional<std::string> error;
    bool operator==(const CaptureProgress&) const = default;
};
Json to_json(const CaptureProgress& value);

using Clock = std::function<std::chrono::steady_clock::time_point()>;
using ProgressSink = std::function<void(const CaptureProgress&)>;

// The handle of one running capture, shared by the registry, the worker and the copy threads.
class CaptureControl {
public:
    CaptureControl(uint64_t id, ProgressSink sink, Clock clock);
    CaptureControl(const CaptureControl&) = delete;
    CaptureControl& operator=(const CaptureControl&) = delete;

    uint64_t id() const { return m_id; }
    // "CAPTURE_CANCELLED" when cancelled, else "Capture worker stopped" when stopped.
    Result<void> check() const;
    // Sets the phase, empties the current path and always reports.
    void phase(const std::string& phase);
    // Applies a change; reports when forced or when 150 ms passed since the last report.
    void update(bool force, const std::function<void(CaptureProgress&)>& change);
    CaptureProgress snapshot();

    void cancel() { m_cancelled.store(true, std::memory_order_release); }
    void stop() { m_stopped.store(true, std::memory_order_release); }
    bool cancelled() const { return m_cancelled.load(std::memory_order_acquire); }
    bool stopped() const { return m_stopped.load(std::memory_order_acquire); }
    bool committed() const { return m_committed.load(std::memory_order_acquire); }

private:
    friend class CaptureJobs;
    void emit_locked();
    const uint64_t m_id;
    ProgressSink m_sink;
    Clock m_clock;
    std::mutex m_progress_mutex;
    CaptureProgress m_progress;
    std::chrono::steady_clock::time_point m_last_emit;
    std::atomic<bool> m_cancelled{false};
    std::atomic<bool> m_stopped{false};
    std::atomic<bool> m_committed{false};
};

using ControlPtr = std::shared_ptr<CaptureControl>;

class CaptureJobs {
public:
    explicit CaptureJobs(Clock clock = [] { return std::chrono::steady_clock::now(); }) : m_clock(std::move(clock)) {}
    CaptureJobs(const CaptureJobs&) = delete;
    CaptureJobs& operator=(const CaptureJobs&) = delete;

    // Admits a capture ("CAPTURE_BUSY" while another capture or maintenance runs) and reports
    // its first progress ("preparing", sequence 1).
    Result<ControlPtr> begin(ProgressSink sink);
    // Cancels the running capture (any id when `id` is absent) unless it was committed. A wrong
    // id or no running capture is not an error.
    Result<void> cancel(std::optional<uint64_t> id);
    // The running capture's report, else the last finished one, else none.
    Result<std::optional<CaptureProgress>> snapshot();
    // Sends the final report and stores it; does nothing for a control that is not active.
    void finish(const ControlPtr& control, const Result<void>& outcome);
    // True while a capture or maintenance operation runs.
    bool is_active();

    // Runs `step` under the registry's lock when the capture is still active, not cancelled and
    // not stopped; marks it committed when the step succeeds.
    template <typename T>
    Result<T> commit(CaptureControl& control, const std::function<Result<T>()>& step) {
        auto inner = TRY(m_inner.lock());
        if (!inner->active || inner->active->id() != control.id() || control.cancelled())
            return Error("CAPTURE_CANCELLED");
        if (control.stopped()) return Error("Capture worker stopped");
        Result<T> result = step();
        if (result.ok()) control.m_committed.store(true, std::memory_order_release);
        return result;
    }

    // Runs `body` without the registry's lock while no capture or other maintenance can start.
    template <typename T>
    Result<T> maintenance(const std::function<Result<T>()>& body) {
        {
            auto inner = TRY(m_inner.lock());
            if (inner->active || inner->in_maintenance) return Error("CAPTURE_BUSY");
            inner->in_maintenance = true;
        }
        struct Clear {
            CaptureJobs* jobs;
            ~Clear() {
                if (auto inner = jobs->m_inner.lock(); inner.ok()) inner.value()->in_maintenance = false;
            }
        } clear{this};
        return body();
    }

    // Test seam: breaks the registry's lock as an abnormal end would.
    void break_lock_for_test() { m_inner.mark_broken_for_test(); }

private:
    struct Inner {
        std::optional<CaptureProgress> last;
        uint64_t counter = 0;
        ControlPtr active;
        bool in_maintenance = false;
    };
    Clock m_clock;
    PoisonLock<Inner> m_inner{"Capture state lock failed"};
};

}  // namespace corvane::capture_job
