/*
 * Binds the two update commands to the updater, both on the Runtime lane and with the settings
 * fetched at each call; a successful install answers JSON null.
 */
#include "command/command_table.h"
#include "updater/commands.h"
#include "updater/updater.h"

namespace corvane {

void updater::register_commands(CommandTable& table) {
    table.add("check_for_update", Lane::Runtime, [](CommandContext&) -> Result<Json> {
        return updater::check_for_update(updater::current_settings());
    });
    table.add("install_update", Lane::Runtime, [](CommandContext&) -> Result<Json> {
        TRY(updater::install_update(updater::current_settings()));
        return Json(nullptr);
    });
}

}  // namespace corvane
