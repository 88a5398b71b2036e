#include "shortcuts/shortcuts.h"

#include "capture_job/capture.h"
#include "lib/app.h"

namespace corvane::shortcuts {

ShortcutBindings register_startup_shortcuts(App&, settings::SettingsStore&) { return {}; }
void install_services_provider(App& app) { capture_job::install_services_provider(app); }
Result<void> build_tray(App& app) { return app.shell().build_tray({}); }

}  // namespace corvane::shortcuts
