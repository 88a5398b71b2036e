#include <gtest/gtest.h>

#include <signal.h>

#include "review_fixture.h"

using namespace corvane;
using namespace corvane::test;
namespace stdfs = std::filesystem;

namespace {

struct TaskCommandsApp : TaskApp {
    Json window_calls() { return app->harness("window_calls")["value"]; }
    // Directory iteration has no defined order, so compare the result as a whole only when at most
    // one entry is expected.
    std::vector<std::string> task_roots() const {
        std::vector<std::string> out;
        for (const auto& e : stdfs::directory_iterator(home / "workspaces")) out.push_back(e.path().filename().string());
        return out;
    }
};

// Signal 0 delivers nothing and just checks that the process exists. A process that has exited but
// was not reaped still counts as existing, so a false result here also means its parent collected
// it.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(TaskCommands, ResetWithoutATaskStillBringsTheWindowForward) {
    TaskCommandsApp s;
    Json reset = s.app->call("reset_task");
    ASSERT_TRUE(reset["ok"].get<bool>()) << dump(reset);
    EXPECT_EQ(reset["value"], nullptr);
    EXPECT_EQ(dump(s.window_calls()), R"(["show","unminimize","focus"])");
    EXPECT_EQ(s.app->finish(), 0);
}

TEST(TaskCommands, ResetThrowsTheAgentsEditsAwayAndStopsIt) {
    TaskCommandsApp s;
    s.t.original("a.txt", "captured\n");
    s.t.original("img.png", k_png);
    // Overwriting just the working copy makes it differ from the baseline, which still says
    // "captured". Reset must bring that text back, and new.txt, which has no baseline, must
    // vanish.
    TaskFiles::write(s.t.workspace / "a.txt", "edited by the agent\n");
    TaskFiles::write(s.t.workspace / "new.txt", "created by the agent\n");
    s.install({"a.txt", "img.png"});
    // Without a recorded version, the empty image_versions map expected after the reset would
    // prove nothing.
    ASSERT_TRUE(s.app->call("snapshot_image_version", Json{{"path", "img.png"}})["ok"].get<bool>());
    TaskFiles::write(s.t.root / "review-copies/copy-abcdef/a.txt", "copy");
    const pid_t agent = s.app->harness("start_stand_in_agent")["value"].get<pid_t>();
    ASSERT_TRUE(alive(agent));

    Json reset = s.app->call("reset_task");
    ASSERT_TRUE(reset["ok"].get<bool>()) << dump(reset);
    EXPECT_EQ(reset["value"]["captureKind"], "files");
    EXPECT_EQ(reset["value"]["captureId"], 1);
    EXPECT_FALSE(alive(agent));
    EXPECT_EQ(read_file(s.t.workspace / "a.txt"), "captured\n");
    EXPECT_FALSE(stdfs::exists(s.t.workspace / "new.txt"));
    EXPECT_FALSE(stdfs::exists(s.t.root / "review-copies"));
    EXPECT_EQ(dump(s.app->harness("image_versions")["value"]), "{}");
    EXPECT_TRUE(stdfs::exists(s.t.root / "versions"));  // version files stay with the task
    EXPECT_EQ(dump(s.app->harness("agent_changes")["value"]), "[]");
    // A restore of the original finds nothing left to change.
    EXPECT_EQ(dump(s.app->call("restore_image_version", Json{{"path", "img.png"}})["value"]), "[]");
    EXPECT_EQ(s.app->finish(), 0);
}

TEST(TaskCommands, ResetWhileACaptureRunsCancelsItAndIsBusy) {
    TaskCommandsApp s;
    s.install({});
    // The capture stays open until release_capture, so both commands below are certain to meet a
    // running one.
    ASSERT_TRUE(s.app->harness("hold_capture")["ok"].get<bool>());
    EXPECT_EQ(s.app->call("reset_task")["error"], "CAPTURE_BUSY");
    EXPECT_EQ(s.app->call("clear_cache")["error"], "CAPTURE_BUSY");
    Json released = s.app->harness("release_capture");
    EXPECT_EQ(released["value"]["cancelled"], true);
    auto final_report = s.app->wait_event("corvane://capture-progress");
    ASSERT_TRUE(final_report);
    EXPECT_EQ(s.app->finish(), 0);
}

