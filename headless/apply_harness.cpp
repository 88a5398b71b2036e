// Harness operations for applying changes: what the fake native layer was asked when a selection
// was replaced in the source application, and the undo of a journaled group by its id alone.
#include "harness.h"
#include "platform/fake_native.h"
#include "vault/undo_vault.h"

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
    // {"harness": "journal_undo", "group": G}: undoes group G straight from the journal, as no command
    // can after a restart (the last application is kept in memory only). Answers the undo's text.
    table["journal_undo"] = [](HarnessContext& c) -> Result<Json> {
        if (!c.line.contains("group") || !c.line["group"].is_string()) return Error("journal_undo needs a text `group`");
        auto vault = TRY(c.app.state().undo_vault.lock());
        std::string message = TRY(vault->undo_by_id(c.line["group"].get<std::string>(), [](const std::string&) -> Result<void> {
            return Error("journal_undo does not restore copied text");
        }));
        return Json(message);
    };
}

}  // namespace corvane::headless
