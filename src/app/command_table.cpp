/*
 * Fills one table by handing it to each area in turn; the dispatcher calls this once, while
 * building its static table.
 */
#include "app/command_table.h"

#include "agent/commands.h"
#include "ai/commands.h"
#include "capture_job/commands.h"
#include "cloud/commands.h"
#include "command/command_table.h"
#include "diff/commands.h"
#include "installation/commands.h"
#include "review_export/commands.h"
#include "settings/commands.h"
#include "shortcuts/commands.h"
#include "storage/commands.h"
#include "updater/commands.h"
#include "vault/commands.h"
#include "workspace/commands.h"

namespace corvane {

// An area's commands can be dispatched only if its registration is called here: command_table() is
// filled by this function alone and is const afterwards.
void register_all_commands(CommandTable& table) {
    register_app_commands(table);
    settings::register_commands(table);
    storage::register_commands(table);
    cloud::register_commands(table);
    updater::register_commands(table);
    installation::register_commands(table);
    capture_job::register_commands(table);
    agent::register_commands(table);
    ai::register_commands(table);
    vault::register_commands(table);
    shortcuts::register_commands(table);
    diff::register_commands(table);
    workspace::register_commands(table);
    review_export::register_commands(table);
}

}  // namespace corvane
