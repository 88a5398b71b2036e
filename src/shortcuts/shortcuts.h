#pragma once
// The three global shortcuts: their stored hotkey texts, the registration at start-up with its
// fallbacks, the shortcut commands and the handler of presses. Everything here runs on the main
// thread; the system side (grabbing keys) is the shell's global-shortcut service.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json.h"
#include "lib/poison_lock.h"
#include "lib/result.h"
#include "shortcuts/hotkey.h"

namespace corvane {
class ShellServices;
struct AppState;
namespace settings { class SettingsStore; }
}  // namespace corvane

namespace corvane::shortcuts {

// The actions in their fixed order.
enum class Action { UseClipboard = 0, NewTask = 1, OpenApp = 2 };
inline constexpr std::array<Action, 3> k_actions = {Action::UseClipboard, Action::NewTask, Action::OpenApp};
// "useClipboard", "newTask", "openApp".
std::string_view action_name(Action action);
std::optional<Action> action_from_name(std::string_view name);
// "globalShortcut", "newTaskShortcut", "openAppShortcut".
std::string_view settings_key(Action action);

// The three bindings in action order.
struct ShortcutBindings {
    std::array<Hotkey, 3> hotkeys;
    Hotkey& operator[](Action action) { return hotkeys[static_cast<size_t>(action)]; }
    const Hotkey& operator[](Action action) const { return hotkeys[static_cast<size_t>(action)]; }
};

// The global-shortcut service as this module uses it.
class Registrar {
public:
    virtual ~Registrar() = default;
    virtual Result<void> register_hotkey(const Hotkey& hotkey) = 0;
    virtual Result<void> unregister_hotkey(const Hotkey& hotkey) = 0;
};

// The shell's service behind the Registrar interface.
class ShellRegistrar final : public Registrar {
public:
    explicit ShellRegistrar(ShellServices& shell) : m_shell(shell) {}
    Result<void> register_hotkey(const Hotkey& hotkey) override;
    Result<void> unregister_hotkey(const Hotkey& hotkey) override;

private:
    ShellServices& m_shell;
};

// Rows 1 to 6 of the candidate table, in order.
const std::array<Hotkey, 6>& candidate_table();
// The defaults of the three actions (rows 1 to 3).
ShortcutBindings default_shortcuts();

// Chooses, registers and stores the binding of one action (see the .cpp for the order of
// candidates). Always yields a binding; it is added to `taken`.
Hotkey load_and_register_shortcut(Registrar& registrar, settings::SettingsStore& store, std::string_view key,
                                  const Hotkey& fallback, std::vector<Hotkey>& taken);
// The three actions in order with one shared taken list.
ShortcutBindings register_startup_shortcuts(Registrar& registrar, settings::SettingsStore& store);
// At start-up, through the shell's service.
ShortcutBindings register_startup_shortcuts(ShellServices& shell, settings::SettingsStore& store);

// Command get_shortcuts: the ShortcutSettings record.
Result<Json> get_shortcuts(PoisonLock<ShortcutBindings>& bindings);
// Command set_shortcut: answers the hotkey text now in force for the action. On every failure
// the earlier binding stays registered and in `bindings`.
Result<std::string> set_shortcut(Registrar& registrar, PoisonLock<ShortcutBindings>& bindings,
                                 PoisonLock<settings::SettingsStore>& store, std::string_view action,
                                 std::string_view value);

// Main thread. A press or release of a registered binding, as the system reported it. `state` is
// null before the setup step has run; the press is then ignored.
void handle_shortcut_event(ShellServices& shell, AppState* state, const Hotkey& hotkey, bool pressed);

// At start-up: the desktop's selection-capture entry.
void install_services_provider(ShellServices& shell, AppState& state);
// At start-up: the tray icon "main" and its menu (see tray.h). Answers the shell's text on failure.
Result<void> build_tray(ShellServices& shell);

}  // namespace corvane::shortcuts
