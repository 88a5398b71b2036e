#pragma once
// Turns the saved model list into the model set of an agent run: the agent model, each model's
// key, the cloud agent session and cloud image model where the cloud is configured, and the
// identity of the set. Runs on a worker thread and holds no application lock.
#include <memory>
#include <string>
#include <vector>

#include "ai/model_config.h"
#include "cloud/cloud.h"
#include "lib/result.h"
#include "lib/secret.h"

namespace corvane::ai {

inline constexpr const char* k_cloud_image_model_id = "corvane_cloud_image";

struct ResolvedAgentModel {
    ModelConfig config;
    SecretBytes api_key;  // a provider's key or the cloud session token; wiped when dropped
};

struct ResolvedModelSettings {
    std::vector<ResolvedAgentModel> models;
    std::string agent_model_id;
    std::string identity;  // 64 lowercase hexadecimal digits
};

// Blocks until resolved. The two cloud requests run at once; the first failure ends the wait
// and the other request's answer is dropped when it comes.
Result<ResolvedModelSettings> resolve_model_settings(std::vector<ModelConfig> configs,
                                                     std::shared_ptr<cloud::AgentCloud> cloud);

// SHA-256 of the configurations as one compact JSON array of all eight keys each.
Result<std::string> model_settings_identity(const std::vector<ModelConfig>& configs);

}  // namespace corvane::ai
