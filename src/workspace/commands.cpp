/*
 * Fills the command table with the image commands, then the task commands.
 */
#include "workspace/commands.h"

namespace corvane::workspace {

void register_commands(CommandTable& table) {
    register_image_commands(table);
    register_task_commands(table);
}

}  // namespace corvane::workspace
