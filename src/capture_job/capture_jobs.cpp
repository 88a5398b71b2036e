#include "capture_job/capture_jobs.h"

namespace corvane::capture_job {

Result<void> CaptureJobs::cancel(std::optional<uint64_t>) {
    auto inner = TRY(m_inner.lock());
    (void)inner;
    return {};
}

bool CaptureJobs::is_active() {
    auto inner = m_inner.lock();
    return inner.ok() && inner.value()->active;
}

}  // namespace corvane::capture_job
