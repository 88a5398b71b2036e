#include "harness.h"

namespace corvane::headless {

void register_core_harness(HarnessTable& table) {
    table["window_calls"] = [](HarnessContext& c) -> Result<Json> {
        Json list = Json::array();
        for (const auto& call : c.shell.window_calls()) list.push_back(call);
        return list;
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
