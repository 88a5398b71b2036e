// The page's apply, undo and copy commands. All three run on the main thread and hold
// agent_lifecycle from start to answer. Apply takes agent_workspace, undo_vault, undo_state and
// agent_workspace again one at a time; undo holds undo_state while it takes undo_vault and later
// agent_workspace. The agent controller's locks are only taken inside its calls.
#include <algorithm>
#include <cstdio>
#include <set>

#include "command/command_table.h"
#include "platform/native_bridge.h"
#include "state/app_state.h"
#include "storage/home_lock.h"
#include "storage/storage.h"
#include "vault/commands.h"
#include "vault/undo_vault.h"
#include "workspace/paths.h"
#include "workspace/prepare.h"
#include "workspace/rebase.h"
#include "workspace/scan.h"

namespace corvane {

namespace {

// A copy of the current task; the lock is released at once.
Result<model::AgentWorkspaceCapture> current_task(AppState& state) {
    auto workspace = TRY(state.agent_workspace.lock());
    if (!*workspace) return Error("There is no active Agent workspace");
    return **workspace;
}

Result<std::vector<model::AgentWorkspaceChange>> select_changes(
    std::vector<model::AgentWorkspaceChange> changes, const std::optional<std::vector<std::string>>& paths) {
    if (!paths) return changes;
    if (paths->empty()) return Error("Select at least one Agent change to apply");
    const std::set<std::string> wanted(paths->begin(), paths->end());
    std::vector<model::AgentWorkspaceChange> kept;
    for (auto& change : changes)
        if (wanted.count(change.path)) kept.push_back(std::move(change));
    if (kept.empty()) return Error("The selected Agent changes are no longer available");
    return kept;
}

Result<void> write_clipboard(const std::string& text) { return platform::desktop::write_clipboard(text); }

// Stores the rebased task and hands the controller its new task and change list.
Result<void> install_task(AppState& state, const model::AgentWorkspaceCapture& capture,
                          std::vector<model::AgentWorkspaceChange> remaining) {
    {
        auto workspace = TRY(state.agent_workspace.lock());
        *workspace = capture;
    }
    TRY(state.agent.replace_workspace(capture));
    return state.agent.replace_changes(std::move(remaining));
}

// After the user's files changed (an Apply written and journaled, or an undo restored and its
// group removed), the task is brought up to date. A failure here must not hide what happened to
// the files: it is told on standard error, and the change list falls back to `fallback`, the
// list as it stands without a rescan. The answer still reports the Apply or undo.
std::vector<model::AgentWorkspaceChange> bring_up_to_date(
    AppState& state, model::AgentWorkspaceCapture capture, const std::vector<model::AgentWorkspaceChange>& changed,
    Result<void> (*rebase)(model::AgentWorkspaceCapture&, const std::vector<model::AgentWorkspaceChange>&),
    const std::vector<model::AgentWorkspaceChange>& fallback, const char* what) {
    auto report = [what](const std::string& text) {
        std::fprintf(stderr, "Corvane %s the Agent changes but could not update the task: %s\n", what, text.c_str());
        std::fflush(stderr);
    };

    if (auto rebased = rebase(capture, changed); !rebased) {
        report(rebased.error_text());
        if (auto replaced = state.agent.replace_changes(fallback); !replaced) report(replaced.error_text());
        return fallback;
    }
    auto scanned = workspace::scan_changes(capture);
    std::vector<model::AgentWorkspaceChange> remaining;
    if (scanned) {
        remaining = scanned.release_value();
    } else {
        report(scanned.error_text());
        remaining = fallback;
    }
    if (auto installed = install_task(state, capture, remaining); !installed) report(installed.error_text());
    return remaining;
}

// The change list after an Apply without a rescan: the applied changes are gone. A later Apply
// of those files fails safely on its hash check.
std::vector<model::AgentWorkspaceChange> without(const std::vector<model::AgentWorkspaceChange>& previous,
                                                 const std::vector<model::AgentWorkspaceChange>& applied) {
    std::set<std::string> done;
    for (const auto& change : applied) done.insert(change.path);
    std::vector<model::AgentWorkspaceChange> rest;
    for (const auto& change : previous)
        if (!done.count(change.path)) rest.push_back(change);
    return rest;
}

// The change list after an undo without a rescan: the undone changes are listed again, in path
// order as a scan lists them.
std::vector<model::AgentWorkspaceChange> with(const std::vector<model::AgentWorkspaceChange>& previous,
                                              const std::vector<model::AgentWorkspaceChange>& undone) {
    std::vector<model::AgentWorkspaceChange> all = without(previous, undone);
    all.insert(all.end(), undone.begin(), undone.end());
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return all;
}

Result<Json> apply_agent_changes(CommandContext& c) {
    const auto paths = TRY(c.args.optional_text_list("paths"));
    if (paths)
        for (const auto& path : *paths) TRY(workspace::check_path_text(path));
    AppState& state = c.state();
    auto lifecycle = TRY(state.agent_lifecycle.lock());
    // Nothing is written to the user's files or the journal by a process that no longer owns
    // the home.
    if (auto owner = storage::check_home_owner(); !owner)
        return storage::with_meaning(owner.release_error(), "No file was changed.");
    model::AgentWorkspaceCapture capture = TRY(current_task(state));

    const std::vector<model::AgentWorkspaceChange> previous = TRY(state.agent.changes());
    const std::vector<model::AgentWorkspaceChange> kept = TRY(select_changes(previous, paths));

    model::AgentApplyResult result;
    if (!capture.apply_target) {
        auto prepared = TRY(workspace::prepare_changes(capture, kept));
        std::string group;
        {
            auto vault = TRY(state.undo_vault.lock());
            group = TRY(vault->apply_workspace(std::move(prepared)));
        }
        result.status = model::SessionStatus::Applied;
        result.message = "Applied " + std::to_string(kept.size()) + " Agent changes after workspace and Hash verification.";
        result.undo_available = true;
        result.undo_group_id = group;
    } else {
        const model::AgentApplyTarget& target = *capture.apply_target;
        const std::string text = TRY(workspace::selection_candidate(capture, kept));
        const SelectionApplyOutcome outcome = TRY(platform::desktop::apply_selection(
            target.source.process_id, target.source.window_handle, target.text, text, target.source.window_title,
            target.source.clipboard_sequence));
        switch (outcome) {
        case SelectionApplyOutcome::Applied: {
            // The new text is already in the source application; a failed record only makes it
            // not undoable.
            std::optional<std::string> entry;
            {
                auto vault = TRY(state.undo_vault.lock());
                if (auto recorded = vault->record_selection(target.text, text)) entry = recorded.release_value();
            }
            result.status = model::SessionStatus::Applied;
            result.message = "Applied to " + target.source.application_id;
            result.undo_available = entry.has_value();
            result.undo_group_id = entry;
            break;
        }
        case SelectionApplyOutcome::NotVerified:
            TRY(write_clipboard(text));
            result.status = model::SessionStatus::ClipboardOnly;
            result.message = "The original app, window, or selection could not be verified. The result is on the clipboard.";
            break;
        case SelectionApplyOutcome::AccessibilityOff:
            TRY(write_clipboard(text));
            result.status = model::SessionStatus::ClipboardOnly;
            result.message = "Accessibility permission is off. The result is on the clipboard for manual paste.";
            break;
        }
    }

    {
        // A result left on the clipboard, or an unrecorded text application, ends the
        // undoability of the earlier application too.
        auto undo = TRY(state.undo_state.lock());
        if (result.undo_group_id)
            *undo = model::AppliedOperation{*result.undo_group_id, capture.workspace, kept};
        else
            *undo = std::nullopt;
    }

    if (!capture.apply_target)
        result.remaining_changes =
            bring_up_to_date(state, capture, kept, workspace::rebase_applied_changes, without(previous, kept), "applied");
    if (result.status == model::SessionStatus::Applied)
        for (const auto& change : kept) result.applied_paths.push_back(change.path);
    return model::to_json(result);
}

Result<Json> undo_last(CommandContext& c) {
    const std::string id = TRY(c.args.text("id"));
    AppState& state = c.state();
    auto lifecycle = TRY(state.agent_lifecycle.lock());
    // Nothing is written to the user's files or the journal by a process that no longer owns
    // the home.
    if (auto owner = storage::check_home_owner(); !owner)
        return storage::with_meaning(owner.release_error(), "No file was changed.");
    model::AgentWorkspaceCapture capture = TRY(current_task(state));

    auto undo = TRY(state.undo_state.lock());
    if (!*undo || (*undo)->undo_group_id != id || (*undo)->workspace != capture.workspace)
        return Error("There is nothing to undo");
    const model::AppliedOperation operation = **undo;

    std::string message;
    {
        auto vault = TRY(state.undo_vault.lock());
        // A failure keeps the stored operation, so the undo can be asked for again.
        message = TRY(vault->undo_by_id(id, write_clipboard));
    }
    // The files are restored and the group is gone from the journal: from here the answer
    // reports the undo, and there is nothing left to offer undoing.
    *undo = std::nullopt;

    model::AgentUndoResult result;
    result.message = std::move(message);
    for (const auto& change : operation.changes) result.undone_paths.push_back(change.path);
    if (!capture.apply_target) {
        auto previous = state.agent.changes();
        result.remaining_changes =
            bring_up_to_date(state, capture, operation.changes, workspace::rebase_undone_changes,
                             with(previous ? previous.value() : std::vector<model::AgentWorkspaceChange>{},
                                  operation.changes),
                             "undid");
    }
    return model::to_json(result);
}

Result<Json> copy_agent_result(CommandContext& c) {
    AppState& state = c.state();
    auto lifecycle = TRY(state.agent_lifecycle.lock());
    model::AgentWorkspaceCapture capture = TRY(current_task(state));
    if (!capture.apply_target) return Error("Only text selections can be copied");
    auto changes = TRY(state.agent.changes());
    const std::string text = TRY(workspace::selection_candidate(capture, changes));
    TRY(write_clipboard(text));
    return Json(nullptr);
}

}  // namespace

void vault::register_commands(CommandTable& table) {
    table.add("apply_agent_changes", Lane::Main, apply_agent_changes);
    table.add("undo_last", Lane::Main, undo_last);
    table.add("copy_agent_result", Lane::Main, copy_agent_result);
}

}  // namespace corvane
