#pragma once
// Registers tasks and image versions in the command table.
namespace corvane {
class CommandTable;
}

namespace corvane::workspace {

void register_commands(CommandTable& table);

// The parts register_commands composes.
void register_image_commands(CommandTable& table);
void register_task_commands(CommandTable& table);

}  // namespace corvane::workspace
