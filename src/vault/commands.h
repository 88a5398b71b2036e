#pragma once
// Registers Apply and undo in the command table.
namespace corvane {
class CommandTable;
}

namespace corvane::vault {

void register_commands(CommandTable& table);

}  // namespace corvane::vault
