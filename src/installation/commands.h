#pragma once
// Registers the installation report in the command table.
namespace corvane {
class CommandTable;
}

namespace corvane::installation {

void register_commands(CommandTable& table);

}  // namespace corvane::installation
