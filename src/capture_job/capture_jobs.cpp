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
    j["totalFiles"] = v.total_files ? Json(*v.total_files) : Json(nullptr);
    j["completedFiles"] = v.completed_files;
    j["completedBytes"] = v.completed_bytes;
    j["currentPath"] = v.current_path;
    j["error"] = v.error ? Json(*v.error) : Json(nullptr);
    return j;
}

CaptureControl::CaptureControl(uint64_t id, ProgressSink sink, Clock clock)
    : m_id(id), m_sink(std::move(sink)), m_clock(std::move(clock)) {
    m_progress.capture_id = id;
    m_progress.phase = "preparing";
    m_last_emit = m_clock();
}

Result<void> CaptureControl::check() const {
    if (cancelled()) return Error("CAPTURE_CANCELLED");
    if (stopped()) return Error("Capture worker stopped");
    return {};
}

void CaptureControl::emit_locked() {
    m_progress.sequence += 1;
    m_last_emit = m_clock();
    if (m_sink) m_sink(m_progress);
}

void CaptureControl::phase(const std::string& phase) {
    std::lock_guard lock(m_progress_mutex);
    m_progress.phase = phase;
    m_progress.current_path.clear();
    emit_locked();
}

void CaptureControl::update(bool force, const std::function<void(CaptureProgress&)>& change) {
    std::lock_guard lock(m_progress_mutex);
    if (change) change(m_progress);
    if (force || m_clock() - m_last_emit >= k_progress_interval) emit_locked();
}

CaptureProgress CaptureControl::snapshot() {
    std::lock_guard lock(m_progress_mutex);
    return m_progress;
}

Result<ControlPtr> CaptureJobs::begin(ProgressSink sink) {
    auto inner = TRY(m_inner.lock());
    if (inner->active || inner->in_maintenance) return Error("CAPTURE_BUSY");
    inner->counter += 1;
    auto control = std::make_shared<CaptureControl>(inner->counter, std::move(sink), m_clock);
    inner->active = control;
    control->phase("preparing");
    return control;
}

Result<void> CaptureJobs::cancel(std::optional<uint64_t> id) {
    auto inner = TRY(m_inner.lock());
    const ControlPtr& active = inner->active;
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
    {
        std::lock_guard lock(control->m_progress_mutex);
        CaptureProgress& p = control->m_progress;
        p.phase = control->cancelled() ? "cancelled" : outcome.ok() ? "completed" : "failed";
        p.error = outcome.ok() ? std::nullopt : std::optional<std::string>(outcome.error_text());
        p.current_path.clear();
        control->emit_locked();
        state.last = p;
    }
    state.active.reset();
}

bool CaptureJobs::is_active() {
    auto inner = m_inner.lock();
    return inner.ok() && (inner.value()->active || inner.value()->in_maintenance);
}

}  // namespace corvane::capture_job
