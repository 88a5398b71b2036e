#pragma once
// Each area registers its commands here. Add one line per area to register_all_commands.
namespace corvane {
class CommandTable;

void register_app_commands(CommandTable& table);
void register_settings_commands(CommandTable& table);
void register_storage_commands(CommandTable& table);
void register_cloud_commands(CommandTable& table);
void register_cloud_session_commands(CommandTable& table);
void register_cloud_login_commands(CommandTable& table);
void register_updater_commands(CommandTable& table);
void register_installation_commands(CommandTable& table);
void register_capture_commands(CommandTable& table);
void register_agent_commands(CommandTable& table);
void register_ai_commands(CommandTable& table);
void register_provider_commands(CommandTable& table);
void register_apply_commands(CommandTable& table);
void register_shortcut_commands(CommandTable& table);
void register_diff_commands(CommandTable& table);
void register_image_commands(CommandTable& table);
void register_review_commands(CommandTable& table);
void register_task_commands(CommandTable& table);

void register_all_commands(CommandTable& table);
}  // namespace corvane
