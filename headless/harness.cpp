#include "harness.h"
#include "lib/fault.h"

namespace corvane::headless {

void register_core_harness(HarnessTable& table) {
    table["window_calls"] = [](HarnessContext& c) -> Result<Json> {
        Json list = Json::array();
        for (const auto& call : c.shell.window_calls()) list.push_back(call);
        return list;
    };
    // {"harness": "set_fault", "point": P, "errno": N}: from now on the fault point P answers N
    // (0 clears it), as CORVANE_FAULTS sets it at start-up; for faults a test needs after start-up.
    table["set_fault"] = [](HarnessContext& c) -> Result<Json> {
        if (!c.line.contains("point") || !c.line["point"].is_string() || !c.line.contains("errno") ||
            !c.line["errno"].is_number_integer())
            return Error("set_fault needs a text `point` and a number `errno`");
        fault::set_fault(c.line["point"].get<std::string>(), c.line["errno"].get<int>());
        return Json(nullptr);
    };
}

void register_review_harness(HarnessTable& table);

void register_all_harness(HarnessTable& table) {
    register_core_harness(table);
    register_review_harness(table);
    register_capture_harness(table);
    register_apply_harness(table);
    register_shortcut_harness(table);
}

}  // namespace corvane::headless
