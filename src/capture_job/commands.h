#pragma once
// Registers the capture commands in the command table.
namespace corvane {
class CommandTable;
}

namespace corvane::capture_job {

void register_commands(CommandTable& table);

}  // namespace corvane::capture_job
