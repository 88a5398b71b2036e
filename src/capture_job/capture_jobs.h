#pragma once
// Capture jobs: at most one capture or maintenance operation at a time.
// (Minimal form; the capture area fills in progress, ids and the worker.)
#include <cstdint>
#include <functional>
#include <optional>

#include "lib/poison_lock.h"
#include "lib/result.h"

namespace corvane::capture_job {

class CaptureJobs {
public:
    // Cancels the running capture (any id when `id` is absent). Safe from any thread.
    Result<void> cancel(std::optional<uint64_t> id);
    // True while a capture or maintenance operation runs. Safe from any thread.
    bool is_active();

private:
    struct Inner {
        bool active = false;
    };
    PoisonLock<Inner> m_inner{"Capture state lock failed"};
};

}  // namespace corvane::capture_job
