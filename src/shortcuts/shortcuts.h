#pragma once
#include <string>
#include <vector>

#include "lib/result.h"

namespace corvane::shortcuts {

// The three registered hotkeys in the order: use clipboard, new task, open application.
struct ShortcutBindings {
    std::vector<std::string> hotkeys;
};

}  // namespace corvane::shortcuts

namespace corvane {
class App;
namespace settings { class SettingsStore; }
}  // namespace corvane

namespace corvane::shortcuts {
// Setup step 9: registers the three shortcuts with fallbacks and stores their texts.
// (Filled in by the shortcuts area.)
ShortcutBindings register_startup_shortcuts(App& app, settings::SettingsStore& store);
// Setup step 13: the desktop's selection-capture entry.
void install_services_provider(App& app);
// Setup step 14: the tray icon "main" and its menu. Answers the shell's text on failure.
Result<void> build_tray(App& app);
}  // namespace corvane::shortcuts
