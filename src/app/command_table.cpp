#include "app/command_table.h"

#include "app/dispatcher.h"

namespace corvane {

void register_all_commands(CommandTable& table) {
    register_app_commands(table);
    register_settings_commands(table);
    register_storage_commands(table);
    register_cloud_commands(table);
    register_cloud_session_commands(table);
    register_cloud_login_commands(table);
    register_updater_commands(table);
    register_installation_commands(table);
    register_capture_commands(table);
    register_agent_commands(table);
    register_ai_commands(table);
    register_provider_commands(table);
    register_apply_commands(table);
    register_shortcut_commands(table);
    register_diff_commands(table);
    register_image_commands(table);
    register_review_commands(table);
    register_task_commands(table);
}

}  // namespace corvane
