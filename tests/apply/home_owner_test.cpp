// One owner per home: a second corvane-headless on a home in use is refused before it touches
// anything there, the first one goes on undisturbed, and an owner that was killed leaves no lock.
#include <gtest/gtest.h>

#include <csignal>

#include "road.h"

using namespace corvane;
using namespace corvane::test;
namespace fs = std::filesystem;

namespace {

const char k_scenario[] = R"({"step":"write","path":"a.txt","text":"ALPHA\n"}
{"step":"write","path":"new/c.txt","text":"created\n"}
)";

std::string in_use_text(const fs::path& home) { return "Another Corvane is using the home directory " + home.string(); }

// The home's files and directories, but for the agent logs, which the owner may write at any time.
std::map<std::string, std::string> home_tree(const fs::path& home) {
    auto tree = tree_of(home);
    std::erase_if(tree, [](const auto& entry) { return entry.first.rfind("logs", 0) == 0; });
    return tree;
}

}  // namespace

TEST(HomeOwner, ASecondDriverIsRefusedAndChangesNothing) {
    Road r({{"a.txt", "alpha\n"}}, k_scenario);
    r.launch();
    r.capture_files();
    r.run_agent();
    const auto home_before = home_tree(r.home);
    size_t tasks = 0;
    for (const auto& entry : fs::directory_iterator(r.home / "workspaces")) tasks += entry.is_directory();
    ASSERT_EQ(tasks, 1u);

    Headless second(r.driver_args());
    EXPECT_EQ(second.finish(), 101);
    const std::string said = second.stderr_text();
    EXPECT_NE(said.find("Failed to setup app: error encountered during setup hook: " + in_use_text(r.home)),
              std::string::npos)
        << said;
    EXPECT_EQ(home_tree(r.home), home_before) << "the running task and the journal are untouched";

    // The owner's task is whole: its Apply writes the agent's changes.
    Json applied = r.apply();
    ASSERT_TRUE(applied["ok"].get<bool>()) << dump(applied);
    EXPECT_EQ(read_file(r.source / "a.txt"), "ALPHA\n");
    EXPECT_EQ(read_file(r.source / "new/c.txt"), "created\n");
    EXPECT_EQ(r.app->finish(), 0) << r.app->stderr_text();
}

TEST(HomeOwner, AKilledOwnerLeavesNoLockBehind) {
    Road r({{"a.txt", "alpha\n"}}, k_scenario);
    r.launch();
    r.capture_files();
    EXPECT_EQ(mode_of(r.home / "corvane.lock"), 0600u);
    r.app->harness("no_such_operation");  // the driver is up and serving
    ::kill(r.app->pid(), SIGKILL);
    EXPECT_EQ(r.app->finish(), 128 + SIGKILL);

    // The next start owns the home and cleans up after the killed one.
    Headless next(r.driver_args());
    EXPECT_TRUE(next.call("get_platform_compatibility")["ok"].get<bool>());
    EXPECT_EQ(next.finish(), 0) << next.stderr_text();
    EXPECT_TRUE(fs::is_empty(r.home / "workspaces")) << "the killed driver's task was removed";
}
