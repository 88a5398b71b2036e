// The page's Commands map (ui/src/core.ts) against the commands the core registers: a command
// added, removed or renamed on one side alone fails here, before the page meets "Command ... not
// found" at run time.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "app/command_table.h"
#include "command/command_table.h"
#include "support/test_support.h"

using namespace corvane;
using namespace corvane::test;

namespace {

struct Uncalled {
    const char* name;
    const char* reason;
};

// The core's commands that no page code calls, each with the reason it stays out of the map.
const Uncalled k_uncalled_by_page[] = {
    {"auth_status", "the page learns whether the account is signed in from the model settings (cloudAuthenticated)"},
    {"cancel_edit", "the page starts over with reset_task, which keeps the window; dropping the task and hiding the window is not offered"},
    {"capture_paths", "files reach the core from the launch (corvane PATH...), through the shell, never from the page"},
    {"get_agent_changes", "the page follows the agent's changes through its changes event"},
    {"report_store_installation", "the installation heartbeat is a core command that the page never sends"},
    {"restore_image_version", "the review offers no image version history"},
    {"snapshot_image_version", "the review offers no image version history"},
};

std::set<std::string> core_commands() {
    CommandTable table;
    register_all_commands(table);
    auto names = table.names();
    return {names.begin(), names.end()};
}

// The map's member names, read from the source's syntax tree by the page's own TypeScript.
std::set<std::string> page_commands() {
    const auto ui = std::filesystem::path(CORVANE_SOURCE_DIR) / "ui";
    ChildProcess node({"node", (ui / "scripts/command-names.mjs").string()});
    node.close_stdin();
    const int status = node.wait(std::chrono::seconds(60));
    const std::string errors = node.stderr_text();
    if (status != 0) ADD_FAILURE() << "reading the page's Commands map failed (" << status << "): " << errors;
    std::set<std::string> names;
    if (status != 0) return names;
    const Json list = Json::parse(node.unread_output());
    for (const auto& name : list) names.insert(name.get<std::string>());
    return names;
}

std::string listed(const std::set<std::string>& names) {
    std::string out;
    for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
    return out;
}

TEST(PageCommands, TheMapAndTheCoreNameTheSameCommands) {
    const auto core = core_commands();
    const auto page = page_commands();
    ASSERT_FALSE(page.empty());
    std::set<std::string> uncalled;
    for (const auto& entry : k_uncalled_by_page) {
        EXPECT_TRUE(uncalled.insert(entry.name).second) << entry.name << " is listed twice";
        EXPECT_NE(std::string(entry.reason), "") << entry.name;
    }

    std::set<std::string> page_only, unaccounted, listed_but_typed, listed_but_gone;
    for (const auto& name : page)
        if (!core.contains(name)) page_only.insert(name);
    for (const auto& name : core)
        if (!page.contains(name) && !uncalled.contains(name)) unaccounted.insert(name);
    for (const auto& name : uncalled) {
        if (page.contains(name)) listed_but_typed.insert(name);
        if (!core.contains(name)) listed_but_gone.insert(name);
    }
    EXPECT_TRUE(page_only.empty()) << "the page types commands the core does not register: " << listed(page_only);
    EXPECT_TRUE(unaccounted.empty()) << "the core registers commands that the page neither types nor lists as uncalled: "
                                     << listed(unaccounted);
    EXPECT_TRUE(listed_but_typed.empty()) << "listed as uncalled, yet typed in the page's map: " << listed(listed_but_typed);
    EXPECT_TRUE(listed_but_gone.empty()) << "listed as uncalled, yet not registered by the core: " << listed(listed_but_gone);
}

}  // namespace
