/*
 * Exposes the storage figures to the command table: each handler resolves the home through its
 * gate first, so a failing home ends the command with that error before anything is measured.
 */
#include "command/command_table.h"
#include "storage/commands.h"
#include "storage/storage.h"

namespace corvane {

void storage::register_commands(CommandTable& table) {
    table.add("get_storage_usage", Lane::Pool, [](CommandContext&) -> Result<Json> {
        auto home = TRY(storage::app_home());
        return storage::to_json(TRY(storage::usage(home)));
    });
    table.add("get_storage_readiness", Lane::Main, [](CommandContext&) -> Result<Json> {
        auto home = TRY(storage::app_home());
        return storage::to_json(TRY(storage::readiness(home)));
    });
}

}  // namespace corvane
