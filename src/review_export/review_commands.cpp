#include "command/command_table.h"
#include "lib/fs.h"
#include "lib/utf8.h"
#include "platform/shell.h"
#include "review_export/commands.h"
#include "review_export/review_export.h"
#include "state/app_state.h"
#include "storage/home_lock.h"
#include "workspace/paths.h"

namespace corvane {

namespace {

// Runs on a worker thread of the task runtime. agent_lifecycle is held only while the copy is
// made, never while the opener runs or the save dialog waits for the user.
Result<Json> export_review_copy(CommandContext& c) {
    const std::string path = TRY(c.args.text("path"));
    const std::string source = TRY(c.args.text("source"));
    const std::string expected_hash = TRY(c.args.text("expectedHash"));
    const std::string action = TRY(c.args.text("action"));
    // The save dialog's title, in the page's language.
    const std::optional<std::string> title = TRY(c.args.optional_text("title"));
    TRY(workspace::check_path_text(path));
    if (action == "open") {
        if (!review_export::can_open(path)) return Error("REVIEW_OPEN_UNSUPPORTED");
    } else if (action != "save") {
        return Error("Invalid review action");
    }

    AppState& state = c.state();
    std::optional<std::filesystem::path> folder;
    auto prepared = [&]() -> Result<review_export::ReviewCopy> {
        auto lifecycle = TRY(state.agent_lifecycle.lock());
        // The copy is made in the task's folder in the home, which must still be this process's.
        TRY(storage::check_home_owner());
        std::optional<model::AgentWorkspaceCapture> capture;
        {
            auto workspace = TRY(state.agent_workspace.lock());
            capture = *workspace;
        }
        if (!capture) return Error("There is no active Agent workspace");
        auto copy = TRY(review_export::prepare(*capture, path, source, expected_hash));
        folder = review_export::save_folder(*capture, path);
        return copy;
    }();
    if (!prepared) return prepared.release_error();
    review_export::ReviewCopy copy = prepared.release_value();

    if (action == "open") {
        if (!c.shell.open_path(copy.file())) return Error("REVIEW_OPEN_FAILED");
        // The application that shows the copy reads it from here; a reset or the task's end removes it.
        copy.keep();
        return Json(path);
    }

    ShellServices::SaveDialog dialog;
    dialog.title = title.value_or("");
    dialog.directory = folder;
    dialog.file_name = TRY(review_export::suggested_name(copy));
    auto answer = c.shell.save_dialog(dialog);
    if (!answer) return Error("REVIEW_SAVE_FAILED");
    if (!answer.value()) return Json(nullptr);
    const std::filesystem::path destination = *answer.value();
    if (destination.empty() || !destination.has_filename()) return Error("REVIEW_SAVE_FAILED");
    TRY(review_export::save_new(copy, destination));
    return Json(utf8::lossy(destination.native()));
}

}  // namespace

void review_export::register_commands(CommandTable& table) {
    table.add("export_review_copy", Lane::Runtime, export_review_copy);
}

}  // namespace corvane
