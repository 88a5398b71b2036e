#pragma once
// What the core calls of the cloud account. Until the account client exists, nobody is signed in.
#include <string>

#include "lib/result.h"

namespace corvane::cloud {

// The vendor service's origin: the build's fixed origin, or the test origin set at start-up.
std::string api_base_url();
void set_api_base_url(std::string origin);

bool is_authenticated();
std::string account_credits_url();
// Asks the service to cancel the cloud agent call in progress (10-second limit); succeeds doing
// nothing when no session is stored.
Result<void> cancel_active_agent_call();

}  // namespace corvane::cloud
