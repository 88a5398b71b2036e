#pragma once
// Registers the review commands in the command table.
namespace corvane {
class CommandTable;
}

namespace corvane::review_export {

void register_commands(CommandTable& table);

}  // namespace corvane::review_export
