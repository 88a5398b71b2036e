#pragma once
// Registers the model settings and provider commands in the command table.
namespace corvane {
class CommandTable;
}

namespace corvane::ai {

void register_commands(CommandTable& table);

}  // namespace corvane::ai
