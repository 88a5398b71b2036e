#pragma once
#include "lib/result.h"

namespace corvane::agent {
// Expires and rotates the agent failure log at start-up. (Filled in by the agent area.)
Result<void> cleanup_agent_logs();
}  // namespace corvane::agent
