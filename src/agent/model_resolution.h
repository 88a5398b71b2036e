#pragma once
// The saved model list resolved into the model set an agent session is started or followed up
// with. Runs on a worker thread; takes the settings lock only to read the list.
#include "ai/resolve.h"
#include "lib/result.h"

namespace corvane {
class App;
}

namespace corvane::agent {

Result<ai::ResolvedModelSettings> resolve_agent_models(App& app);

}  // namespace corvane::agent
