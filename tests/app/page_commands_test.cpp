// The page's Commands map (ui/src/core.ts) against the commands the core registers: a command
// added, removed or renamed on one side alone fails here, before the page meets "Command ... not
// found" at run time.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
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

struct MapReading {
    int status = -1;
    std::set<std::string> names;
    std::string errors;
};

// Starts reading the map's member names as the page's own TypeScript checker sees the type, from
// src/core.ts or from `file`.
std::unique_ptr<ChildProcess> start_reading(const std::optional<std::filesystem::path>& file = std::nullopt) {
    const auto ui = std::filesystem::path(CORVANE_SOURCE_DIR) / "ui";
    std::vector<std::string> argv{"node", (ui / "scripts/command-names.mjs").string()};
    if (file) argv.push_back(file->string());
    auto node = std::make_unique<ChildProcess>(argv);
    node->close_stdin();
    return node;
}

MapReading finish_reading(ChildProcess& node) {
    MapReading reading;
    // Reading the page's sources takes seconds; a loaded machine can take many more.
    reading.status = node.wait(std::chrono::seconds(180));
    reading.errors = node.stderr_text();
    if (reading.status != 0) return reading;
    const Json list = Json::parse(node.unread_output());
    for (const auto& name : list) reading.names.insert(name.get<std::string>());
    return reading;
}

std::set<std::string> page_commands() {
    const auto reading = finish_reading(*start_reading());
    if (reading.status != 0) ADD_FAILURE() << "reading the page's Commands map failed (" << reading.status << "): " << reading.errors;
    return reading.names;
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

struct MapCase {
    const char* name;
    const char* source;
    std::set<std::string> names;  // empty: the reading must fail, saying `error`
    const char* error;
};

// The map as the checker sees it: a command inherited or merged in is listed like one written in
// the body, and a member the reading cannot name fails it rather than drop out of the comparison.
const MapCase k_map_cases[] = {
    {"extends",
     "interface Extra { extra_command: { args: {}; answer: null } }\n"
     "interface More extends Extra { more_command: { args: {}; answer: null } }\n"
     "export interface Commands extends More { own_command: { args: {}; answer: null } }\n",
     {"own_command", "more_command", "extra_command"}, ""},
    {"merged",
     "export interface Commands { first_command: { args: {}; answer: null } }\n"
     "export interface Commands { \"second_command\": { args: {}; answer: null } }\n",
     {"first_command", "second_command"}, ""},
    {"index-signature",
     "export interface Commands { own_command: { args: {}; answer: null }; [name: string]: { args: {}; answer: null } }\n",
     {}, "index signature"},
    {"symbol-key",
     "const key: unique symbol = Symbol(\"key\");\n"
     "export interface Commands { own_command: { args: {}; answer: null }; [key]: { args: {}; answer: null } }\n",
     {}, "no name a command can carry"},
    {"unknown-base",
     "export interface Commands extends Elsewhere { own_command: { args: {}; answer: null } }\n",
     {}, "Cannot find name 'Elsewhere'"},
    {"no-map", "export interface Other { own_command: { args: {}; answer: null } }\n", {}, "declares no Commands type"},
};

TEST(PageCommands, TheReadingSeesTheMapAsTheCheckerDoes) {
    TempDir dir;
    std::vector<std::unique_ptr<ChildProcess>> readers;
    for (const auto& c : k_map_cases) {
        const auto file = dir / (std::string(c.name) + ".ts");
        write_file(file, c.source);
        readers.push_back(start_reading(file));
    }
    for (size_t i = 0; i < std::size(k_map_cases); ++i) {
        const auto& c = k_map_cases[i];
        SCOPED_TRACE(c.name);
        const auto reading = finish_reading(*readers[i]);
        if (c.names.empty()) {
            EXPECT_EQ(reading.status, 1) << reading.errors;
            EXPECT_NE(reading.errors.find(c.error), std::string::npos) << reading.errors;
        } else {
            EXPECT_EQ(reading.status, 0) << reading.errors;
            EXPECT_EQ(reading.names, c.names);
        }
    }
}

}  // namespace
