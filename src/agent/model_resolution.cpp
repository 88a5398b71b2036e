#include "agent/model_resolution.h"

#include "ai/model_settings.h"
#include "cloud/cloud.h"
#include "settings/settings_store.h"

namespace corvane::agent {

Result<ai::ResolvedModelSettings> resolve_agent_models(PoisonLock<settings::SettingsStore>& settings_store,
                                                       platform::CredentialStore& credentials) {
    std::vector<ai::ModelConfig> configs;
    {
        auto settings = TRY(settings_store.lock());
        configs = ai::load_model_configs(*settings, credentials);
    }
    // No lock is held while resolving: it may wait for the cloud service.
    return ai::resolve_model_settings(std::move(configs), cloud::agent_cloud());
}

}  // namespace corvane::agent
