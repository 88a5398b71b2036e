// Harness operations on the real native module (corvane-headless --native=x11).
#include "corvane_native.h"
#include "harness.h"

namespace corvane::headless {

void register_native_harness(HarnessTable& table) {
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
