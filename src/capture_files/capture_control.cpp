/*
 * Keeps one capture's progress under a mutex and its cancel and stop flags as atomics, so check()
 * never waits for a report in progress. Reports leave through emit_locked, whose caller must hold
 * the mutex.
 */
#include "capture_files/capture_control.h"

namespace corvane::capture_files {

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
    // Only emitted reports are numbered, from 1; a change that update holds back goes out with the
    // next report.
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
    // With the last report at 0 ms, a change at 100 ms is only stored, and one at 150 ms reports
    // both.
    if (force || m_clock() - m_last_emit >= k_progress_interval) emit_locked();
}

CaptureProgress CaptureControl::snapshot() {
    std::lock_guard lock(m_progress_mutex);
    return m_progress;
}

CaptureProgress CaptureControl::report_final(const std::string& phase, std::optional<std::string> error) {
    std::lock_guard lock(m_progress_mutex);
    m_progress.phase = phase;
    m_progress.error = std::move(error);
    m_progress.current_path.clear();
    emit_locked();
    return m_progress;
}

}  // namespace corvane::capture_files
