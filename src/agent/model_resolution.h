#pragma once
// The saved model list resolved into the model set an agent session is started or followed up
// with. Runs on a worker thread; takes the settings lock only to read the list.
#include "ai/resolve.h"
#include "lib/poison_lock.h"
#include "lib/result.h"

namespace corvane {
namespace platform {
class CredentialStore;
}
namespace settings {
class SettingsStore;
}
}  // namespace corvane

namespace corvane::agent {

Result<ai::ResolvedModelSettings> resolve_agent_models(PoisonLock<settings::SettingsStore>& settings_store,
                                                       platform::CredentialStore& credentials);

}  // namespace corvane::agent
