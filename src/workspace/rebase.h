#pragma once
// Moving content between a task's three places after an Apply, an undo or a reset: the user's
// files, the pristine `baseline` and the agent's working copy `workspace`.
// Plain blocking functions; callers hold the application-state locks their commands name.
#include <filesystem>
#include <vector>

#include "lib/result.h"
#include "model/records.h"

namespace corvane::workspace {

// Makes what was applied the new baseline, so the next scan compares with the user's files as
// they now are. Replaces capture.files only when every step succeeded. A copied-text task is
// left as it is.
Result<void> rebase_applied_changes(model::AgentWorkspaceCapture& capture,
                                    const std::vector<model::AgentWorkspaceChange>& applied);
// The same after an undo, for the inverses of the changes that were undone.
Result<void> rebase_undone_changes(model::AgentWorkspaceCapture& capture,
                                   const std::vector<model::AgentWorkspaceChange>& undone);
model::AgentWorkspaceChange inverse_change(const model::AgentWorkspaceChange& change);

// Throws the agent's edits away: the working copy is rebuilt from the baseline, proved against
// the capture hashes, and swapped in whole.
Result<void> reset(const model::AgentWorkspaceCapture& capture);

// Copies a directory tree of regular files and directories (clones where the file system can);
// links and special files are refused.
Result<void> copy_baseline_tree(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace corvane::workspace
