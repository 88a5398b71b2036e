#pragma once
// Resolving the configured models into the set an agent session is started with.
#include <functional>

#include "agent/agent_controller.h"

namespace corvane {
class App;
}

namespace corvane::agent {

Result<ModelLaunch> resolve_agent_models(App& app);

// Test seam (test builds): a fixed model set instead of the configured one.
void set_test_models(std::optional<ModelLaunch> models);

}  // namespace corvane::agent
