#include "app/command_table.h"
#include "app/dispatcher.h"
#include "diff/word_diff.h"

namespace corvane {

void register_diff_commands(CommandTable& table) {
    table.add_text("diff_agent_change", Lane::Main, [](CommandContext& c) -> Result<JsonText> {
        const std::string original = TRY(c.args.text("original"));
        const std::string proposed = TRY(c.args.text("proposed"));
        return JsonText{diff::spans_json(diff::word_diff(original, proposed))};
    });
}

}  // namespace corvane
