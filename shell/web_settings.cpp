/*
 * Builds the context and settings objects for a web view; both functions hand newly made objects
 * to the caller, who then owns them.
 */
#include "web_settings.h"

namespace corvane::shell {

WebKitWebContext* new_web_context() {
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    // A null context is passed on unconfigured, so the caller has to check for it.
    if (context) webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return context;
}

WebKitSettings* new_web_settings() {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    return settings;
}

}  // namespace corvane::shell
