/*
 * Builds the tray menu from a set of labels and acts on the item the user picks. Start-up uses the
 * default labels, and a later change builds the whole menu again with new texts. The item ids stay
 * the same throughout, and the event handler goes by them, never by the labels.
 */
#include "shortcuts/tray.h"

#include "capture_job/capture.h"
#include "command/args.h"
#include "platform/shell.h"
#include "shortcuts/shortcuts.h"

namespace corvane::shortcuts {

Result<TrayLabels> tray_labels_from_json(const Json& value) {
    if (!value.is_object()) return Error(type_error(value, "struct TrayLabels"));
    TrayLabels labels;
    // Fields are checked in this order and the first one missing or of the wrong type ends the
    // reading. Other members of the record are ignored.
    for (auto [key, field] : {std::pair{"show", &labels.show}, std::pair{"capture", &labels.capture},
                              std::pair{"settings", &labels.settings}, std::pair{"quit", &labels.quit}}) {
        auto it = value.find(key);
        if (it == value.end()) return Error(std::string("missing field `") + key + "`");
        if (!it->is_string()) return Error(type_error(*it, "a string"));
        *field = it->get<std::string>();
    }
    return labels;
}

TrayMenu build_tray_menu(const TrayLabels& labels) {
    // An item made from empty braces has an empty id, which is what marks a separator.
    return {
        {"show", labels.show}, {"capture", labels.capture}, {}, {"settings", labels.settings}, {}, {"quit", labels.quit},
    };
}

Result<void> build_tray(ShellServices& shell) { return shell.build_tray(k_tray_id, build_tray_menu(TrayLabels{})); }

Result<void> set_tray_labels(ShellServices& shell, const TrayLabels& labels) {
    TrayMenu menu = build_tray_menu(labels);
    if (!shell.has_tray(k_tray_id)) return Error("Corvane tray icon is unavailable");
    return shell.set_tray_menu(k_tray_id, menu);
}

void handle_tray_menu_event(ShellServices& shell, AppState* state, const std::string& item_id,
                            const std::function<void()>& quit) {
    if (item_id == "settings") {
        if (shell.has_window()) {
            shell.show_window();
            shell.unminimize_window();
            shell.focus_window();
        }
        shell.emit("corvane://open-settings", Json(nullptr));
    } else if (item_id == "capture") {
        // A capture needs the state, so without one the choice does nothing; the other items work
        // regardless.
        if (state) capture_job::capture_from_native_entry(shell, *state);
    } else if (item_id == "quit") {
        quit();
    } else if (shell.has_window()) {
        // "show" (and any other id): no unminimise.
        shell.show_window();
        shell.focus_window();
    }
}

}  // namespace corvane::shortcuts
