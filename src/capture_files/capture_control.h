#pragma once
// The handle of one running capture, shared by the capture registry, the capture worker and the
// copy threads: its progress report with the report throttle, and its cancellation. Safe from any
// thread; the progress sink runs under the progress lock and must only emit.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "lib/result.h"

namespace corvane::capture_files {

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

using Clock = std::function<std::chrono::steady_clock::time_point()>;
using ProgressSink = std::function<void(const CaptureProgress&)>;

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
    // The last report: sets the final phase and error, empties the current path, always reports
    // and answers the report.
    CaptureProgress report_final(const std::string& phase, std::optional<std::string> error);

    void cancel() { m_cancelled.store(true, std::memory_order_release); }
    void stop() { m_stopped.store(true, std::memory_order_release); }
    // Set by the registry once the capture's result is installed; a committed capture is no
    // longer cancelled.
    void mark_committed() { m_committed.store(true, std::memory_order_release); }
    bool cancelled() const { return m_cancelled.load(std::memory_order_acquire); }
    bool stopped() const { return m_stopped.load(std::memory_order_acquire); }
    bool committed() const { return m_committed.load(std::memory_order_acquire); }

private:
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

}  // namespace corvane::capture_files
