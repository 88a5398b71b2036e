#pragma once
// What the core calls of the cloud account. Until the account client exists, nobody is signed in.
#include <string>

namespace corvane::cloud {

// The vendor service's origin: the build's fixed origin, or the test origin set at start-up.
std::string api_base_url();
void set_api_base_url(std::string origin);

bool is_authenticated();
std::string account_credits_url();

}  // namespace corvane::cloud
