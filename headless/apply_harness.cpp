// Harness operations for applying changes: what the fake native layer was asked when a selection
// was replaced in the source application.
#include "harness.h"
#include "platform/fake_native.h"

namespace corvane::headless {

void register_apply_harness(HarnessTable& table) {
    // {"harness": "selection_request"}: the last replace-selection request, or null.
    table["selection_request"] = [](HarnessContext&) -> Result<Json> {
        auto request = platform::fake::last_selection_request();
        if (!request) return Json(nullptr);
        Json out = Json::object();
        out["processId"] = request->process_id;
        out["expectedText"] = request->expected_text;
        out["replacement"] = request->replacement;
        out["windowTitle"] = request->window_title;
        out["clipboardSequence"] = request->clipboard_sequence;
        return out;
    };
}

}  // namespace corvane::headless
