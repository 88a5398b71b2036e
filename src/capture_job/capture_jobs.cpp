/*
 * Keeps the one capture slot: begin fills it, cancel and snapshot act on its holder, and finish
 * stores the final report and empties it. These operations hold the lock of m_inner throughout, so
 * admission, cancelling and finishing cannot interleave. Captures are told apart by id, so a late
 * call for an earlier one has no effect on the current one.
 */
#include "capture_job/capture_jobs.h"

namespace corvane::capture_job {

Json to_json(const CaptureProgress& v) {
    Json j = Json::object();
    j["captureId"] = v.capture_id;
    j["sequence"] = v.sequence;
    j["phase"] = v.phase;
    j["discoveredFiles"] = v.discovered_files;
    j["discoveredDirectories"] = v.discovered_directories;
    j["totalBytes"] = v.total_bytes;
    // Null tells a total that is not set apart from a real total of 0.
    j["totalFiles"] = v.total_files ? Json(*v.total_files) : Json(nullptr);
    j["completedFiles"] = v.completed_files;
    j["completedBytes"] = v.completed_bytes;
    j["currentPath"] = v.current_path;
    j["error"] = v.error ? Json(*v.error) : Json(nullptr);
    return j;
}

Result<ControlPtr> CaptureJobs::begin(ProgressSink sink) {
    auto inner = TRY(m_inner.lock());
    if (inner->active || inner->in_maintenance) return Error("CAPTURE_BUSY");
    // Counted under the lock and only after admission, so ids start at 1, never repeat within a
    // registry, and a refused begin uses none up.
    inner->counter += 1;
    auto control = std::make_shared<CaptureControl>(inner->counter, std::move(sink), m_clock);
    inner->active = control;
    control->phase("preparing");
    return control;
}

Result<void> CaptureJobs::cancel(std::optional<uint64_t> id) {
    auto inner = TRY(m_inner.lock());
    const ControlPtr& active = inner->active;
    // commit marks a capture committed under this same lock, so a cancel comes either before the
    // step, which is then refused, or after its success, when it changes nothing.
    if (active && (!id || *id == active->id()) && !active->committed()) active->cancel();
    return {};
}

Result<std::optional<CaptureProgress>> CaptureJobs::snapshot() {
    auto inner = TRY(m_inner.lock());
    if (inner->active) return std::optional<CaptureProgress>(inner->active->snapshot());
    return inner->last;
}

void CaptureJobs::finish(const ControlPtr& control, const Result<void>& outcome) {
    auto inner = m_inner.lock();
    if (!inner.ok()) return;
    Inner& state = *inner.value();
    if (!state.active || state.active->id() != control->id()) return;
    // Cancellation outranks the outcome: a worker that returned an error after a cancel is
    // reported as "cancelled", with its error text still attached.
    state.last = control->report_final(control->cancelled() ? "cancelled" : outcome.ok() ? "completed" : "failed",
                                       outcome.ok() ? std::nullopt : std::optional<std::string>(outcome.error_text()));
    state.active.reset();
}

bool CaptureJobs::is_active() {
    auto inner = m_inner.lock();
    return inner.ok() && (inner.value()->active || inner.value()->in_maintenance);
}

}  // namespace corvane::capture_job
