#pragma once
// Capture jobs: at most one capture or maintenance operation at a time, capture ids, the first
// and last progress reports, cancellation, and installing a finished capture (commit).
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

#include "capture_files/capture_control.h"
#include "lib/json.h"
#include "lib/poison_lock.h"
#include "lib/result.h"

namespace corvane::capture_job {

// A capture's handle and its progress report are declared with the file capture, which reports
// through them.
using capture_files::CaptureControl;
using capture_files::CaptureProgress;
using capture_files::Clock;
using capture_files::k_progress_interval;
using capture_files::ProgressSink;

Json to_json(const CaptureProgress& value);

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
        if (result.ok()) control.mark_committed();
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

#ifdef CORVANE_TEST_HOOKS
    // Test seam: breaks the registry's lock as an abnormal end would.
    void break_lock_for_test() { m_inner.mark_broken_for_test(); }
#endif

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
