// Folder trees far deeper than the files the driver may open, through corvane-headless: one the
// stand-in agent makes in the working copy and one left in the home are listed, sized and cleared
// without a crash and without a trace, and a user's tree past the capture's depth limit is refused
// with the capture's own message.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <unistd.h>

#include "road.h"

using namespace corvane;
using namespace corvane::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Removing a folder costs milliseconds on a busy disk, and these trees hold thousands; the walk is
// the same on any file system, so the tests' homes live in memory where the machine has some.
class HomesInMemory {
public:
    HomesInMemory() {
        if (const char* dir = std::getenv("TMPDIR")) m_saved = dir;
        if (::access("/dev/shm", W_OK | X_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
    }
    ~HomesInMemory() {
        if (m_saved)
            ::setenv("TMPDIR", m_saved->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }

private:
    std::optional<std::string> m_saved;
};

size_t entries_in(const fs::path& dir) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// The agent makes a chain of `levels` folders with a file at the bottom, with `open_files` files
// allowed to the driver (and so to the agent it starts); `left_behind` puts a task as deep in the
// home for the cache clearing to remove. (Removing folders is slow on some disks: each tree is
// removed once.)
void expect_deep_tree_handled(size_t levels, unsigned long open_files, bool left_behind) {
    HomesInMemory memory;
    Road road({{"notes.txt", "hello"}}, R"({"step":"deep","path":"tree","name":"a","levels":)" +
                                            std::to_string(levels) +
                                            R"(,"file":"bottom.txt","text":"deep"})" + "\n");
    road.launch({}, ChildOptions{.open_files = open_files});
    road.capture_files();
    road.run_agent();

    // The change scan ran when the agent completed; its list is the one answered here.
    Json changes = road.app->call("get_agent_changes", Json::object(), 120s);
    ASSERT_TRUE(changes["ok"].get<bool>()) << dump(changes).substr(0, 300);
    ASSERT_EQ(changes["value"].size(), 1u);
    std::string bottom = "tree/";
    for (size_t i = 0; i < levels; ++i) bottom += "a/";
    bottom += "bottom.txt";
    EXPECT_EQ(changes["value"][0]["path"], bottom);
    EXPECT_EQ(changes["value"][0]["kind"], "created");
    EXPECT_EQ(changes["value"][0]["proposedText"], "deep");

    Json usage = road.app->call("get_storage_usage", Json::object(), 120s);
    ASSERT_TRUE(usage["ok"].get<bool>()) << dump(usage);
    EXPECT_GT(usage["value"]["cacheBytes"].get<uint64_t>(), 0u);

    // A task left behind with a tree as deep goes with the cache; the current task stays.
    const fs::path workspaces = road.home / "workspaces";
    if (left_behind) make_folder_chain(workspaces / "task-left-behind" / "workspace", levels, "a", "left.txt");
    Json cleared = road.app->call("clear_cache", Json::object(), 120s);
    ASSERT_TRUE(cleared["ok"].get<bool>()) << dump(cleared);
    EXPECT_GT(cleared["value"]["cacheBytes"].get<uint64_t>(), 0u);
    EXPECT_FALSE(fs::exists(workspaces / "task-left-behind"));
    ASSERT_EQ(entries_in(workspaces), 1u);

    // Cancelling removes the current task whole.
    Json cancelled = road.app->call("cancel_edit", Json::object(), 120s);
    ASSERT_TRUE(cancelled["ok"].get<bool>()) << dump(cancelled);
    EXPECT_EQ(entries_in(workspaces), 0u);
    EXPECT_EQ(road.app->finish(), 0);
}

TEST(DeepTree, ListedSizedAndClearedWithAThousandFilesOpen) { expect_deep_tree_handled(1200, 1024, true); }

TEST(DeepTreeSlow, ListedSizedAndClearedEighteenThousandLevelsDeep) { expect_deep_tree_handled(18000, 20000, false); }

// The capture stops at its depth limit, long before the tree's depth or the open files matter.
TEST(DeepTree, AUserTreePastTheDepthLimitIsRefusedWithTheCapturesMessage) {
    HomesInMemory memory;
    Road road({}, "");
    make_folder_chain(road.source, 1200, "a", "f.txt");
    road.launch({}, ChildOptions{.open_files = 1024});
    Json answer = road.app->call("capture_paths", Json{{"paths", Json::array({road.source.string()})}});
    ASSERT_TRUE(answer["ok"].get<bool>()) << dump(answer);
    for (;;) {
        auto event = road.app->wait_event("corvane://capture-progress");
        ASSERT_TRUE(event.has_value()) << "the capture did not end";
        const Json& progress = (*event)["payload"];
        if (progress["phase"] != "failed" && progress["phase"] != "completed") continue;
        EXPECT_EQ(progress["phase"], "failed");
        EXPECT_EQ(progress["error"], "CAPTURE_DEPTH_LIMIT");
        break;
    }
    EXPECT_EQ(road.app->call("get_current_capture")["value"], nullptr);
    EXPECT_EQ(road.app->finish(), 0);
}

}  // namespace
