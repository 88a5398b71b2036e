// Commands of the model configuration (get_ai_models, save_ai_models) and of the providers
// (test_ai_model, list_ai_provider_models).
#include "ai/commands.h"
#include "ai/model_discovery.h"
#include "ai/model_settings.h"
#include "ai/model_test.h"
#include "command/command_table.h"
#include "state/app_state.h"

namespace corvane {

namespace {

// Reads the saved list under the settings lock; the lock is released before any request.
ai::SavedModelsLoader saved_models(CommandContext& c) {
    return [state = c.app_state, &credentials = c.credentials]() -> Result<std::vector<ai::ModelConfig>> {
        auto store = TRY(state->settings_store.lock());
        return ai::load_model_configs(*store, credentials);
    };
}

}  // namespace

void ai::register_commands(CommandTable& table) {
    // Both hold the settings lock for their whole work, the account check and the credential
    // store included.
    table.add("get_ai_models", Lane::Main, [](CommandContext& ctx) -> Result<Json> {
        auto settings = TRY(ctx.state().settings_store.lock());
        return to_json(ai::model_settings_state(*settings, ctx.credentials));
    });
    table.add("save_ai_models", Lane::Main, [](CommandContext& ctx) -> Result<Json> {
        Json raw = TRY(ctx.args.value("input"));
        auto input = ai::read_save_model_settings_input(raw);
        if (!input) return ctx.args.invalid("input", input.error_text());
        auto settings = TRY(ctx.state().settings_store.lock());
        auto state = TRY(ai::save_model_settings(*settings, ctx.credentials, input.release_value()));
        return to_json(state);
    });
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
