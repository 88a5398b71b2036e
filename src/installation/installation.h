#pragma once
// The anonymous installation heartbeat, which reports the installation's identity
// (cloud/installation_id.h) to the vendor service. Safe from any thread.
#include <string>

#include "cloud/installation_id.h"
#include "lib/result.h"

namespace corvane::installation {

// The heartbeat request body (compact JSON, keys in byte order) for an id.
std::string heartbeat_body(const std::string& installation_id);

// POSTs the heartbeat to the vendor service; never reads the answer's body.
Result<void> report_store_installation();

}  // namespace corvane::installation
