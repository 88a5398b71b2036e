/*
 * Registers two main-lane commands: one answers the platform's compatibility as JSON, the other
 * quits.
 */
#include "app/command_table.h"
#include "app/dispatcher.h"
#include "app/lifetime.h"
#include "platform/compatibility.h"

namespace corvane {

void register_app_commands(CommandTable& table) {
    table.add("get_platform_compatibility", Lane::Main, [](CommandContext&) -> Result<Json> {
        return platform::to_json(platform::platform_compatibility());
    });
    table.add("quit_app", Lane::Main, [](CommandContext& c) -> Result<Json> {
        // The state is null before the setup step; then only the shell's exit is requested.
        quit_app(c.shell, c.app_state);
        return Json(nullptr);
    });
}

}  // namespace corvane
