#pragma once
// Start-up's setup step, the lifetime handlers and the settings the shells read, shared by the GTK
// shell and corvane-headless.
// Everything here runs on the main thread unless a function says otherwise.
#include <optional>
#include <string>

#include "app/app.h"
#include "lib/result.h"
#include "shortcuts/hotkey.h"

namespace corvane {

// The setup step. On success the App holds its AppState.
Result<void> setup_application(App& app);

// The line written to standard error when the setup step fails (the process then exits 101).
std::string setup_failure_line(const std::string& text);

// Cancels the running capture, whatever its id, then asks the shell to exit with status 0.
void quit_app(App& app);
// The same for a command, which holds the shell and the state (null before the setup step).
void quit_app(ShellServices& shell, AppState* state);

// Called by the shells on every way out of the process: stops the agent runtime child (asked to
// exit, killed after about three seconds), so it never outlives the application.
void stop_agent_for_exit(App& app);
// Called by the shells on a clean way out, after stop_agent_for_exit: checkpoints and closes the
// undo journal, so that no -wal or -shm file is left in the home. Waits for an operation that
// holds the journal to end.
void close_journal_for_exit(App& app);

// A close request of a window: the window "main" is hidden instead. Answers whether the close
// is prevented (true for "main", false for any other window).
bool handle_close_requested(App& app, const std::string& label);

// The reopen event: show, unminimise and focus the window, each failure ignored.
void handle_reopen(App& app);
// A second launch (called on any thread; the window work is posted to the main thread):
// show and focus, not unminimise.
void handle_second_instance(App& app);

// The language chosen in Settings ("system" or a language tag), as get_language_preference
// answers it; nothing before the setup step, when none is stored or the settings are unreadable.
std::optional<std::string> language_preference(App& app);

// A press or release of a registered global shortcut, as the system reported it.
void handle_shortcut_event(App& app, const shortcuts::Hotkey& hotkey, bool pressed);
// The tray menu item the user chose, by id.
void handle_tray_menu_event(App& app, const std::string& item_id);

}  // namespace corvane