// Unlike reset_task and clear_cache, cancel_edit is not refused with CAPTURE_BUSY: it removes the
// task at once and leaves the held capture marked as cancelled.
TEST(TaskCommands, CancelEndsTheTaskEvenWhileACaptureRuns) {
    TaskCommandsApp s;
    s.t.original("a.txt", "captured\n");
    s.install({"a.txt"});
    const pid_t agent = s.app->harness("start_stand_in_agent")["value"].get<pid_t>();
    ASSERT_TRUE(s.app->harness("hold_capture")["ok"].get<bool>());

    Json cancelled = s.app->call("cancel_edit");
    ASSERT_TRUE(cancelled["ok"].get<bool>()) << dump(cancelled);
    EXPECT_EQ(cancelled["value"], nullptr);
    EXPECT_FALSE(alive(agent));
    EXPECT_FALSE(stdfs::exists(s.t.root));
    EXPECT_EQ(s.app->harness("current_task")["value"], nullptr);
    EXPECT_EQ(dump(s.window_calls()), R"(["hide"])");
    EXPECT_EQ(s.app->harness("release_capture")["value"]["cancelled"], true);
    // With the task gone, reset answers null, just as it does when no task was ever installed.
    EXPECT_EQ(s.app->call("reset_task")["value"], nullptr);
    EXPECT_EQ(s.app->finish(), 0);
}

TEST(TaskCommands, CancelWithoutATaskChangesNothingOnDisk) {
    TaskCommandsApp s;
    s.t.original("a.txt", "left alone\n");  // a task directory that is not the current task
    Json cancelled = s.app->call("cancel_edit");
    EXPECT_EQ(cancelled["value"], nullptr);
    EXPECT_EQ(read_file(s.t.workspace / "a.txt"), "left alone\n");
    EXPECT_EQ(dump(s.window_calls()), R"(["hide"])");
    EXPECT_EQ(s.app->finish(), 0);
}

TEST(TaskCommands, ClearCacheKeepsOnlyTheCurrentTask) {
    TaskCommandsApp s;
    s.t.original("img.png", k_png);
    // This second directory is never installed, so clear_cache has something to delete beside the
    // current task.
    auto other = make_task(s.home.path(), "2");
    TaskFiles::write(s.home / "logs/agent.log", "old failures\n");
    s.install({"img.png"});
    ASSERT_TRUE(s.app->call("snapshot_image_version", Json{{"path", "img.png"}})["ok"].get<bool>());
    const pid_t agent = s.app->harness("start_stand_in_agent")["value"].get<pid_t>();

    Json cleared = s.app->call("clear_cache");
    ASSERT_TRUE(cleared["ok"].get<bool>()) << dump(cleared);
    EXPECT_TRUE(cleared["value"].contains("cacheBytes"));
    EXPECT_EQ(s.task_roots(), std::vector<std::string>{s.t.root.filename().string()});
    EXPECT_FALSE(stdfs::exists(s.home / "logs"));
    EXPECT_EQ(s.app->harness("image_versions")["value"].size(), 1u);
    EXPECT_TRUE(alive(agent));  // the current task and its agent are untouched
    EXPECT_EQ(s.app->call("get_storage_usage")["value"], cleared["value"]);

    // Without a current task nothing is kept.
    ASSERT_TRUE(s.app->call("cancel_edit")["ok"].get<bool>());
    EXPECT_FALSE(alive(agent));
    // The first clear removed directory 2 and cancel_edit removed directory 1. A fresh one is
    // needed, or the empty listing below would hold before clear_cache even ran.
    make_task(s.home.path(), "3");
    ASSERT_TRUE(s.app->call("clear_cache")["ok"].get<bool>());
    EXPECT_TRUE(s.task_roots().empty());
    EXPECT_EQ(s.app->finish(), 0);
}

}  // namespace
