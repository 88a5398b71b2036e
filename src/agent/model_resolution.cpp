#include "agent/model_resolution.h"

#include <mutex>

namespace corvane::agent {

namespace {
std::mutex g_mutex;
std::optional<ModelLaunch>& test_models() {
    static std::optional<ModelLaunch> value;
    return value;
}
}  // namespace

void set_test_models(std::optional<ModelLaunch> models) {
    std::lock_guard lock(g_mutex);
    test_models() = std::move(models);
}

Result<ModelLaunch> resolve_agent_models(App&) {
    {
        std::lock_guard lock(g_mutex);
        if (test_models()) return *test_models();
    }
    return Error("Configure an Agent model in Settings before starting Ostra Agent");
}

}  // namespace corvane::agent
