#pragma once
#include <filesystem>
#include <optional>

namespace corvane::workspace {
// Deletes every task directory under the home's workspaces except `keep`. Never fails.
// (Filled in by the workspace area.)
void cleanup_orphaned_tasks_except(const std::optional<std::filesystem::path>& keep);
}  // namespace corvane::workspace
