/*
 * Asks the cloud service to cancel the agent call under way, and succeeds without a request when
 * no tokens are stored.
 */
#include "cloud/cloud.h"
#include "cloud/transport.h"

namespace corvane::cloud {

Result<void> cancel_active_agent_call() {
    auto doc = load_auth();
    // A document that cannot be loaded is treated like one without tokens.
    if (!doc || !doc->tokens) return {};
    AuthenticatedCall call;
    call.method = "POST";
    call.path = "/api/desktop/agent/cancel";
    call.not_signed_in = "Connect your Corvane account before using Cloud Agent";
    call.send_failure = "The Corvane Cloud Agent call could not be cancelled";
    call.retry_failure = call.send_failure;
    call.total_timeout = std::chrono::seconds(10);
    // The content of the answer is ignored; only the request's own success counts.
    return authenticated_request(call, [](const FreeJson&) -> Result<void> { return {}; });
}

}  // namespace corvane::cloud
