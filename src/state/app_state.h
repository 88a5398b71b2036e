#pragma once
// The one shared state of the process, built from the areas' parts; the App owns it and command
// handlers reach it through their context. Each part has its own lock with a fixed text.
// Lock order: agent_lifecycle, capture_jobs, undo_state, undo_vault, agent_workspace,
// current_capture, image_versions, then the agent controller's locks; shortcuts before
// settings_store; settings_store may be taken while agent_lifecycle is held. agent_lifecycle is
// never requested while another lock of the state is held.
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "agent/agent_controller.h"
#include "capture_job/capture_jobs.h"
#include "lib/poison_lock.h"
#include "model/records.h"
#include "settings/settings_store.h"
#include "shortcuts/shortcuts.h"
#include "vault/undo_vault.h"
#include "workspace/image_versions.h"

namespace corvane {

struct AppState {
    AppState(settings::SettingsStore settings, vault::UndoVault vault, shortcuts::ShortcutBindings bindings)
        : settings_store("Settings lock failed", std::move(settings)),
          undo_vault("Undo vault lock failed", std::move(vault)),
          shortcuts("Shortcut lock failed", std::move(bindings)) {}
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    capture_job::CaptureJobs capture_jobs;
    PoisonLock<std::optional<model::AgentWorkspaceCapture>> agent_workspace{"Agent workspace lock failed"};
    PoisonLock<std::optional<model::CaptureResult>> current_capture{"Capture state lock failed"};
    PoisonLock<std::optional<model::AppliedOperation>> undo_state{"Undo state lock failed"};
    PoisonLock<std::map<std::string, workspace::StoredImageVersion>> image_versions{"Image version lock failed"};
    PoisonLock<settings::SettingsStore> settings_store;
    PoisonLock<vault::UndoVault> undo_vault;
    PoisonLock<shortcuts::ShortcutBindings> shortcuts;
    agent::AgentController agent;
    std::atomic<uint64_t> workspace_generation{0};
    PoisonLock<Nothing> agent_lifecycle{"Agent lifecycle lock failed"};

    // workspace_generation: a sequentially consistent increment; readers load with acquire.
    void bump_generation() { workspace_generation.fetch_add(1, std::memory_order_seq_cst); }
    uint64_t generation() const { return workspace_generation.load(std::memory_order_acquire); }
};

}  // namespace corvane
