#pragma once
// Registers the settings commands in the command table.
namespace corvane {
class CommandTable;
}

namespace corvane::settings {

void register_commands(CommandTable& table);

}  // namespace corvane::settings
