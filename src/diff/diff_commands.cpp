#include "app/command_table.h"
#include "app/dispatcher.h"
#include "diff/word_diff.h"
#include "lib/json_text.h"

namespace corvane {

void register_diff_commands(CommandTable& table) {
    table.add("diff_agent_change", Lane::Main, [](CommandContext& c) -> Result<Json> {
        const std::string original = TRY(c.args.text("original"));
        const std::string proposed = TRY(c.args.text("proposed"));
        return prewritten_json(diff::spans_json(diff::word_diff(original, proposed)));
    });
}

}  // namespace corvane
