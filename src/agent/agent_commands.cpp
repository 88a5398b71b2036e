/*
 * Registers the page's agent commands and turns each into calls on the AgentController held in
 * AppState. prepare_agent and start_agent share one path, which checks storage, copies the
 * captured workspace, resolves the models and only then launches the child. A follow-up resolves
 * the models again before it is sent to the running child.
 */
#include "agent/agent_controller.h"
#include "agent/commands.h"
#include "agent/model_resolution.h"
#include "cloud/cloud.h"
#include "command/command_table.h"
#include "platform/shell.h"
#include "state/app_state.h"
#include "storage/storage.h"

namespace corvane {

namespace {

// The run's events go to the page through the shell.
agent::EventSink shell_events(ShellServices& shell) {
    // The sink holds the shell by reference and passes to the run's event reader, so the shell
    // must outlive the run and not just this command.
    return [&shell](const std::string& event, const Json& payload) { shell.emit(event, payload); };
}

Result<Json> start_session(CommandContext& c, const std::optional<std::string>& prompt, const std::string& run_id) {
    auto home = TRY(storage::app_home());
    auto ready = TRY(storage::readiness(home));
    if (!ready.sufficient)
        return Error("Corvane needs at least " + std::to_string(ready.required_bytes) +
                     " bytes of available storage; only " + std::to_string(ready.available_bytes) +
                     " bytes are available");
    AppState& state = c.state();
    // Read before the workspace is copied and compared again under the lifecycle lock. If it went
    // from 4 to 5 while the models were being resolved, the start is refused instead of running on
    // an outdated capture.
    const uint64_t generation = state.generation();
    model::AgentWorkspaceCapture capture;
    {
        auto workspace = TRY(state.agent_workspace.lock());
        if (!*workspace) return Error("Copy multiple files or a directory before starting Ostra Agent");
        capture = **workspace;
    }
    auto resolved = TRY(agent::resolve_agent_models(state.settings_store, c.credentials));
    auto lifecycle = TRY(state.agent_lifecycle.lock());
    if (state.generation() != generation) return Error("The captured workspace changed while the Agent was starting");
    TRY(state.agent.start(c.resource_dir, shell_events(c.shell), capture, std::move(resolved), prompt, run_id));
    return Json(nullptr);
}

}  // namespace

void agent::register_commands(CommandTable& table) {
    table.add("prepare_agent", Lane::Runtime, [](CommandContext& c) -> Result<Json> {
        std::string run_id = TRY(c.args.text("runId"));
        return start_session(c, std::nullopt, run_id);
    });
    table.add("start_agent", Lane::Runtime, [](CommandContext& c) -> Result<Json> {
        std::string prompt = TRY(c.args.text("prompt"));
        std::string run_id = TRY(c.args.text("runId"));
        return start_session(c, prompt, run_id);
    });
    table.add("follow_up_agent", Lane::Runtime, [](CommandContext& c) -> Result<Json> {
        std::string prompt = TRY(c.args.text("prompt"));
        auto resolved = TRY(agent::resolve_agent_models(c.state().settings_store, c.credentials));
        TRY(c.state().agent.follow_up(prompt, std::move(resolved)));
        return Json(nullptr);
    });
    table.add("abort_agent", Lane::Runtime, [](CommandContext& c) -> Result<Json> {
        // A failed abort returns here, so the cloud call is cancelled only once the abort line has
        // been written.
        TRY(c.state().agent.abort());
        (void)cloud::cancel_active_agent_call();
        return Json(nullptr);
    });
    table.add("get_agent_changes", Lane::Main, [](CommandContext& c) -> Result<Json> {
        return model::to_json(TRY(c.state().agent.changes()));
    });
}

}  // namespace corvane
