/*
 * Adds two commands to the table, both on the main lane: one answers the platform compatibility as
 * JSON, the other quits the app and answers null.
 */
#include "lib/command_table.h"
#include "lib/dispatcher.h"
#include "lib/lifetime.h"
#include "platform/compatibility.h"

namespace corvane {

void register_lib_commands(CommandTable& table) {
    table.add("get_platform_compatibility", Lane::Main, [](CommandContext&) -> Result<Json> {
        return platform::to_json(platform::platform_compatibility());
    });
    table.add("quit_app", Lane::Main, [](CommandContext& c) -> Result<Json> {
        quit_app(c.app);
        return Json(nullptr);
    });
}

}  // namespace corvane
