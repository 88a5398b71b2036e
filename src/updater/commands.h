#pragma once
// Registers checking for and installing updates in the command table.
namespace corvane {
class CommandTable;
}

namespace corvane::updater {

void register_commands(CommandTable& table);

}  // namespace corvane::updater
