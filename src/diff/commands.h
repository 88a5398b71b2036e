#pragma once
// Registers the diff commands in the command table.
namespace corvane {
class CommandTable;
}

namespace corvane::diff {

void register_commands(CommandTable& table);

}  // namespace corvane::diff
