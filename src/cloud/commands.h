#pragma once
// Registers sign-in, the account and the cloud models in the command table.
namespace corvane {
class CommandTable;
}

namespace corvane::cloud {

void register_commands(CommandTable& table);

}  // namespace corvane::cloud
