/*
 * Keeps one global hotkey per action in step between the system, the settings store and the
 * bindings in memory. At start-up the actions take turns trying candidates, and a shared `taken`
 * list keeps their hotkeys distinct. A later change swaps the system registration first, then
 * writes the store, then updates memory, so a failure is undone by registering the old hotkey
 * again. A press goes the other way: the reported hotkey is looked up in the bindings and its
 * action is run.
 */
#include "shortcuts/shortcuts.h"

#include <algorithm>

#include "capture_job/capture.h"
#include "platform/shell.h"
#include "settings/settings_store.h"
#include "state/app_state.h"

namespace corvane::shortcuts {

namespace {

Hotkey hotkey(uint8_t modifiers, const char* code) { return Hotkey{modifiers, code}; }

bool contains(const std::vector<Hotkey>& list, const Hotkey& hotkey) {
    return std::find(list.begin(), list.end(), hotkey) != list.end();
}

// Stores the canonical text; a failed write is the caller's to ignore or report.
Result<void> store_text(settings::SettingsStore& store, std::string_view key, const Hotkey& hotkey) {
    return store.set(std::string(key), FreeJson(format_hotkey(hotkey)));
}

// A stored text that is a string, parses and has at least two modifiers.
std::optional<Hotkey> stored_binding(const settings::SettingsStore& store, std::string_view key) {
    auto text = store.get_string(std::string(key));
    if (!text) return std::nullopt;
    auto parsed = parse_hotkey(*text);
    // The same minimum of two modifiers that set_shortcut demands. A stored text that fails it
    // counts as absent, and start-up moves on to the default.
    if (!parsed || parsed->modifier_count() < 2) return std::nullopt;
    return parsed;
}

}  // namespace

std::string_view action_name(Action action) {
    switch (action) {
    case Action::UseClipboard: return "useClipboard";
    case Action::NewTask: return "newTask";
    case Action::OpenApp: return "openApp";
    }
    // Each enumerator returns above, so only a value cast from outside the enum gets here.
    return {};
}

std::optional<Action> action_from_name(std::string_view name) {
    // Searches through action_name, so the two directions cannot drift apart. The match is exact,
    // case included.
    for (Action action : k_actions)
        if (action_name(action) == name) return action;
    return std::nullopt;
}

std::string_view settings_key(Action action) {
    switch (action) {
    case Action::UseClipboard: return "globalShortcut";
    case Action::NewTask: return "newTaskShortcut";
    case Action::OpenApp: return "openAppShortcut";
    }
    return {};
}

Result<void> ShellRegistrar::register_hotkey(const Hotkey& hotkey) { return m_shell.register_shortcut(hotkey); }
Result<void> ShellRegistrar::unregister_hotkey(const Hotkey& hotkey) { return m_shell.unregister_shortcut(hotkey); }

const std::array<Hotkey, 6>& candidate_table() {
    // Row order matters: default_shortcuts takes the first three rows, and start-up tries the rows
    // from top to bottom. The rows must stay different from each other, or two actions could share
    // a default.
    static const std::array<Hotkey, 6> table = {
        hotkey(k_shift | k_super, "Space"), hotkey(k_shift | k_super, "KeyK"), hotkey(k_shift | k_alt, "Space"),
        hotkey(k_alt | k_super, "Space"),   hotkey(k_alt | k_super, "KeyK"),   hotkey(k_shift | k_super, "KeyP"),
    };
    return table;
}

ShortcutBindings default_shortcuts() {
    const auto& table = candidate_table();
    return ShortcutBindings{{table[0], table[1], table[2]}};
}

Hotkey load_and_register_shortcut(Registrar& registrar, settings::SettingsStore& store, std::string_view key,
                                  const Hotkey& fallback, std::vector<Hotkey>& taken) {
    // The stored binding, the action's default, then the whole table (duplicates stay).
    std::vector<Hotkey> candidates;
    if (auto stored = stored_binding(store, key)) candidates.push_back(*stored);
    candidates.push_back(fallback);
    for (const auto& row : candidate_table()) candidates.push_back(row);

    // For example, OpenApp has no stored text and the system refuses its default, Shift+Alt+Space.
    // If the first two actions hold their defaults, rows 1 and 2 are skipped as taken, row 3 tries
    // the refused default once more, and row 4, Alt+Super+Space, is next.
    for (const auto& candidate : candidates) {
        if (contains(taken, candidate)) continue;
        if (!registrar.register_hotkey(candidate)) continue;
        // The hotkey already works in the system, so a failed write does not undo the choice. A
        // successful write replaces the stored text, and the next start tries this hotkey first.
        taken.push_back(candidate);
        (void)store_text(store, key, candidate);
        return candidate;
    }
    // Nothing registered: the action keeps a binding the system never reports, still distinct
    // from the other actions' bindings.
    Hotkey chosen = fallback;
    // During start-up at most two hotkeys are taken when an action gets here, and the table has
    // six different rows, so a free one is found.
    for (const auto& candidate : candidates) {
        if (!contains(taken, candidate)) {
            chosen = candidate;
            break;
        }
    }
    taken.push_back(chosen);
    (void)store_text(store, key, chosen);
    return chosen;
}

ShortcutBindings register_startup_shortcuts(Registrar& registrar, settings::SettingsStore& store) {
    ShortcutBindings defaults = default_shortcuts();
    ShortcutBindings chosen;
    std::vector<Hotkey> taken;
    // The order decides who wins a clash: if two actions have the same stored text, the earlier
    // one gets it and the later one falls back to its default.
    for (Action action : k_actions)
        chosen[action] = load_and_register_shortcut(registrar, store, settings_key(action), defaults[action], taken);
    return chosen;
}

ShortcutBindings register_startup_shortcuts(ShellServices& shell, settings::SettingsStore& store) {
    ShellRegistrar registrar(shell);
    return register_startup_shortcuts(registrar, store);
}

Result<Json> get_shortcuts(PoisonLock<ShortcutBindings>& bindings) {
    // Works on a copy, so the texts are formatted from one consistent set of bindings.
    ShortcutBindings copy = *TRY(bindings.lock());
    Json answer = Json::object();
    for (Action action : k_actions) answer[std::string(action_name(action))] = format_hotkey(copy[action]);
    return answer;
}

Result<std::string> set_shortcut(Registrar& registrar, PoisonLock<ShortcutBindings>& bindings,
                                 PoisonLock<settings::SettingsStore>& store, std::string_view action_text,
                                 std::string_view value) {
    auto action = action_from_name(action_text);
    if (!action) return Error("Unknown shortcut action");
    auto wanted = parse_hotkey(value);
    if (!wanted) return Error("Choose a valid keyboard shortcut");
    if (wanted->modifier_count() < 2) return Error("Use at least two modifier keys for a global shortcut");

    // This guard lives to the end of the function, so the clash check, the swap and the update all
    // see the same bindings. The settings store is locked while it is held, which is the order
    // AppState lays down.
    auto held = TRY(bindings.lock());
    const Hotkey current = (*held)[*action];
    if (*wanted == current) return format_hotkey(current);
    // Two actions with one hotkey could not be told apart on a press: handle_shortcut_event stops
    // at the first match.
    for (Action other : k_actions)
        if (other != *action && (*held)[other] == *wanted)
            return Error("That shortcut is already assigned to another Corvane action");

    (void)registrar.unregister_hotkey(current);
    // `current` may be a binding that start-up kept without getting it registered, so the result
    // of unregistering it does not matter. If the new hotkey is refused, the old one is registered
    // again before the error is answered.
    if (auto registered = registrar.register_hotkey(*wanted); !registered) {
        (void)registrar.register_hotkey(current);
        return Error("That shortcut is unavailable: " + registered.error_text());
    }
    // From here on a failure hands the system its earlier binding back.
    auto restore = [&] {
        (void)registrar.unregister_hotkey(*wanted);
        (void)registrar.register_hotkey(current);
    };
    auto settings = store.lock();
    if (!settings) {
        restore();
        return settings.release_error();
    }
    // The store is written before memory changes, so a failed write leaves only the system
    // registration to put back.
    if (auto written = store_text(*settings.value(), settings_key(*action), *wanted); !written) {
        restore();
        return written.release_error();
    }
    settings.value().unlock();
    (*held)[*action] = *wanted;
    return format_hotkey(*wanted);
}

void handle_shortcut_event(ShellServices& shell, AppState* state, const Hotkey& hotkey, bool pressed) {
    if (!state) return;
    std::optional<Action> matched;
    {
        // The block ends the guard before the action runs, so a capture is not started with the
        // bindings locked.
        auto held = state->shortcuts.lock();
        if (!held) return;
        for (Action action : k_actions) {
            if ((*held.value())[action] == hotkey) {
                matched = action;
                break;
            }
        }
    }
    // Releases are reported as well as presses; acting on both would run the action twice for one
    // keystroke.
    if (!matched || !pressed) return;
    switch (*matched) {
    case Action::UseClipboard:
        capture_job::capture_from_native_entry(shell, *state);
        break;
    case Action::NewTask:
        if (shell.has_window()) {
            shell.show_window();
            shell.unminimize_window();
            shell.focus_window();
        }
        // The event is sent even when there is no window to bring forward.
        shell.emit("corvane://new-task", Json(nullptr));
        break;
    case Action::OpenApp:
        if (shell.has_window()) {
            shell.show_window();
            shell.unminimize_window();
            shell.focus_window();
        }
        break;
    }
}

void install_services_provider(ShellServices& shell, AppState& state) {
    capture_job::install_services_provider(shell, state);
}

}  // namespace corvane::shortcuts
