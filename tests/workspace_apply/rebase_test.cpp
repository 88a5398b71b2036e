/*
 * Checks that a task's private baseline follows the user's files after changes are applied or
 * undone, and that reset rebuilds the working copy from that baseline. Tests imitate the apply or
 * undo on the user's files first, since the rebase compares those files with the change records
 * before it accepts them. The rebase updates the capture in place, so its success is read from
 * both the capture and the directory trees. Refusals must leave the old content in place and no
 * temporary entries in the task directory.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "lib/fault.h"
#include "lib/fs.h"
#include "storage/storage.h"
#include "task_fixture.h"
#include "workspace/rebase.h"

namespace stdfs = std::filesystem;
using namespace corvane;
using namespace corvane::workspace;
using corvane::test::read_file;
using corvane::test::Task;
using corvane::test::write_file;

namespace {

// Every file under a directory with its content, by relative path.
std::map<std::string, std::string> tree(const stdfs::path& dir) {
    // Sorted keys make two trees comparable whatever order the directory is read in. Directories
    // add no entry, so an empty one goes unnoticed.
    std::map<std::string, std::string> out;
    for (auto it = stdfs::recursive_directory_iterator(dir); it != stdfs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file()) out[stdfs::relative(it->path(), dir).string()] = read_file(it->path());
    return out;
}

// Lists what stands in the task directory beyond its four lasting names, files as well as
// directories. An empty answer means that no staging or backup entry was left behind.
std::vector<std::string> transient_dirs(const stdfs::path& task_root) {
    std::vector<std::string> out;
    for (auto& e : stdfs::directory_iterator(task_root)) {
        std::string name = e.path().filename().string();
        if (name != "workspace" && name != "baseline" && name != "versions" && name != "review-copies")
            out.push_back(name);
    }
    return out;
}

std::vector<std::string> paths_of(const model::AgentWorkspaceCapture& capture) {
    std::vector<std::string> out;
    for (const auto& f : capture.files) out.push_back(f.path);
    return out;
}

// The user's files after an Apply of the working copy's changes.
void apply_by_hand(Task& task) {
    write_file(task.user("a.txt"), read_file(task.work("a.txt")));
    write_file(task.user("sub/new.txt"), read_file(task.work("sub/new.txt")));
    stdfs::remove(task.user("gone.txt"));
}

}  // namespace

TEST(Rebase, AppliedChangesBecomeTheBaselineAndUndoTurnsItBack) {
    Task task({{"a.txt", "old a"}, {"gone.txt", "old gone"}, {"same.txt", "same"}});
    // A copy is needed because the rebase rewrites capture.files, and the undo must bring back
    // exactly these records.
    const auto original_files = task.capture.files;
    write_file(task.work("a.txt"), "new a");
    write_file(task.work("sub/new.txt"), "new file");
    stdfs::remove(task.work("gone.txt"));
    ::chmod(task.user("a.txt").c_str(), 0640);
    // The records are made while the capture still lists the old files, since change() takes the
    // original hash from there. The same list is later given to the undo.
    std::vector<model::AgentWorkspaceChange> applied = {
        task.change("a.txt", "modified"), task.change("sub/new.txt", "created"), task.change("gone.txt", "deleted")};
    apply_by_hand(task);

    ASSERT_TRUE(rebase_applied_changes(task.capture, applied));
    EXPECT_EQ(tree(task.task_root / "baseline"), tree(task.task_root / "workspace")) << "a new scan finds nothing";
    EXPECT_EQ(paths_of(task.capture), (std::vector<std::string>{"a.txt", "same.txt", "sub/new.txt"}));
    const auto& a = task.capture.files[0];
    EXPECT_EQ(a.source, task.user("a.txt"));
    EXPECT_EQ(a.baseline, task.baseline("a.txt"));
    EXPECT_EQ(a.hash, text_file::sha256_hex("new a"));
    EXPECT_EQ(a.size, 5u);
    // The user's file was set to 0640 while the capture had recorded 0644, so the new record must
    // take its mode from the user's file.
    EXPECT_EQ(a.mode, 0100640u);
    EXPECT_FALSE(a.read_only);
    EXPECT_EQ(task.capture.files[2].source, task.user("sub/new.txt"));
    EXPECT_TRUE(transient_dirs(task.task_root).empty());

    // Undo restores the user's files; its rebase brings the first baseline back.
    write_file(task.user("a.txt"), "old a");
    ::chmod(task.user("a.txt").c_str(), 0644);
    write_file(task.user("gone.txt"), "old gone");
    stdfs::remove(task.user("sub/new.txt"));
    ASSERT_TRUE(rebase_undone_changes(task.capture, applied));
    EXPECT_EQ(tree(task.task_root / "baseline"),
              (std::map<std::string, std::string>{{"a.txt", "old a"}, {"gone.txt", "old gone"}, {"same.txt", "same"}}));
    EXPECT_EQ(task.capture.files, original_files);
    EXPECT_TRUE(transient_dirs(task.task_root).empty());
}

TEST(Rebase, InverseOfAChange) {
    model::AgentWorkspaceChange created{"n.txt", "created", "text", std::nullopt, "p", std::nullopt, "new", 3};
    model::AgentWorkspaceChange modified{"m.txt", "modified", "image", "o", "p", "old", "new", 9};
    model::AgentWorkspaceChange deleted{"d.txt", "deleted", "binary", "o", std::nullopt, "old", std::nullopt, 4};
    // The inverse swaps the "o" and "p" values and the old and new hashes, and sets the last
    // number to 0. For n.txt, "p" and "new" move to the original side and the other side is left
    // empty, as there is no file after the deletion.
    EXPECT_EQ(inverse_change(created),
              (model::AgentWorkspaceChange{"n.txt", "deleted", "text", "p", std::nullopt, "new", std::nullopt, 0}));
    EXPECT_EQ(inverse_change(modified),
              (model::AgentWorkspaceChange{"m.txt", "modified", "image", "p", "o", "new", "old", 0}));
    // Bringing a deleted file back is reported as modified, not created, even though its original
    // side is empty.
    EXPECT_EQ(inverse_change(deleted),
              (model::AgentWorkspaceChange{"d.txt", "modified", "binary", std::nullopt, "o", std::nullopt, "old", 0}));
}

TEST(Rebase, RefusalsLeaveBaselineAndOriginalsAsTheyWere) {
    struct Case {
        const char* name;
        std::function<void(Task&)> arrange;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"user's file changed since the apply", [](Task& t) { write_file(t.user("a.txt"), "someone else"); },
         "a.txt did not match the saved Agent result"},
        {"user's file became a directory",
         [](Task& t) {
             stdfs::remove(t.user("a.txt"));
             stdfs::create_directories(t.user("a.txt"));
         },
         "a.txt is no longer a regular file"},
        {"modified file missing", [](Task& t) { stdfs::remove(t.user("a.txt")); }, "a.txt was not saved"},
        {"deleted file is back", [](Task& t) { write_file(t.user("gone.txt"), "back"); },
         "gone.txt did not match the saved Agent result"},
        // The same content behind the link: only a walk from the source root that follows no link refuses it.
        {"user's directory swapped for a link", [](Task& t) { test::swap_for_link(t.user("sub"), t.dir / "outside"); },
         "{root}/sub is not a directory (links are not followed)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Task task({{"a.txt", "old a"}, {"gone.txt", "old gone"}});
        write_file(task.work("a.txt"), "new a");
        write_file(task.work("sub/new.txt"), "new file");
        stdfs::remove(task.work("gone.txt"));
        // The sound sub/new.txt comes before a.txt and gone.txt, so a refusal of either has a good
        // change ahead of it whose effects must not remain.
        std::vector<model::AgentWorkspaceChange> applied = {task.change("sub/new.txt", "created"),
                                                            task.change("a.txt", "modified"),
                                                            task.change("gone.txt", "deleted")};
        apply_by_hand(task);
        c.arrange(task);
        // Taken after the arrangement and just before the call, so a difference afterwards must
        // come from the rebase.
        const auto files = task.capture.files;
        const auto baseline = tree(task.task_root / "baseline");
        auto rebased = rebase_applied_changes(task.capture, applied);
        ASSERT_FALSE(rebased);
        std::string expected = c.expected;
        if (auto at = expected.find("{root}"); at != std::string::npos) expected.replace(at, 6, task.root.string());
        EXPECT_EQ(rebased.error_text(), expected);
        EXPECT_EQ(task.capture.files, files);
        EXPECT_EQ(tree(task.task_root / "baseline"), baseline);
        EXPECT_TRUE(transient_dirs(task.task_root).empty());
    }
}

TEST(Rebase, CopiedTextTaskIsLeftAlone) {
    Task task(std::map<std::string, std::string>{});
    auto capture = test::make_selection_task(task, "copied");
    write_file(task.work("selection.txt"), "edited");
    const auto before = capture;
    model::AgentWorkspaceChange change;
    change.path = "selection.txt";
    change.kind = "modified";
    change.proposed_hash = text_file::sha256_hex("edited");
    // A copied selection has no file of the user's to follow, so the rebase reports success and
    // changes neither the capture nor the baseline, which still reads "copied" beside the edited
    // text.
    ASSERT_TRUE(rebase_applied_changes(capture, {change}));
    EXPECT_EQ(capture, before);
    EXPECT_EQ(read_file(task.baseline("selection.txt")), "copied");
}

TEST(Reset, RebuildsTheWorkingCopyFromTheBaseline) {
    Task task({{"a.txt", "applied a"}, {"dir/b.txt", "b"}, {"run.sh", "#!/bin/sh\n"}});
    ::chmod(task.baseline("run.sh").c_str(), 0750);
    // The working copy departs from the baseline in three ways, an edited, an added and a missing
    // file, so a plain copy over it would leave agent-new.txt behind.
    write_file(task.work("a.txt"), "agent edit");
    write_file(task.work("agent-new.txt"), "created by the agent");
    stdfs::remove(task.work("dir/b.txt"));
    write_file(task.task_root / "review-copies" / "copy.txt", "r");
    write_file(task.task_root / "versions" / "v1.png", "v");

    ASSERT_TRUE(reset(task.capture));
    EXPECT_EQ(tree(task.task_root / "workspace"), tree(task.task_root / "baseline"));
    EXPECT_FALSE(stdfs::exists(task.task_root / "review-copies"));
    EXPECT_EQ(read_file(task.task_root / "versions" / "v1.png"), "v");
    struct stat st;
    ASSERT_EQ(::stat(task.work("run.sh").c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions, so 0100750 compares as 0750.
    EXPECT_EQ(st.st_mode & 07777, 0750u) << "copies carry the baseline's permission bits";
    EXPECT_TRUE(transient_dirs(task.task_root).empty());
}

TEST(Reset, RefusalsLeaveTheWorkingCopyAsItWas) {
    struct Case {
        const char* name;
        std::function<void(Task&)> arrange;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"altered baseline", [](Task& t) { write_file(t.baseline("a.txt"), "altered"); },
         "The private Agent baseline failed integrity verification"},
        {"baseline copy missing", [](Task& t) { stdfs::remove(t.baseline("a.txt")); },
         "No such file or directory (os error 2)"},
        {"link in the baseline", [](Task& t) { stdfs::create_symlink("a.txt", t.baseline("link")); },
         "The private Agent baseline contains a symbolic link"},
        {"fifo in the baseline", [](Task& t) { ::mkfifo(t.baseline("pipe").c_str(), 0600); },
         "The private Agent baseline contains an unsupported entry"},
        {"invalid original path", [](Task& t) { t.capture.files[0].path = "../a.txt"; },
         "The private Agent baseline contains an invalid path"},
        {"no baseline", [](Task& t) { stdfs::remove_all(t.task_root / "baseline"); },
         "The private Agent baseline is unavailable"},
        {"task outside the home",
         [](Task& t) {
             // The fixture's task_root and the capture's workspace move along with the directory,
             // so the working copy is still found and the location is what gets refused.
             stdfs::path elsewhere = t.dir / "task-elsewhere";
             stdfs::rename(t.task_root, elsewhere);
             t.task_root = elsewhere;
             t.capture.workspace = elsewhere / "workspace";
         },
         "Agent workspace is outside Corvane storage"},
        {"directory not named as a task",
         [](Task& t) {
             // This one stays inside workspaces but lacks the task- prefix that the fixture gives
             // its directories, so being in the right parent is not enough.
             stdfs::path renamed = t.home / "workspaces" / "other";
             stdfs::rename(t.task_root, renamed);
             t.task_root = renamed;
             t.capture.workspace = renamed / "workspace";
         },
         "Agent workspace is outside Corvane storage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Task task(std::map<std::string, std::string>{{"a.txt", "a"}});
        write_file(task.work("a.txt"), "agent edit");
        c.arrange(task);
        auto done = reset(task.capture);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error_text(), c.expected);
        EXPECT_EQ(read_file(task.work("a.txt")), "agent edit");
        EXPECT_TRUE(transient_dirs(task.task_root).empty());
    }
}

TEST(Reset, FailedSwapRollsBack) {
    Task task(std::map<std::string, std::string>{{"a.txt", "a"}});
    write_file(task.work("a.txt"), "agent edit");
    // The fault makes the reset fail with EIO at its swap, later than the checks that stop the
    // refusals above.
    fault::set_fault("workspace.reset_swap", EIO);
    auto done = reset(task.capture);
    // Cleared before the first assertion, which could return early and leave the fault set for
    // later tests.
    fault::clear_faults();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error_text(), corvane::fs::io_error_message(EIO));
    // The agent's edit has to be back under its own name, and the check below shows that no
    // temporary copy remains beside it.
    EXPECT_EQ(read_file(task.work("a.txt")), "agent edit");
    EXPECT_TRUE(transient_dirs(task.task_root).empty());
}
