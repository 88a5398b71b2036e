#pragma once
// Registers the agent commands in the command table.
namespace corvane {
class CommandTable;
}

namespace corvane::agent {

void register_commands(CommandTable& table);

}  // namespace corvane::agent
