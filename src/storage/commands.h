#pragma once
// Registers the storage commands in the command table.
namespace corvane {
class CommandTable;
}

namespace corvane::storage {

void register_commands(CommandTable& table);

}  // namespace corvane::storage
