/*
 * Builds the list of models an agent run may use, each paired with the key to call it.
 * resolve_model_settings picks the agent model, refuses bad combinations before any request,
 * fetches the cloud data once if a cloud entry exists, and then expands or copies each entry in
 * order. A cloud entry becomes two models that share one session token. The finished list goes
 * through model_settings_identity, which hashes it into a fingerprint.
 */
#include "ai/resolve.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <openssl/sha.h>

#include "lib/hex.h"
#include "lib/json_text.h"
#include "lib/utf8.h"

namespace corvane::ai {

namespace {

struct CloudData {
    cloud::CloudAgentCredentials credentials;
    cloud::CloudModelCatalog catalog;
};

Result<CloudData> fetch_cloud_data(const std::shared_ptr<cloud::AgentCloud>& cloud) {
    auto data = TRY(cloud->fetch_agent_cloud_data());
    return CloudData{std::move(data.credentials), std::move(data.catalog)};
}

}  // namespace

// Writes the JSON by hand in a fixed field order, then hashes it. Order counts: swapping two
// models or two fields changes the result, and an empty list hashes "[]".
Result<std::string> model_settings_identity(const std::vector<ModelConfig>& configs) {
    std::string json = "[";
    bool ok = true;
    for (size_t i = 0; i < configs.size() && ok; ++i) {
        const ModelConfig& c = configs[i];
        if (i) json += ',';
        const std::pair<const char*, std::string_view> fields[] = {
            {"id", c.id},
            {"name", c.name},
            {"description", c.description},
            {"capability", c.capability},
            {"kind", c.provider.kind},
            {"baseUrl", c.provider.base_url},
            {"model", c.provider.model},
            {"apiKey", c.provider.api_key.view()},
        };
        json += '{';
        for (size_t f = 0; f < std::size(fields) && ok; ++f) {
            if (f) json += ',';
            json += '"';
            json += fields[f].first;
            json += "\":";
            // Checked before the text is appended. A failure ends both loops, and the half-built
            // JSON is wiped, not hashed.
            ok = utf8::is_valid(fields[f].second);
            if (ok) append_json_string(json, fields[f].second);
        }
        json += '}';
    }
    json += ']';
    if (!ok) {
        wipe_string(json);
        return Error("The AI model settings are invalid");
    }
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t*>(json.data()), json.size(), digest);
    // The text contains API keys, so it is cleared once the digest is taken.
    wipe_string(json);
    return hex::encode(digest, sizeof digest);
}

Result<ResolvedModelSettings> resolve_model_settings(std::vector<ModelConfig> configs,
                                                     std::shared_ptr<cloud::AgentCloud> cloud) {
    ResolvedModelSettings resolved;
    const ModelConfig* agent = nullptr;
    for (const auto& c : configs) {
        // The first agent entry in list order wins.
        if (c.capability == "agent") {
            agent = &c;
            break;
        }
    }
    if (!agent) return Error("Configure one Agent model before editing");
    resolved.agent_model_id = agent->id;

    bool has_cloud = false, has_reserved_id = false;
    for (const auto& c : configs) {
        has_cloud = has_cloud || c.provider.kind == k_cloud_kind;
        has_reserved_id = has_reserved_id || c.id == k_cloud_image_model_id;
    }
    // The cloud image model takes this id; a user model of the same id would be paired with
    // the cloud session token.
    if (has_cloud && has_reserved_id) return Error("Each configured model must have a unique identifier");

    std::optional<CloudData> cloud_data;
    // Fetched once, before the loop. The loop reads cloud_data only for entries of the cloud kind,
    // the same test that set has_cloud.
    if (has_cloud) cloud_data = TRY(fetch_cloud_data(cloud));

    for (const auto& c : configs) {
        if (c.provider.kind == k_cloud_kind) {
            const cloud::CloudModelSummary* image = nullptr;
            for (const auto& m : cloud_data->catalog.models) {
                if (m.capability == "image" && m.id == cloud_data->catalog.preferences.image_model_id) {
                    image = &m;
                    break;
                }
            }
            if (!image) return Error("The selected Corvane Cloud image model is unavailable");
            // A cloud entry adds one extra model: 15 entries with one cloud entry give at most 16
            // models, and a 16th entry is refused.
            if (configs.size() > 15)
                return Error("Remove one configured specialist to use the Corvane Cloud image model");

            ResolvedAgentModel own;
            // Copying the entry keeps its id, so agent_model_id still matches when the agent
            // itself is the cloud model. Kind, address and model are then replaced so it is called
            // like a custom OpenAI provider.
            own.config = c;
            own.config.provider.kind = std::string(k_custom_openai_kind);
            own.config.provider.base_url = cloud_data->credentials.base_url;
            own.config.provider.model = cloud_data->credentials.model;
            // The token goes beside the config, not into it, so a new session token alone does not
            // change the identity.
            own.config.provider.api_key = SecretBytes();
            own.api_key = cloud_data->credentials.session_token;
            resolved.models.push_back(std::move(own));

            ResolvedAgentModel specialist;
            specialist.config.id = k_cloud_image_model_id;
            specialist.config.name = image->name;
            specialist.config.description = "Corvane Cloud image generation and editing model selected by the user.";
            specialist.config.capability = "image";
            specialist.config.provider.kind = std::string(k_custom_openai_kind);
            specialist.config.provider.base_url = cloud_data->credentials.base_url;
            specialist.config.provider.model = image->id;
            specialist.api_key = cloud_data->credentials.session_token;
            resolved.models.push_back(std::move(specialist));
            continue;
        }
        auto key = load_api_key(c.provider);
        if (!key) {
            // The run cannot start without its agent, so here the key error is passed on.
            if (c.capability == "agent") return key.release_error();
            continue;  // a specialist without a key is left out
        }
        resolved.models.push_back(ResolvedAgentModel{c, key.release_value()});
    }

    // Only models that made it into the run count, so a specialist skipped for lack of a key does
    // not affect the identity until its key can be loaded.
    std::vector<ModelConfig> covered;
    for (const auto& m : resolved.models) covered.push_back(m.config);
    resolved.identity = TRY(model_settings_identity(covered));
    return resolved;
}

}  // namespace corvane::ai
