// Harness operations on the real native module (corvane-headless --native=x11).
#include "corvane_native.h"
#include "harness.h"
#include "platform/native_table.h"

namespace corvane::headless {

void register_native_harness(HarnessTable& table) {
    // The core calls the real module instead of the fake from now on.
    static const cv_native_table x11 = {cv_capture_clipboard_json, cv_free_string, cv_write_clipboard,
                                        cv_apply_selection,        cv_replace_file, cv_install_services_provider};
    corvane_set_native_table(&x11);
    // The module's capture JSON as it stands (a pending hand-over payload included).
    table["native_snapshot"] = [](HarnessContext&) -> Result<Json> {
        char* raw = cv_capture_clipboard_json();
        if (!raw) return Error("The clipboard could not be read");
        std::string text = raw;
        cv_free_string(raw);
        try {
            return Json::parse(text);
        } catch (const std::exception& e) {
            return Error(std::string("invalid capture JSON: ") + e.what());
        }
    };
}

}  // namespace corvane::headless
