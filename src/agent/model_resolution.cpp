#include "agent/model_resolution.h"

#include "ai/model_settings.h"
#include "app/app.h"
#include "cloud/cloud.h"

namespace corvane::agent {

Result<ai::ResolvedModelSettings> resolve_agent_models(App& app) {
    std::vector<ai::ModelConfig> configs;
    {
        auto settings = TRY(app.state().settings_store.lock());
        configs = ai::load_model_configs(*settings, app.credentials());
    }
    // No lock is held while resolving: it may wait for the cloud service.
    return ai::resolve_model_settings(std::move(configs), cloud::agent_cloud());
}

}  // namespace corvane::agent
