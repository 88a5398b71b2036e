/*
 * Registers the command that compares two required texts and answers with JSON text.
 */
#include "command/command_table.h"
#include "diff/commands.h"
#include "diff/word_diff.h"

namespace corvane {

void diff::register_commands(CommandTable& table) {
    table.add_text("diff_agent_change", Lane::Main, [](CommandContext& c) -> Result<JsonText> {
        // The views point into c.args, sparing a copy of each text.
        const std::string_view original = TRY(c.args.text_view("original"));
        const std::string_view proposed = TRY(c.args.text_view("proposed"));
        return JsonText{diff::word_diff_json(original, proposed)};
    });
}

}  // namespace corvane
