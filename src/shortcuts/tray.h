#pragma once
// The tray icon "main" and its four-item menu. Everything here runs on the main thread; the icon
// itself is the shell's tray service.
#include <functional>
#include <string>

#include "lib/json.h"
#include "lib/result.h"
#include "shortcuts/tray_menu.h"

namespace corvane {
class ShellServices;
struct AppState;
}  // namespace corvane

namespace corvane::shortcuts {

inline constexpr const char* k_tray_id = "main";

struct TrayLabels {
    std::string show = "Show Corvane";
    std::string capture = "Use Current Clipboard";
    std::string settings = "Settings\u2026";
    std::string quit = "Quit Corvane";
};

// Reads a TrayLabels record (all four members required strings); the error is the reason the
// command layer puts after "invalid args `labels` ...".
Result<TrayLabels> tray_labels_from_json(const Json& value);

// show, capture, separator, settings, separator, quit.
TrayMenu build_tray_menu(const TrayLabels& labels);

// Command set_tray_labels.
Result<void> set_tray_labels(ShellServices& shell, const TrayLabels& labels);

// Main thread. The item the user chose, by id. `state` is null before the setup step has run;
// `quit` ends the application.
void handle_tray_menu_event(ShellServices& shell, AppState* state, const std::string& item_id,
                            const std::function<void()>& quit);

}  // namespace corvane::shortcuts
