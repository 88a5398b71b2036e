/*
 * Turns resolved models into the entries the agent runtime receives, in the same order, and
 * empties the caller's settings on the way.
 */
#include "agent/model_commands.h"

namespace corvane::agent {

std::vector<ModelCommand> model_commands(ai::ResolvedModelSettings&& resolved) {
    std::vector<ModelCommand> out;
    for (auto& m : resolved.models) {
        const ai::ModelConfig& c = m.config;
        out.push_back(ModelCommand{c.id, c.name, c.description, c.capability, c.provider.kind, c.provider.base_url,
                                   c.provider.model, m.api_key});
        // Wiped only after the entry above has taken its copy. The configuration's own key is
        // wiped too, though it was not copied.
        m.api_key.wipe();
        m.config.provider.api_key.wipe();
    }
    resolved.models.clear();
    return out;
}

std::vector<ModelCredentialCommand> credential_commands(ai::ResolvedModelSettings&& resolved) {
    std::vector<ModelCredentialCommand> out;
    for (auto& m : resolved.models) {
        out.push_back(ModelCredentialCommand{m.config.id, m.api_key});
        m.api_key.wipe();
        m.config.provider.api_key.wipe();
    }
    resolved.models.clear();
    return out;
}

}  // namespace corvane::agent
