#include "app/lifetime.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "agent/agent_log.h"
#include "lib/fs.h"
#include "settings/settings_store.h"
#include "shortcuts/shortcuts.h"
#include "shortcuts/tray.h"
#include "storage/home_lock.h"
#include "storage/storage.h"
#include "vault/undo_vault.h"
#include "workspace/task_cleanup.h"

namespace corvane {

std::string setup_failure_line(const std::string& text) {
    return "Failed to setup app: error encountered during setup hook: " + text;
}

Result<void> setup_application(App& app) {
    std::filesystem::path home = TRY(storage::app_home());
    // One process owns the home. The steps below delete task directories and finish or roll back
    // journal groups; run beside another process on the same home they would destroy its live
    // task and its Apply in progress, so a second process stops here having changed nothing.
    app.hold_home_lock(TRY(storage::HomeLock::acquire(home)));
    // Task directories an earlier run left behind; a failure here never stops start-up.
    workspace::cleanup_orphaned_tasks_except(std::nullopt);
    // Expires and rotates the agent logs; their errors are ignored.
    (void)agent::cleanup_agent_logs();
    // An Apply or undo that a crash cut short is finished before anything else can touch the
    // user's files (UndoVault::start).
    vault::UndoVault vault = TRY(vault::UndoVault::start(home, app.credentials()));
    settings::SettingsStore settings = TRY(settings::SettingsStore::open(home));
    // Every action gets a binding, even when the desktop refuses every grab.
    shortcuts::ShortcutBindings bindings = shortcuts::register_startup_shortcuts(app.shell(), settings);
    // From here on the App holds its state, the agent controller inside it; the capture entry and
    // the tray below act on it.
    app.install_state(std::make_unique<AppState>(std::move(settings), std::move(vault), std::move(bindings)));
    shortcuts::install_services_provider(app.shell(), app.state());
    TRY(shortcuts::build_tray(app.shell()));
    return {};
}

void quit_app(App& app) { quit_app(app.shell(), app.state_if_set()); }

void quit_app(ShellServices& shell, AppState* state) {
    if (state) (void)state->capture_jobs.cancel(std::nullopt);
    if (state) (void)state->agent.stop();
    shell.exit(0);
}

void stop_agent_for_exit(App& app) {
    if (app.has_state()) (void)app.state().agent.stop();
}

void close_journal_for_exit(App& app) {
    if (!app.has_state()) return;
    // A broken lock leaves the journal as it is; the next start opens it as after a crash.
    if (auto vault = app.state().undo_vault.lock()) vault.value()->close();
}

bool handle_close_requested(App& app, const std::string& label) {
    if (label != "main") return false;
    app.shell().hide_window();
    return true;
}

void handle_reopen(App& app) {
    app.shell().show_window();
    app.shell().unminimize_window();
    app.shell().focus_window();
}

void handle_second_instance(App& app) {
    app.shell().post_main([&app] {
        app.shell().show_window();
        app.shell().focus_window();
    });
}

void handle_shortcut_event(App& app, const shortcuts::Hotkey& hotkey, bool pressed) {
    shortcuts::handle_shortcut_event(app.shell(), app.state_if_set(), hotkey, pressed);
}

void handle_tray_menu_event(App& app, const std::string& item_id) {
    shortcuts::handle_tray_menu_event(app.shell(), app.state_if_set(), item_id, [&app] { quit_app(app); });
}

}  // namespace corvane
