#pragma once
// The resolved model set as the agent runtime receives it: full model entries on the start line,
// only ids and keys on a follow-up line. Building them consumes the resolved settings, so each
// resolved key is wiped once copied; the copies are wiped when dropped.
#include <string>
#include <vector>

#include "ai/resolve.h"
#include "lib/secret.h"

namespace corvane::agent {

struct ModelCommand {
    std::string id;
    std::string name;
    std::string description;
    std::string capability;
    std::string kind;
    std::string base_url;
    std::string model;
    SecretBytes api_key;  // the resolved key; the configuration's own key field is never sent
};

struct ModelCredentialCommand {
    std::string id;
    SecretBytes api_key;
};

std::vector<ModelCommand> model_commands(ai::ResolvedModelSettings&& resolved);
std::vector<ModelCredentialCommand> credential_commands(ai::ResolvedModelSettings&& resolved);

}  // namespace corvane::agent
