// INTERIM: replaced by the model settings' own loader when it lands.
#include "ai/model_config.h"
#include "platform/credentials.h"
#include "settings/settings_store.h"

namespace corvane::ai {

std::vector<ModelConfig> load_saved_models_for_providers(const settings::SettingsStore& store,
                                                         platform::CredentialStore&) {
    std::vector<ModelConfig> out;
    auto value = store.get("aiModels");
    if (!value || !value->is_array()) return out;
    for (const auto& item : *value) {
        auto config = model_config_from_json(item);
        if (!config) return {};
        out.push_back(config.release_value());
    }
    return out;
}

}  // namespace corvane::ai
