#pragma once
// What the core calls of the cloud account. Until the account client exists, nobody is signed in.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud/records.h"
#include "lib/json.h"
#include "lib/result.h"
#include "lib/secret.h"

namespace corvane::cloud {

// The vendor service's origin: the build's fixed origin, or (test builds) the one a test set.
std::string api_base_url();
#ifdef CORVANE_TEST_HOOKS
void set_api_base_url_for_test(std::string origin);
#endif

bool is_authenticated();
std::string account_credits_url();

// Every answer of the vendor service.
struct ApiEnvelope {
    int32_t code = 0;  // 0 means success
    std::string message;
    std::optional<FreeJson> data;
};

// A cloud agent session: the agent base URL, the model name and the session token.
struct CloudAgentCredentials {
    std::string base_url;
    std::string model;
    SecretBytes session_token;
};


// A cloud agent session (reused while it has more than 35 minutes left) for the stored login.
Result<CloudAgentCredentials> create_agent_credentials();
// The catalog for the agent (reused for 5 minutes per login).
Result<CloudModelCatalog> get_agent_model_catalog();
// Asks the service to cancel the cloud agent call in progress, within 10 seconds; answers the
// count the service reports, or 0 without a request when no session is stored.
Result<uint64_t> cancel_active_agent_call();

struct AgentCloudData {
    CloudAgentCredentials credentials;
    CloudModelCatalog catalog;
};

// The account services that model resolution and the agent commands use. Each call blocks its
// thread until answered; safe from any thread.
class AgentCloud : public std::enable_shared_from_this<AgentCloud> {
public:
    virtual ~AgentCloud() = default;
    virtual Result<CloudAgentCredentials> create_agent_credentials() = 0;
    virtual Result<CloudModelCatalog> get_agent_model_catalog() = 0;
    // With no stored tokens it does nothing and succeeds.
    virtual Result<void> cancel_active_agent_call() = 0;
    // Both of the above at once for model resolution; the first failure ends the wait and its
    // text is the answer.
    virtual Result<AgentCloudData> fetch_agent_cloud_data();
};

// The services of this process's account.
std::shared_ptr<AgentCloud> agent_cloud();

#ifdef CORVANE_TEST_HOOKS
// Test seam: the cancel's time limit (zero restores 10 seconds).
void set_cancel_limit_for_test(std::chrono::milliseconds limit);
#endif

inline constexpr const char* k_connect_for_agent = "Connect your Corvane account before using Cloud Agent";
inline constexpr const char* k_connect_for_models = "Connect your Corvane account before loading Cloud models";

}  // namespace corvane::cloud
