#include "agent/agent_log.h"

namespace corvane::agent {
Result<void> cleanup_agent_logs() { return {}; }
}  // namespace corvane::agent
