// Harness operations on the fake native layer: the clipboard, the frontmost application, the
// answer of replacing a selection, the desktop's selection requests and the native capture entry.
#include "capture_job/capture.h"
#include "harness.h"
#include "platform/fake_native.h"

namespace corvane::headless {

namespace {

// A field that is missing or of another type keeps its default instead of failing: a processId of
// "12" is a text and is passed over.
platform::fake::Frontmost frontmost_of(const Json& line) {
    platform::fake::Frontmost f;
    if (line.contains("processId") && line["processId"].is_number_integer()) f.process_id = line["processId"].get<int32_t>();
    if (line.contains("applicationId") && line["applicationId"].is_string())
        f.application_id = line["applicationId"].get<std::string>();
    if (line.contains("windowTitle") && line["windowTitle"].is_string())
        f.window_title = line["windowTitle"].get<std::string>();
    return f;
}

// No `paths` gives an empty list. One item that is not a text fails the whole call, so a partial
// list is not returned.
Result<std::vector<std::string>> paths_of(const Json& line) {
    std::vector<std::string> paths;
    if (!line.contains("paths")) return paths;
    if (!line["paths"].is_array()) return Error("paths must be a list of texts");
    for (const auto& p : line["paths"]) {
        if (!p.is_string()) return Error("paths must be a list of texts");
        paths.push_back(p.get<std::string>());
    }
    return paths;
}

}  // namespace

void register_capture_harness(HarnessTable& table) {
    table["set_clipboard"] = [](HarnessContext& c) -> Result<Json> {
        // Paths are checked even when a text is given, so a malformed list fails before the
        // clipboard changes.
        auto paths = TRY(paths_of(c.line));
        // A text wins over paths. With neither, the clipboard is set to an empty list of paths.
        if (c.line.contains("text") && c.line["text"].is_string())
            platform::fake::set_clipboard_text(c.line["text"].get<std::string>(), frontmost_of(c.line));
        else
            platform::fake::set_clipboard_paths(paths, frontmost_of(c.line));
        return Json(platform::fake::change_count());
    };
    table["get_clipboard"] = [](HarnessContext&) -> Result<Json> {
        auto written = platform::fake::written_clipboard();
        return written ? Json(*written) : Json(nullptr);
    };
    table["set_selection_outcome"] = [](HarnessContext& c) -> Result<Json> {
        // A missing outcome reads as empty and ends in the error below, which leaves the earlier
        // setting as it was.
        std::string outcome = c.line.value("outcome", "");
        if (outcome == "applied")
            platform::fake::set_selection_outcome(1);
        else if (outcome == "not_verified")
            platform::fake::set_selection_outcome(0);
        else if (outcome == "accessibility_off")
            platform::fake::set_selection_outcome(-1);
        else
            return Error("unknown outcome " + outcome);
        return Json(nullptr);
    };
    table["service_request"] = [](HarnessContext& c) -> Result<Json> {
        auto paths = TRY(paths_of(c.line));
        // Unlike set_clipboard, this hands over text and paths together, and an absent text stays
        // distinct from an empty one.
        std::optional<std::string> text;
        if (c.line.contains("text") && c.line["text"].is_string()) text = c.line["text"].get<std::string>();
        TRY(platform::fake::service_request(text, paths, frontmost_of(c.line)));
        return Json(nullptr);
    };
    table["native_capture"] = [](HarnessContext& c) -> Result<Json> {
        // Runs with the app's own shell and state. The null answer says only that the call
        // returned.
        capture_job::capture_from_native_entry(c.app.shell(), c.app.state());
        return Json(nullptr);
    };
}

}  // namespace corvane::headless
