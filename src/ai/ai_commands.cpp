// Commands of the model configuration: get_ai_models and save_ai_models.
#include "ai/model_settings.h"
#include "app/command_table.h"
#include "app/dispatcher.h"

namespace corvane {

void register_ai_commands(CommandTable& table) {
    // Both hold the settings lock for their whole work, the account check and the credential
    // store included.
    table.add("get_ai_models", Lane::Main, [](CommandContext& ctx) -> Result<Json> {
        auto settings = TRY(ctx.state().settings_store.lock());
        return to_json(ai::model_settings_state(*settings, ctx.app.credentials()));
    });
    table.add("save_ai_models", Lane::Main, [](CommandContext& ctx) -> Result<Json> {
        Json raw = TRY(ctx.args.value("input"));
        auto input = ai::read_save_model_settings_input(raw);
        if (!input) return ctx.args.invalid("input", input.error_text());
        auto settings = TRY(ctx.state().settings_store.lock());
        auto state = TRY(ai::save_model_settings(*settings, ctx.app.credentials(), input.release_value()));
        return to_json(state);
    });
}

}  // namespace corvane
