/*
 * Checks how a task's staged edits become a plan of file operations, and how a copied-text task
 * yields its edited text. A test builds a real source root, baseline and working copy on disk,
 * edits them, and hands change records with the capture to prepare_changes or selection_candidate.
 * The outcome is compared as ordered records or as exact error text. A change record hashes the
 * working file when it is made, so altering the disk before or after that moment decides which
 * refusal a case reaches.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <utility>

#include "lib/fault.h"
#include "task_fixture.h"
#include "workspace/prepare.h"

namespace stdfs = std::filesystem;
using namespace corvane;
using namespace corvane::workspace;
using corvane::test::read_file;
using corvane::test::Task;
using corvane::test::write_file;

namespace {

// Flattens a record to kind, path and bytes so a whole plan can be compared as a list of strings,
// order included. Write and Delete name the captured source file, Create its target. The last
// branch takes whatever alternative remains and relies on it having a path member.
std::string describe(const PreparedAgentChange& record) {
    return std::visit(
        [](const auto& op) -> std::string {
            using T = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<T, PreparedAgentChange::Write>)
                return "write " + op.original.source.string() + " " + op.bytes;
            else if constexpr (std::is_same_v<T, PreparedAgentChange::Create>)
                return "create " + op.target.string() + " " + op.bytes;
            else if constexpr (std::is_same_v<T, PreparedAgentChange::Delete>)
                return "delete " + op.original.source.string();
            else
                return "mkdir " + op.path.string();
        },
        record.operation);
}

}  // namespace

TEST(PrepareChanges, PlanListsMissingDirectoriesOnceParentsFirstThenChangesInOrder) {
    // x already exists because of x/keep.txt, so creating x/new.txt must plan no mkdir, while n,
    // n/m and n2 are absent from the source root.
    Task task({{"a.txt", "old a"}, {"gone.txt", "old gone"}, {"x/keep.txt", "k"}});
    write_file(task.work("a.txt"), "new a");
    stdfs::remove(task.work("gone.txt"));
    write_file(task.work("n/m/c.txt"), "c");
    write_file(task.work("n/m/d.txt"), "d");
    write_file(task.work("n2/e.txt"), "e");
    write_file(task.work("x/new.txt"), "x new");

    // The selection is sorted neither by path nor by kind. d.txt comes first and c.txt fifth, yet
    // both need n and n/m, so a plan built file by file would be caught repeating those
    // directories or placing them late.
    auto plan = prepare_changes(task.capture, {task.change("n/m/d.txt", "created"), task.change("a.txt", "modified"),
                                               task.change("gone.txt", "deleted"), task.change("n2/e.txt", "created"),
                                               task.change("n/m/c.txt", "created"),
                                               task.change("x/new.txt", "created")});
    ASSERT_TRUE(plan) << plan.error_text();
    std::vector<std::string> got;
    for (const auto& record : *plan) got.push_back(describe(record));
    const stdfs::path r = task.root;
    // Three mkdir records come first, with n ahead of n/m because a directory can be made only
    // once its parent exists. The six changes follow in selection order, which puts the write at
    // index 4 and the delete at index 5.
    std::vector<std::string> expected = {
        "mkdir " + (r / "n").string(),
        "mkdir " + (r / "n/m").string(),
        "mkdir " + (r / "n2").string(),
        "create " + (r / "n/m/d.txt").string() + " d",
        "write " + (r / "a.txt").string() + " new a",
        "delete " + (r / "gone.txt").string(),
        "create " + (r / "n2/e.txt").string() + " e",
        "create " + (r / "n/m/c.txt").string() + " c",
        "create " + (r / "x/new.txt").string() + " x new",
    };
    EXPECT_EQ(got, expected);
    const auto& write = std::get<PreparedAgentChange::Write>((*plan)[4].operation);
    EXPECT_EQ(write.original.bytes, "old a") << "the undo restores the baseline copy";
    EXPECT_EQ(write.original.hash, text_file::sha256_hex("old a"));
    EXPECT_EQ(write.original.mode, 0100644u);
    EXPECT_EQ(std::get<PreparedAgentChange::Delete>((*plan)[5].operation).original.bytes, "old gone");
    EXPECT_EQ(read_file(task.user("a.txt")), "old a") << "preparing changes nothing";
    EXPECT_FALSE(stdfs::exists(task.root / "n"));
}

TEST(PrepareChanges, CountLimits) {
    Task task(std::map<std::string, std::string>{});
    EXPECT_EQ(prepare_changes(task.capture, {}).error_text(), "The Agent must produce between 1 and 2,000 changed files");
    std::vector<model::AgentWorkspaceChange> changes;
    for (int i = 0; i < 2000; ++i) {
        std::string path = "f" + std::to_string(i) + ".txt";
        // The file must exist before change() is called, because that reads it to compute the
        // staged hash.
        write_file(task.work(path), "x");
        changes.push_back(task.change(path, "created"));
    }
    auto plan = prepare_changes(task.capture, changes);
    ASSERT_TRUE(plan) << plan.error_text();
    // The files lie directly in the source root, so no mkdir records are added and 2,000 changes
    // give exactly 2,000 records; the upper bound is inclusive.
    EXPECT_EQ(plan->size(), 2000u);
    write_file(task.work("one-more.txt"), "x");
    changes.push_back(task.change("one-more.txt", "created"));
    EXPECT_EQ(prepare_changes(task.capture, changes).error_text(),
              "The Agent must produce between 1 and 2,000 changed files");
}

// A case starts from the same state: a.txt is "old a" for the user and in the baseline, "new a" in
// the working copy, and b.txt is unchanged. The arrangement then breaks one condition, and the
// expected text tells which check stopped the plan.
TEST(PrepareChanges, RefusesWhatIsNoLongerWhatWasReviewed) {
    struct Case {
        const char* name;
        // Arranges the disk after review and answers the selection.
        std::function<std::vector<model::AgentWorkspaceChange>(Task&)> arrange;
        std::string expected;  // "{root}" stands for the source root
    };
    const std::vector<Case> cases = {
        {"working copy edited after review",
         [](Task& t) {
             // The record is taken first, so its proposed hash belongs to "new a" while the file
             // then holds "edited again".
             auto c = t.change("a.txt", "modified");
             write_file(t.work("a.txt"), "edited again");
             return std::vector{c};
         },
         "a.txt changed after review. Apply was stopped."},
        {"user's file edited after capture",
         [](Task& t) {
             // change() copies the original hash from the capture and does not read the user's
             // file, so the record still expects "old a" where the disk now has "user edit".
             write_file(t.user("a.txt"), "user edit");
             return std::vector{t.change("a.txt", "modified")};
         },
         "a.txt changed outside Corvane. No Agent files were applied."},
        {"user's file edited before a deletion",
         [](Task& t) {
             stdfs::remove(t.work("a.txt"));
             write_file(t.user("a.txt"), "user edit");
             return std::vector{t.change("a.txt", "deleted")};
         },
         "a.txt changed outside Corvane. No Agent files were applied."},
        {"user's file replaced by a link",
         [](Task& t) {
             stdfs::remove(t.user("a.txt"));
             stdfs::create_symlink(t.user("b.txt"), t.user("a.txt"));
             return std::vector{t.change("a.txt", "modified")};
         },
         "{root}/a.txt is no longer the captured regular file"},
        {"user's file deleted",
         [](Task& t) {
             stdfs::remove(t.user("a.txt"));
             return std::vector{t.change("a.txt", "modified")};
         },
         "No such file or directory (os error 2)"},
        {"created target appeared",
         [](Task& t) {
             write_file(t.work("new.txt"), "new");
             write_file(t.user("new.txt"), "someone else's");
             return std::vector{t.change("new.txt", "created")};
         },
         "new.txt now exists. No files were applied."},
        {"baseline altered",
         [](Task& t) {
             // The captured hash is that of "old a", so the altered copy no longer matches it even
             // though the user's file still does. An undo would restore these bytes, so they must
             // be verified first.
             write_file(t.baseline("a.txt"), "tampered");
             return std::vector{t.change("a.txt", "modified")};
         },
         "The private Agent baseline failed integrity verification"},
        {"reviewed deletion exists again",
         [](Task& t) { return std::vector{t.change("a.txt", "deleted")}; },
         "A reviewed deletion exists again in staging"},
        {"same path twice",
         [](Task& t) { return std::vector{t.change("a.txt", "modified"), t.change("a.txt", "modified")}; },
         "The Agent proposed the same file more than once"},
        {"path leaving the workspace",
         [](Task& t) {
             // change() reads the working file by path, so the record is made with a valid path
             // and altered afterwards. The same order is used for the absolute path below.
             auto c = t.change("a.txt", "modified");
             c.path = "../a.txt";
             return std::vector{c};
         },
         "Agent change paths cannot leave the workspace"},
        {"absolute path",
         [](Task& t) {
             auto c = t.change("a.txt", "modified");
             c.path = "/etc/passwd";
             return std::vector{c};
         },
         "Agent change paths must be relative"},
        {"unsupported kind",
         [](Task& t) {
             auto c = t.change("a.txt", "modified");
             c.kind = "renamed";
             return std::vector{c};
         },
         "The Agent proposed an unsupported file operation"},
        {"missing staged hash",
         [](Task& t) {
             auto c = t.change("a.txt", "modified");
             c.proposed_hash.reset();
             return std::vector{c};
         },
         "An Agent output is missing its staged Hash"},
        {"modified file without a capture snapshot",
         [](Task& t) {
             write_file(t.work("other.txt"), "o");
             return std::vector{t.change("other.txt", "modified")};
         },
         "A modified Agent file is missing its capture snapshot"},
        {"deleted file without a capture snapshot",
         [](Task& t) { return std::vector{t.change("other.txt", "deleted")}; },
         "A deleted Agent file is missing its capture snapshot"},
        {"working-copy file replaced by a link",
         [](Task& t) {
             // The link points to "b" while the record hashes "new a", so both type and content
             // are wrong; the expected message shows that the type is checked first.
             auto c = t.change("a.txt", "modified");
             stdfs::remove(t.work("a.txt"));
             stdfs::create_symlink(t.work("b.txt"), t.work("a.txt"));
             return std::vector{c};
         },
         "Agent output is not a regular file at a.txt"},
        {"working-copy file reached through a link out of the sandbox",
         [](Task& t) {
             // Both x.txt files hold the same byte, so the hash taken from real/x.txt also fits
             // the one behind the link. Redirecting the path leaves the location as what is
             // refused.
             write_file(t.dir / "elsewhere" / "x.txt", "x");
             stdfs::create_symlink(t.dir / "elsewhere", t.work("sub"));
             write_file(t.work("real/x.txt"), "x");
             auto c = t.change("real/x.txt", "created");
             c.path = "sub/x.txt";
             return std::vector{c};
         },
         "Agent output escapes the private sandbox workspace at sub/x.txt"},
        {"created file under a linked parent",
         [](Task& t) {
             stdfs::create_directories(t.dir / "outside");
             stdfs::create_symlink(t.dir / "outside", t.user("linked"));
             write_file(t.work("linked/new.txt"), "n");
             return std::vector{t.change("linked/new.txt", "created")};
         },
         "Agent file parent is not a regular directory"},
        {"created file whose real parent lies out of the source root",
         [](Task& t) {
             // Here deeper does not exist for the user, and its nearest existing parent,
             // linked/sub, is a real directory reached through the link. A look at that entry
             // alone would pass; resolving it to outside/sub shows that it leaves the root.
             stdfs::create_directories(t.dir / "outside" / "sub");
             stdfs::create_symlink(t.dir / "outside", t.user("linked"));
             write_file(t.work("linked/sub/deeper/new.txt"), "n");
             return std::vector{t.change("linked/sub/deeper/new.txt", "created")};
         },
         "Agent file parent escapes the source workspace"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Task task({{"a.txt", "old a"}, {"b.txt", "b"}});
        write_file(task.work("a.txt"), "new a");
        auto changes = c.arrange(task);
        auto plan = prepare_changes(task.capture, changes);
        ASSERT_FALSE(plan);
        std::string expected = c.expected;
        // The root is a new temporary path for each case, so it is filled in here; 6 is the length
        // of the placeholder.
        if (auto at = expected.find("{root}"); at != std::string::npos) expected.replace(at, 6, task.root.string());
        EXPECT_EQ(plan.error_text(), expected);
    }
}

// The baseline copy and the working-copy file are read by walks from the baseline and the working
// copy: a directory swapped for a link to a copy outside is refused, also one swapped after the
// working-copy file passed its sandbox check.
TEST(PrepareChanges, NeverReadsThroughALinkedDirectory) {
    {
        Task task(std::map<std::string, std::string>{{"d/a.txt", "old a"}});
        write_file(task.work("d/a.txt"), "new a");
        test::swap_for_link(task.baseline("d"), task.dir / "outside");
        EXPECT_EQ(prepare_changes(task.capture, {task.change("d/a.txt", "modified")}).error_text(),
                  "The private Agent baseline contains a symbolic link");
        // With d/a.txt still in the working copy, the deletion fails on the staged side before the
        // linked baseline matters.
        EXPECT_EQ(prepare_changes(task.capture, {task.change("d/a.txt", "deleted")}).error_text(),
                  "A reviewed deletion exists again in staging");
        // Once the staged file is gone, the same deletion gets past that check and meets the
        // linked baseline directory.
        stdfs::remove(task.work("d/a.txt"));
        EXPECT_EQ(prepare_changes(task.capture, {task.change("d/a.txt", "deleted")}).error_text(),
                  "The private Agent baseline contains a symbolic link");
    }
    {
        Task task(std::map<std::string, std::string>{{"d/a.txt", "old a"}});
        write_file(task.work("d/a.txt"), "new a");
        bool swapped = false;
        // The action runs when the code reaches this fault point, which may happen repeatedly.
        // std::exchange returns false the first time and true afterwards, so the directory is
        // swapped once.
        fault::set_action("fs.open_beneath", [&] {
            if (!std::exchange(swapped, true)) test::swap_for_link(task.work("d"), task.dir / "outside");
        });
        auto plan = prepare_changes(task.capture, {task.change("d/a.txt", "modified")});
        // The action holds references to locals of this block, so it must be removed before they
        // go away, and before an assertion that could return early.
        fault::clear_faults();
        ASSERT_TRUE(swapped);
        EXPECT_EQ(plan.error_text(), "Agent output escapes the private sandbox workspace at d/a.txt");
    }
}

TEST(PrepareChanges, ScopeOfASelectedFile) {
    Task task(std::map<std::string, std::string>{{"notes/a.txt", "a"}});
    task.capture.root = task.root;
    task.capture.selected_paths = {"notes/a.txt"};
    // Selecting a file with no selected directory limits creation to that file's own folder:
    // notes/b.txt beside it is accepted, notes/sub/c.txt one level down is not.
    task.capture.selected_directories = {};
    write_file(task.work("notes/b.txt"), "beside");
    write_file(task.work("notes/sub/c.txt"), "below");
    EXPECT_TRUE(prepare_changes(task.capture, {task.change("notes/b.txt", "created")}));
    EXPECT_EQ(prepare_changes(task.capture, {task.change("notes/sub/c.txt", "created")}).error_text(),
              "The Agent produced a file outside the selected source scope");
}

// An interior "." is no way out of the working copy: the change is prepared as the file without
// it, and counts as that file.
TEST(PrepareChanges, InteriorDotComponentsNameTheSameFile) {
    Task task(std::map<std::string, std::string>{{"a.txt", "old a"}});
    write_file(task.work("a.txt"), "new a");
    write_file(task.work("n/c.txt"), "c");
    auto modified = task.change("a.txt", "modified");
    auto created = task.change("n/c.txt", "created");
    modified.path = "./a.txt";
    EXPECT_EQ(prepare_changes(task.capture, {modified}).error_text(), "Agent change paths cannot leave the workspace");

    // This path would reduce to a.txt, but a parent component is refused even when it does not
    // lead outside.
    modified.path = "sub/.././a.txt";
    EXPECT_EQ(prepare_changes(task.capture, {modified}).error_text(), "Agent change paths cannot leave the workspace");

    modified.path = "a.txt";
    created.path = "n/./c.txt";
    auto plan = prepare_changes(task.capture, {modified, created});
    ASSERT_TRUE(plan) << plan.error_text();
    std::vector<std::string> got;
    for (const auto& record : *plan) got.push_back(describe(record));
    const std::vector<std::string> expected = {"mkdir " + (task.root / "n").string(),
                                               "write " + (task.root / "a.txt").string() + " new a",
                                               "create " + (task.root / "n/c.txt").string() + " c"};
    EXPECT_EQ(got, expected);

    // The two records spell one file as n/c.txt and n/./c.txt, so duplicates must be compared
    // after the dots are dropped.
    auto again = task.change("n/c.txt", "created");
    EXPECT_EQ(prepare_changes(task.capture, {again, created}).error_text(),
              "The Agent proposed the same file more than once");
}

TEST(SelectionCandidate, ChecksInOrder) {
    struct Case {
        const char* name;
        std::string text;
        std::function<void(model::AgentWorkspaceCapture&, std::vector<model::AgentWorkspaceChange>&, Task&)> tweak;
        std::string expected;  // empty: accepted
    };
    auto none = [](model::AgentWorkspaceCapture&, std::vector<model::AgentWorkspaceChange>&, Task&) {};
    // The size limit is inclusive and counts bytes: 128 × 1024 = 131072 is accepted and 131073 is
    // refused. The byte 0xff cannot occur in UTF-8, so it makes the text invalid.
    const std::vector<Case> cases = {
        {"edited text", "edited", none, ""},
        {"exactly 128 KiB", std::string(131072, 'x'), none, ""},
        {"one byte more", std::string(131073, 'x'), none, "The Agent selection result exceeds 128 KiB"},
        {"empty", "", none, "The Agent selection result is empty"},
        {"invalid UTF-8", "bad \xff", none, "The Agent selection result is not valid UTF-8"},
        {"file capture", "edited",
         [](auto& capture, auto&, auto&) { capture.apply_target.reset(); },
         "The Agent workspace is not a copied selection"},
        {"a second change beside it", "edited",
         [](auto&, auto& changes, auto&) { changes.push_back(changes.front()); },
         "A copied-text Agent run must change only selection.txt"},
        {"binary content", "edited",
         [](auto&, auto& changes, auto&) { changes.front().content_kind = "binary"; },
         "The Agent must return the copied text by modifying selection.txt"},
        {"another file", "edited",
         [](auto&, auto& changes, auto&) { changes.front().path = "other.txt"; },
         "The Agent must return the copied text by modifying selection.txt"},
        {"missing hash", "edited",
         [](auto&, auto& changes, auto&) { changes.front().proposed_hash.reset(); },
         "The Agent selection result is missing its Hash"},
        {"changed after review", "edited",
         [](auto&, auto&, Task& t) { write_file(t.work("selection.txt"), "edited later"); },
         "The Agent selection changed after Review"},
        {"replaced by a link", "edited",
         [](auto&, auto&, Task& t) {
             // real.txt holds the text that was hashed, so reading through the link would match;
             // the entry's type has to cause the refusal.
             write_file(t.work("real.txt"), "edited");
             stdfs::remove(t.work("selection.txt"));
             stdfs::create_symlink(t.work("real.txt"), t.work("selection.txt"));
         },
         "Agent output is not a regular file at selection.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Task task(std::map<std::string, std::string>{});
        auto capture = test::make_selection_task(task, "copied");
        // Written after the call above, which puts "copied" in this same file and would otherwise
        // overwrite the case's text.
        write_file(task.work("selection.txt"), c.text);
        model::AgentWorkspaceChange change;
        change.path = "selection.txt";
        change.kind = "modified";
        change.content_kind = "text";
        // The hash matches even the oversized, empty and invalid texts, so those cases fail on
        // their own check and not on a mismatch.
        change.proposed_hash = text_file::sha256_hex(c.text);
        std::vector<model::AgentWorkspaceChange> changes{change};
        c.tweak(capture, changes, task);
        auto text = selection_candidate(capture, changes);
        if (c.expected.empty()) {
            ASSERT_TRUE(text) << text.error_text();
            EXPECT_EQ(*text, c.text);
        } else {
            ASSERT_FALSE(text);
            EXPECT_EQ(text.error_text(), c.expected);
        }
    }
}
