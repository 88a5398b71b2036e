#pragma once
// Registers the shortcut and tray commands in the command table.
namespace corvane {
class CommandTable;
}

namespace corvane::shortcuts {

void register_commands(CommandTable& table);

}  // namespace corvane::shortcuts
