// The cloud model catalog and the user's model choices, both kept at the service.
#include "cloud/catalog.h"

#include "cloud/records.h"
#include "cloud/transport.h"
#include "lib/utf8.h"

namespace corvane {
namespace cloud {

// The reader lambda assigns `catalog` only after read_catalog has accepted the entire record, so a
// malformed entry ends in an error and not in a half-filled catalog.
Result<CloudModelCatalog> get_model_catalog() {
    AuthenticatedCall call;
    call.method = "GET";
    call.path = "/api/desktop/models";
    call.headers.push_back({"x-corvane-show-unavailable-models", "1"});
    call.not_signed_in = "Connect your Corvane account before loading Cloud models";
    call.send_failure = "Corvane could not load the Cloud model catalog";
    call.retry_failure = "Corvane could not retry the Cloud model catalog";
    CloudModelCatalog catalog;
    TRY(authenticated_request(call, [&](const FreeJson& data) -> Result<void> {
        catalog = TRY(read_catalog(data));
        return {};
    }));
    return catalog;
}

// Sends a single capability and model pair but reads back both choices, so the caller learns the
// chat and the image model the service now holds. It neither checks its arguments nor touches the
// cache; set_cloud_model does both.
Result<CloudModelPreferences> save_model_preference(const std::string& capability, const std::string& model_id) {
    AuthenticatedCall call;
    call.method = "PUT";
    call.path = "/api/desktop/models";
    FreeJson body = FreeJson::object();
    body["capability"] = capability;
    body["modelId"] = model_id;
    call.body = std::move(body);
    call.not_signed_in = "Connect your Corvane account before choosing a Cloud model";
    call.send_failure = "Corvane could not save the Cloud model selection";
    call.retry_failure = "Corvane could not retry the Cloud model selection";
    CloudModelPreferences preferences;
    TRY(authenticated_request(call, [&](const FreeJson& data) -> Result<void> {
        preferences = TRY(read_preferences(data));
        return {};
    }));
    return preferences;
}

Result<CloudModelPreferences> set_cloud_model(const std::string& capability, const std::string& model_id) {
    // The capability must match exactly, so "Chat" is refused just like "video". A bad choice is
    // turned away here, before a request is made.
    if ((capability != "chat" && capability != "image") || utf8::is_blank(model_id))
        return Error("Choose a valid Corvane Cloud model");
    auto preferences = TRY(save_model_preference(capability, model_id));
    // Reached only after a successful save, as TRY returns early otherwise. Without it the agent
    // side could go on using a cached catalog with the former preferences.
    invalidate_agent_model_catalog_cache();
    return preferences;
}

}  // namespace cloud
}  // namespace corvane
