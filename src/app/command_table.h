#pragma once
// The app's command table: its own commands and every area's, composed in one place.
namespace corvane {
class CommandTable;

void register_app_commands(CommandTable& table);

// The app's commands, then each area's register_commands.
void register_all_commands(CommandTable& table);
}  // namespace corvane
