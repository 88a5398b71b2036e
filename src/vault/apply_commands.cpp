// The page's apply, undo and copy commands. All three run on the main thread and hold
// agent_lifecycle from start to answer. Apply takes agent_workspace, undo_vault, undo_state and
// agent_workspace again one at a time; undo holds undo_state while it takes undo_vault and later
// agent_workspace. The agent controller's locks are only taken inside its calls.
#include <cstdio>
#include <set>

#include "command/command_table.h"
#include "platform/native_bridge.h"
#include "state/app_state.h"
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

// After the user's files were written and the group journaled, the task is brought up to date.
// A failure here must not hide the undo id: the files are written and the application stays
// undoable, so the answer stays Applied. The change list then drops what was applied; a later
// Apply of those files fails safely on its hash check.
std::vector<model::AgentWorkspaceChange> bring_up_to_date(AppState& state, model::AgentWorkspaceCapture capture,
                                                          const std::vector<model::AgentWorkspaceChange>& previous,
                                                          const std::vector<model::AgentWorkspaceChange>& applied) {
    auto fallback = [&] {
        std::set<std::string> done;
        for (const auto& change : applied) done.insert(change.path);
        std::vector<model::AgentWorkspaceChange> rest;
        for (const auto& change : previous)
            if (!done.count(change.path)) rest.push_back(change);
        return rest;
    };
    auto report = [](const std::string& text) {
        std::fprintf(stderr, "Corvane applied the Agent changes but could not update the task: %s\n", text.c_str());
        std::fflush(stderr);
    };

    if (auto rebased = workspace::rebase_applied_changes(capture, applied); !rebased) {
        report(rebased.error_text());
        auto rest = fallback();
        if (auto replaced = state.agent.replace_changes(rest); !replaced) report(replaced.error_text());
        return rest;
    }
    auto scanned = workspace::scan_changes(capture);
    std::vector<model::AgentWorkspaceChange> remaining;
    if (scanned) {
        remaining = scanned.release_value();
    } else {
        report(scanned.error_text());
        remaining = fallback();
    }
    if (auto installed = install_task(state, capture, remaining); !installed) report(installed.error_text());
    return remaining;
}

Result<Json> apply_agent_changes(CommandContext& c) {
    const auto paths = TRY(c.args.optional_text_list("paths"));
    if (paths)
        for (const auto& path : *paths) TRY(workspace::check_path_text(path));
    AppState& state = c.state();
    auto lifecycle = TRY(state.agent_lifecycle.lock());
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

    if (!capture.apply_target) result.remaining_changes = bring_up_to_date(state, capture, previous, kept);
    if (result.status == model::SessionStatus::Applied)
        for (const auto& change : kept) result.applied_paths.push_back(change.path);
    return model::to_json(result);
}

Result<Json> undo_last(CommandContext& c) {
    const std::string id = TRY(c.args.text("id"));
    AppState& state = c.state();
    auto lifecycle = TRY(state.agent_lifecycle.lock());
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

    model::AgentUndoResult result;
    result.message = std::move(message);
    for (const auto& change : operation.changes) result.undone_paths.push_back(change.path);
    if (!capture.apply_target) {
        TRY(workspace::rebase_undone_changes(capture, operation.changes));
        auto remaining = TRY(workspace::scan_changes(capture));
        TRY(install_task(state, capture, remaining));
        result.remaining_changes = std::move(remaining);
    }
    *undo = std::nullopt;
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
