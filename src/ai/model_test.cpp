/*
 * Finds a saved model by id and proves it can be reached, by one of three routes. A cloud model
 * asks for agent credentials, an image model sends a GET with its key, and anything else runs a
 * small real edit through direct_edit. Each route ends in a ready sentence or an error, and the
 * first failure stops the test.
 */
#include "ai/model_test.h"

#include "ai/provider_protocol.h"
#include "cloud/cloud.h"
#include "http/status.h"
#include "lib/secret.h"

namespace corvane::ai {

Result<std::string> test_model(const ModelConfig& config) {
    // The edited text is dropped without being compared with the source, but direct_edit already
    // fails on a blank, unfinished or oversized reply.
    TRY(direct_edit(config.provider, "Reply with exactly the source text.", "Corvane connection test"));
    return config.name + " is ready.";
}

Result<std::string> test_image_provider(const ModelConfig& config) {
    TRY(validate_base_url(config.provider.base_url));
    SecretBytes key = TRY(load_api_key(config.provider));
    auto client = provider_client(k_image_test_time_limit);
    if (!client) return Error("The AI client could not be initialized");
    http::Request request("GET", TRY(endpoint(config.provider.base_url, "models")));
    std::string authorization;
    // 7 is the length of "Bearer ", so a 40-byte key reserves 47 bytes and neither append
    // reallocates.
    authorization.reserve(7 + key.size());
    authorization += "Bearer ";
    authorization += key.view();
    key.wipe();
    request.headers.push_back({"Authorization", std::move(authorization)});
    auto sent = client->send(std::move(request));
    if (!sent) return Error("The image provider connection test failed");
    int status = (*sent)->status();
    // The body is never read: the status alone answers the test.
    if (status < 200 || status > 299)
        return Error("The image provider rejected the connection test (" + http::status_text(status) + ")");
    return config.name + " is ready for image requests.";
}

Result<std::string> test_ai_model(const SavedModelsLoader& load_saved, std::string_view model_id) {
    // The list (and every key in it) is wiped when it goes out of scope.
    std::vector<ModelConfig> models = TRY(load_saved());
    // Points into models, so the list must stay alive until the chosen test returns.
    const ModelConfig* config = nullptr;
    for (const auto& model : models) {
        if (model.id == model_id) {
            config = &model;
            break;
        }
    }
    if (!config) return Error("The selected model is no longer configured");

    if (config->provider.kind == k_cloud_kind) {
        if (!cloud::is_authenticated()) return Error("Connect a Corvane Cloud account first");
        // The session is only proven, then dropped (its token is wiped with it).
        TRY(cloud::agent_cloud()->create_agent_credentials());
        return config->name + " is ready.";
    }
    if (config->capability == "image") return test_image_provider(*config);
    return test_model(*config);
}

}  // namespace corvane::ai
