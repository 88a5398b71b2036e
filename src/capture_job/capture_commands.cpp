/*
 * Connects the capture command names to the capture functions and the job registry, turning JSON
 * arguments into typed values and results back into JSON. Every handler is registered on the main
 * lane, and TRY hands a bad argument or a refused capture back as the command's error.
 */
#include "capture_job/capture.h"
#include "capture_job/commands.h"
#include "command/command_table.h"
#include "state/app_state.h"

namespace corvane {

void capture_job::register_commands(CommandTable& table) {
    table.add("capture_clipboard", Lane::Main, [](CommandContext& c) -> Result<Json> {
        return Json(TRY(capture_job::install_capture(c.shell, c.state())));
    });
    table.add("capture_paths", Lane::Main, [](CommandContext& c) -> Result<Json> {
        auto paths = TRY(c.args.text_list("paths"));
        return Json(TRY(capture_job::capture_paths(c.shell, c.state(), std::move(paths))));
    });
    table.add("cancel_capture", Lane::Main, [](CommandContext& c) -> Result<Json> {
        uint64_t id = TRY(c.args.u64("captureId"));
        // An unknown or outdated id still answers null, since cancel fails only when the
        // registry's lock does.
        TRY(c.state().capture_jobs.cancel(id));
        return Json(nullptr);
    });
    table.add("get_capture_progress", Lane::Main, [](CommandContext& c) -> Result<Json> {
        auto progress = TRY(c.state().capture_jobs.snapshot());
        // Null until a first capture has begun; afterwards the running or last finished report is
        // given.
        return progress ? capture_job::to_json(*progress) : Json(nullptr);
    });
    table.add("get_current_capture", Lane::Main, [](CommandContext& c) -> Result<Json> {
        auto current = TRY(capture_job::get_current_capture(c.state()));
        return current ? model::to_json(*current) : Json(nullptr);
    });
}

}  // namespace corvane
