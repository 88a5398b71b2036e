#include "workspace/task_cleanup.h"

namespace corvane::workspace {
void cleanup_orphaned_tasks_except(const std::optional<std::filesystem::path>&) {}
}  // namespace corvane::workspace
