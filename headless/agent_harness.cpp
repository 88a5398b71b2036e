#include "agent/model_resolution.h"
#include "harness.h"

namespace corvane::headless {

// {"harness": "set_agent_models", "agentModelId": "agent", "identity": "id", "models": [{id, name,
// description, capability, kind, baseUrl, model, apiKey}]}: the model set agent sessions start
// with, in place of the configured one; {"harness": "set_agent_models"} alone restores it.
void register_agent_harness(HarnessTable& table) {
    table["set_agent_models"] = [](HarnessContext& c) -> Result<Json> {
        if (!c.line.contains("models")) {
            agent::set_test_models(std::nullopt);
            return Json(nullptr);
        }
        agent::ModelLaunch launch;
        launch.agent_model_id = c.line.value("agentModelId", "agent");
        launch.identity = c.line.value("identity", "test");
        for (const auto& m : c.line["models"]) {
            agent::LaunchModel model;
            model.id = m.value("id", "");
            model.name = m.value("name", "");
            model.description = m.value("description", "");
            model.capability = m.value("capability", "agent");
            model.kind = m.value("kind", "");
            model.base_url = m.value("baseUrl", "");
            model.model = m.value("model", "");
            model.api_key = SecretBytes(m.value("apiKey", std::string()));
            launch.models.push_back(std::move(model));
        }
        agent::set_test_models(std::move(launch));
        return Json(nullptr);
    };
}

}  // namespace corvane::headless
