// Resetting, cancelling and clearing the cache: each body runs on a thread of its own.
#include "command/command_table.h"
#include "platform/shell.h"
#include "state/app_state.h"
#include "storage/storage.h"
#include "workspace/commands.h"
#include "workspace/rebase.h"
#include "workspace/task_cleanup.h"

namespace corvane {

namespace {

// Takes the agent process out of the controller and shuts it down.
Result<void> stop_agent(AppState& state) {
    auto process = TRY(state.agent.detach());
    if (process) process->shutdown();
    return {};
}

// Window calls belong to the main thread, which may itself be waiting for agent_lifecycle (an
// apply or an undo), so they are posted and never waited for.
void show_main_window(ShellServices& shell) {
    shell.post_main([&shell] {
        if (!shell.has_window()) return;
        shell.show_window();
        shell.unminimize_window();
        shell.focus_window();
    });
}

void hide_main_window(ShellServices& shell) {
    shell.post_main([&shell] {
        if (shell.has_window()) shell.hide_window();
    });
}

Result<Json> reset_task_inner(ShellServices& shell, AppState& state) {
    TRY(state.capture_jobs.cancel(std::nullopt));
    state.bump_generation();
    auto lifecycle = TRY(state.agent_lifecycle.lock());
    TRY(stop_agent(state));
    {
        auto undo = TRY(state.undo_state.lock());
        undo->reset();
    }
    std::optional<model::AgentWorkspaceCapture> capture;
    {
        auto workspace = TRY(state.agent_workspace.lock());
        capture = *workspace;
    }
    // The disk work runs on a copy, with only agent_lifecycle held.
    if (capture) TRY(workspace::reset(*capture));
    {
        auto versions = TRY(state.image_versions.lock());
        versions->clear();
    }
    std::optional<model::CaptureResult> result;
    {
        auto current = TRY(state.current_capture.lock());
        result = *current;
    }
    show_main_window(shell);
    if (!result) return Json(nullptr);
    return model::to_json(*result);
}

Result<Json> cancel_edit_inner(ShellServices& shell, AppState& state) {
    TRY(state.capture_jobs.cancel(std::nullopt));
    state.bump_generation();
    auto lifecycle = TRY(state.agent_lifecycle.lock());
    TRY(stop_agent(state));
    std::optional<model::AgentWorkspaceCapture> capture;
    {
        auto workspace = TRY(state.agent_workspace.lock());
        capture = std::move(*workspace);
        workspace->reset();
    }
    if (capture) workspace::cleanup(*capture);
    {
        auto versions = TRY(state.image_versions.lock());
        versions->clear();
    }
    {
        auto current = TRY(state.current_capture.lock());
        current->reset();
    }
    hide_main_window(shell);
    return Json(nullptr);
}

}  // namespace

// Runs with agent_lifecycle held by its command; takes agent_workspace, undo_vault, undo_state and
// image_versions one at a time.
Result<storage::StorageUsage> clear_cache_inner(AppState& state) {
    std::optional<std::filesystem::path> keep;
    {
        auto workspace = TRY(state.agent_workspace.lock());
        if (workspace->has_value()) keep = (*workspace)->workspace.parent_path();
    }
    {
        auto vault = TRY(state.undo_vault.lock());
        TRY(vault->clear());
    }
    {
        auto undo = TRY(state.undo_state.lock());
        undo->reset();
    }
    workspace::cleanup_orphaned_tasks_except(keep);
    if (!keep) {
        auto versions = TRY(state.image_versions.lock());
        versions->clear();
    }
    const auto home = TRY(storage::app_home());
    TRY(storage::clear_logs(home));
    return storage::usage(home);
}

void workspace::register_task_commands(CommandTable& table) {
    table.add("reset_task", Lane::Pool, [](CommandContext& c) -> Result<Json> {
        AppState& state = c.state();
        TRY(state.capture_jobs.cancel(std::nullopt));
        return state.capture_jobs.maintenance<Json>([&] { return reset_task_inner(c.shell, state); });
    });
    table.add("cancel_edit", Lane::Pool, [](CommandContext& c) -> Result<Json> {
        return cancel_edit_inner(c.shell, c.state());
    });
    table.add("clear_cache", Lane::Pool, [](CommandContext& c) -> Result<Json> {
        AppState& state = c.state();
        return state.capture_jobs.maintenance<Json>([&]() -> Result<Json> {
            auto lifecycle = TRY(state.agent_lifecycle.lock());
            return storage::to_json(TRY(clear_cache_inner(state)));
        });
    });
}

}  // namespace corvane
