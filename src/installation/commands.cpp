/*
 * Adds the command that runs the installation report on the Runtime lane and answers JSON null or
 * its error.
 */
#include "command/command_table.h"
#include "installation/commands.h"
#include "installation/installation.h"

namespace corvane {

void installation::register_commands(CommandTable& table) {
    table.add("report_store_installation", Lane::Runtime, [](CommandContext&) -> Result<Json> {
        TRY(installation::report_store_installation());
        return Json(nullptr);
    });
}

}  // namespace corvane
