// Harness operations on the global shortcuts and the tray: a press or release reported by the
// system, the service calls made so far, the tray menu and choosing one of its items.
#include "app/lifetime.h"
#include "harness.h"
#include "shortcuts/shortcuts.h"
#include "shortcuts/tray.h"

namespace corvane::headless {

void register_shortcut_harness(HarnessTable& table) {
    table["shortcut_event"] = [](HarnessContext& c) -> Result<Json> {
        if (!c.line.contains("value") || !c.line["value"].is_string()) return Error("value must be a hotkey text");
        auto hotkey = shortcuts::parse_hotkey(c.line["value"].get<std::string>());
        // A well-typed text that parse_hotkey refuses gets the same error as a missing value.
        if (!hotkey) return Error("value must be a hotkey text");
        // Without "pressed" the event is a press. If it is given, only the JSON value true counts
        // as one; false or the text "true" reports a release.
        bool pressed = !c.line.contains("pressed") || c.line["pressed"] == true;
        handle_shortcut_event(c.app, *hotkey, pressed);
        return Json(nullptr);
    };
    table["shortcut_calls"] = [](HarnessContext& c) -> Result<Json> {
        Json list = Json::array();
        for (const auto& call : c.shell.shortcut_calls()) list.push_back(call);
        return list;
    };
    table["tray_menu"] = [](HarnessContext& c) -> Result<Json> {
        auto menu = c.shell.tray_menu(shortcuts::k_tray_id);
        // Null says that the shell keeps no menu under this id, while a menu without items answers
        // [].
        if (!menu) return Json(nullptr);
        Json list = Json::array();
        for (const auto& item : *menu) {
            Json entry = Json::object();
            // Separators stay in the list as {"separator": true}, so a test sees the menu's full
            // order and grouping.
            if (item.separator()) {
                entry["separator"] = true;
            } else {
                entry["id"] = item.id;
                entry["label"] = item.label;
            }
            list.push_back(entry);
        }
        return list;
    };
    table["tray_choose"] = [](HarnessContext& c) -> Result<Json> {
        if (!c.line.contains("item") || !c.line["item"].is_string()) return Error("item must be a text");
        // The id is passed on without a look at the current menu, so a test can also choose an
        // item that the menu does not show.
        handle_tray_menu_event(c.app, c.line["item"].get<std::string>());
        return Json(nullptr);
    };
}

}  // namespace corvane::headless
