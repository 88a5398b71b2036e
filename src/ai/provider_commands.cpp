/*
 * Registers two commands, one that tests a saved model and one that lists a provider's models.
 * Each handler reads its argument, hands the work to the ai namespace together with a loader from
 * saved_models, and turns the answer into JSON. Building the loader takes no lock; that happens
 * when it is called.
 */
#include "ai/model_discovery.h"
#include "ai/model_settings.h"
#include "ai/model_test.h"
#include "app/command_table.h"
#include "app/dispatcher.h"

namespace corvane {

namespace {

// Reads the saved list under the settings lock; the lock is released before any request.
ai::SavedModelsLoader saved_models(CommandContext& c) {
    return [&app = c.app]() -> Result<std::vector<ai::ModelConfig>> {
        // The guard must stay in scope while load_model_configs reads through it; returning
        // destroys it.
        auto store = TRY(app.state().settings_store.lock());
        return ai::load_model_configs(*store, app.credentials());
    };
}

}  // namespace

void register_provider_commands(CommandTable& table) {
    table.add("test_ai_model", Lane::Runtime, [](CommandContext& c) -> Result<Json> {
        std::string model_id = TRY(c.args.text("modelId"));
        return Json(TRY(ai::test_ai_model(saved_models(c), model_id)));
    });
    table.add("list_ai_provider_models", Lane::Runtime, [](CommandContext& c) -> Result<Json> {
        Json raw = TRY(c.args.value("input"));
        auto input = ai::list_provider_models_input_from_json(raw);
        if (!input) return c.args.invalid("input", input.error_text());
        auto models = TRY(ai::list_provider_models(input.release_value(), saved_models(c)));
        Json out = Json::array();
        for (const auto& model : models) out.push_back(ai::to_json(model));
        return out;
    });
}

}  // namespace corvane
