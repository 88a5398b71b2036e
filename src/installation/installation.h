#pragma once
// The anonymous installation heartbeat, which reports the installation's identity
// (cloud/installation_id.h) to the vendor service. Safe from any thread.
#include <filesystem>
#include <string>

#include "cloud/installation_id.h"
#include "lib/result.h"

namespace corvane::installation {

// The heartbeat request body (compact JSON, keys in byte order) for an id.
std::string heartbeat_body(const std::string& installation_id);

// POSTs the heartbeat to the vendor service; never reads the answer's body.
Result<void> report_store_installation();

// What a running Corvane answers when its installation was replaced or removed under it: the
// files beside the program (the agent runtime) are gone with the old tree.
inline constexpr const char* k_removed_while_running =
    "Corvane was reinstalled or removed while it was running. Quit Corvane and start it again.";

// True when the program file `program` names (by default the one this process runs) has no name
// left on disk: a reinstall or removal deleted it while the process ran. Safe from any thread.
bool program_removed(const std::filesystem::path& program = "/proc/self/exe");

}  // namespace corvane::installation
