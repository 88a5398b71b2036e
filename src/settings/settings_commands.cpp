/*
 * Connects the language, model and workspace access commands to the one SettingsStore in AppState.
 * Setters read their arguments before taking the settings lock, so a bad argument fails without
 * touching the store.
 */
#include "command/command_table.h"
#include "settings/commands.h"
#include "settings/settings_store.h"
#include "state/app_state.h"

namespace corvane {

void settings::register_commands(CommandTable& table) {
    table.add("get_language_preference", Lane::Main, [](CommandContext& c) -> Result<Json> {
        auto store = TRY(c.state().settings_store.lock());
        auto value = store->get_string("language");
        // Null stands for a missing value and also for a stored one that isn't a string.
        return value ? Json(*value) : Json(nullptr);
    });
    table.add("set_language_preference", Lane::Main, [](CommandContext& c) -> Result<Json> {
        std::string value = TRY(c.args.text("value"));
        auto store = TRY(c.state().settings_store.lock());
        TRY(store->set("language", value));
        return Json(nullptr);
    });
    table.add("get_selected_model", Lane::Main, [](CommandContext& c) -> Result<Json> {
        auto store = TRY(c.state().settings_store.lock());
        auto value = store->get_string("selectedModel");
        return value ? Json(*value) : Json(nullptr);
    });
    table.add("set_selected_model", Lane::Main, [](CommandContext& c) -> Result<Json> {
        auto value = TRY(c.args.optional_text("value"));
        auto store = TRY(c.state().settings_store.lock());
        // No value or an empty one clears the choice, so get_selected_model then answers null
        // instead of an empty string.
        if (value && !value->empty())
            TRY(store->set("selectedModel", *value));
        else
            TRY(store->remove("selectedModel"));
        return Json(nullptr);
    });
    table.add("get_workspace_access", Lane::Main, [](CommandContext& c) -> Result<Json> {
        auto store = TRY(c.state().settings_store.lock());
        return settings::to_json(settings::workspace_access(*store));
    });
    table.add("set_workspace_access", Lane::Main, [](CommandContext& c) -> Result<Json> {
        bool enabled = TRY(c.args.boolean("enabled"));
        auto store = TRY(c.state().settings_store.lock());
        TRY(store->set("workspaceAccess", enabled));
        // The second field can be true without reading the store again: the key now holds a
        // boolean, which is what workspace_access derives it from.
        return settings::to_json(settings::WorkspaceAccessState{enabled, true});
    });
}

}  // namespace corvane
