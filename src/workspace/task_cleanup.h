#pragma once
// Task directories: `task-<uuid>` under the home's `workspaces`, each holding `workspace` (the
// working copy) and `baseline` (the pristine copy). Plain blocking functions, safe from any thread.
#include <filesystem>
#include <optional>

#include "lib/result.h"
#include "model/records.h"

namespace corvane::workspace {

// Creates a new, empty task root (mode 0700) and answers its absolute path.
Result<std::filesystem::path> create_task_root();
// Deletes the task root of `capture` (the parent of its working copy) when it is a `task-`
// directory directly inside the home's workspaces. Never fails; errors are ignored.
void cleanup(const model::AgentWorkspaceCapture& capture);
// Deletes every task directory under the home's workspaces except `keep`. Never fails.
void cleanup_orphaned_tasks_except(const std::optional<std::filesystem::path>& keep);

}  // namespace corvane::workspace
