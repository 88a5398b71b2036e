/*
 * Wires the shortcut and tray commands to the functions that carry them out. Handlers run on the
 * main lane and take the shell and the shared state from the command context, and a failure inside
 * one becomes the command's answer.
 */
#include "command/command_table.h"
#include "platform/shell.h"
#include "shortcuts/commands.h"
#include "shortcuts/shortcuts.h"
#include "shortcuts/tray.h"
#include "state/app_state.h"

namespace corvane {

void shortcuts::register_commands(CommandTable& table) {
    table.add("get_shortcuts", Lane::Main,
              [](CommandContext& c) -> Result<Json> { return shortcuts::get_shortcuts(c.state().shortcuts); });
    table.add("set_shortcut", Lane::Main, [](CommandContext& c) -> Result<Json> {
        std::string action = TRY(c.args.text("action"));
        std::string value = TRY(c.args.text("value"));
        shortcuts::ShellRegistrar registrar(c.shell);
        return Json(TRY(shortcuts::set_shortcut(registrar, c.state().shortcuts, c.state().settings_store, action, value)));
    });
    table.add("set_tray_labels", Lane::Main, [](CommandContext& c) -> Result<Json> {
        Json value = TRY(c.args.value("labels"));
        auto labels = shortcuts::tray_labels_from_json(value);
        // A record of the wrong shape is answered as an invalid argument before the shell is
        // touched, so the tray keeps its present labels.
        if (!labels) return c.args.invalid("labels", labels.error_text());
        TRY(shortcuts::set_tray_labels(c.shell, labels.value()));
        return Json(nullptr);
    });
}

}  // namespace corvane
