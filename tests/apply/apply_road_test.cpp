// Applying and undoing through corvane-headless: captured files, a scenario of the stand-in agent,
// the page's apply, undo and copy commands, and the user's files checked byte for byte.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "road.h"

using namespace corvane;
using namespace corvane::test;
namespace fs = std::filesystem;

namespace {

// Contents by path relative to the source directory. The scenario never touches keep.txt, so that
// file shows whether an apply or undo reaches beyond the agent's changes.
const std::map<std::string, std::string> k_files = {
    {"a.txt", "alpha\n"}, {"gone.txt", "goodbye\n"}, {"keep.txt", "keep\n"}, {"docs/b.md", "# b\n"}};

// Modifies two files, creates one in a directory that does not exist yet and deletes one.
const char k_scenario[] = R"({"step":"write","path":"a.txt","text":"ALPHA\n"}
{"step":"write","path":"docs/b.md","text":"# B\n"}
{"step":"write","path":"new/c.txt","text":"created\n"}
{"step":"delete","path":"gone.txt"}
)";

// Keeps the order of the answer, so comparing with a fixed vector also checks that changes are
// listed by path.
std::vector<std::string> paths_of(const Json& changes) {
    std::vector<std::string> out;
    for (const auto& change : changes) out.push_back(change["path"].get<std::string>());
    return out;
}

// Accepts a lower-case version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a
// or b. regex_match has to cover the whole string, so extra characters fail, and a null value is
// turned down before get could throw on it.
bool is_uuid(const Json& value) {
    static const std::regex pattern("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    return value.is_string() && std::regex_match(value.get<std::string>(), pattern);
}

// A success becomes text starting with "<ok>", so a test that expected a refusal fails with the
// unexpected value in its message instead of throwing on the absent error.
std::string error_of(const Json& answer) {
    if (answer["ok"].get<bool>()) return "<ok> " + dump(answer["value"]);
    return answer["error"].get<std::string>();
}

// Counts only files directly inside undo. directory_iterator throws if that directory does not
// exist, so it has to be there even when nothing was applied, as the tests that expect 0 rely on.
size_t backup_count(const fs::path& home) {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(home / "undo"))
        if (entry.path().extension() == ".cvb") ++n;
    return n;
}

// A started task whose agent has made the scenario's changes.
struct FileTask : Road {
    // The tree before the program started, with each directory as an entry of its own whose value
    // is "<dir>".
    std::map<std::string, std::string> originals;
    // The order matters: the mode is set and the snapshot taken before the program starts, and the
    // files must be captured before the agent can change them. Mode 0640 differs from the 0600 of
    // created files, so a kept mode can be told from a fresh one.
    FileTask() : Road(k_files, k_scenario) {
        ::chmod((source / "a.txt").c_str(), 0640);
        originals = files();
        launch();
        capture_files();
        run_agent();
    }
    // The user's files as the whole scenario leaves them.
    std::map<std::string, std::string> all_applied() const {
        // gone.txt is absent because the scenario deletes it, and new is listed because applying
        // new/c.txt has to create its directory first.
        return {{"a.txt", "ALPHA\n"}, {"docs", "<dir>"}, {"docs/b.md", "# B\n"}, {"keep.txt", "keep\n"},
                {"new", "<dir>"},     {"new/c.txt", "created\n"}};
    }
};

}  // namespace

// One session goes through two applies and two undos, so the second round also shows that the
// first undo left the task, the files and the journal fit for use.
TEST(ApplyRoad, ApplyASelectionThenUndoRestoresEveryByte) {
    FileTask t;
    Json listed = t.app->call("get_agent_changes");
    ASSERT_EQ(paths_of(listed["value"]), (std::vector<std::string>{"a.txt", "docs/b.md", "gone.txt", "new/c.txt"}));

    // One path names no change and is ignored.
    Json applied = t.apply({{"paths", {"new/c.txt", "a.txt", "gone.txt", "nope.txt"}}});
    ASSERT_TRUE(applied["ok"].get<bool>()) << dump(applied);
    const Json& result = applied["value"];
    EXPECT_EQ(result["status"], "Applied");
    EXPECT_EQ(result["message"], "Applied 3 Agent changes after workspace and Hash verification.");
    EXPECT_EQ(result["undoAvailable"], true);
    // The request began with new/c.txt, yet the answer is in path order. nope.txt appears neither
    // here nor in the count: four paths asked for, three applied.
    EXPECT_EQ(result["appliedPaths"], Json({"a.txt", "gone.txt", "new/c.txt"}));
    EXPECT_EQ(paths_of(result["remainingChanges"]), std::vector<std::string>{"docs/b.md"});
    EXPECT_TRUE(is_uuid(result["undoGroupId"])) << dump(result["undoGroupId"]);

    // The expected tree is the originals plus the three selected changes; docs/b.md keeps its old
    // text because it was not selected.
    auto expected = t.originals;
    expected["a.txt"] = "ALPHA\n";
    expected.erase("gone.txt");
    expected["new"] = "<dir>";
    expected["new/c.txt"] = "created\n";
    EXPECT_EQ(t.files(), expected) << "only the selection is written, and no temporary file is left";
    EXPECT_EQ(mode_of(t.source / "a.txt"), 0640u) << "a modified file keeps its mode";
    EXPECT_EQ(mode_of(t.source / "new/c.txt"), 0600u) << "a created file is private";
    // Asking the task again gives the same list, so the apply updated the task itself and not just
    // its own answer.
    EXPECT_EQ(t.app->call("get_agent_changes")["value"], result["remainingChanges"]);
    EXPECT_EQ(backup_count(t.home), 4u) << "one backup per journal entry, the created directory included";

    // A well-formed id that belongs to no group. The refusal must leave the real group usable,
    // which the next undo proves.
    EXPECT_EQ(error_of(t.undo("9b2f7f7e-0000-4000-8000-000000000000")), "There is nothing to undo");
    Json undone = t.undo(result["undoGroupId"]);
    ASSERT_TRUE(undone["ok"].get<bool>()) << dump(undone);
    // The message counts filesystem entries and undonePaths counts changes: a.txt, gone.txt,
    // new/c.txt and the directory new make 4 entries, but the directory is not a change of its
    // own.
    EXPECT_EQ(undone["value"]["message"], "Restored 4 filesystem changes from the Agent session.");
    EXPECT_EQ(undone["value"]["undonePaths"], Json({"a.txt", "gone.txt", "new/c.txt"}));
    EXPECT_EQ(paths_of(undone["value"]["remainingChanges"]),
              (std::vector<std::string>{"a.txt", "docs/b.md", "gone.txt", "new/c.txt"}));
    EXPECT_EQ(t.files(), t.originals);
    EXPECT_EQ(mode_of(t.source / "a.txt"), 0640u);
    EXPECT_EQ(backup_count(t.home), 0u);
    EXPECT_EQ(error_of(t.undo(result["undoGroupId"])), "There is nothing to undo") << "an undo runs once";

    // Everything (no list), then the undo of the earlier group is refused: only the last one counts.
    Json all = t.apply();
    ASSERT_TRUE(all["ok"].get<bool>()) << dump(all);
    EXPECT_EQ(all["value"]["message"], "Applied 4 Agent changes after workspace and Hash verification.");
    EXPECT_EQ(all["value"]["remainingChanges"], Json::array());
    EXPECT_EQ(t.files(), t.all_applied());
    EXPECT_EQ(error_of(t.undo(result["undoGroupId"])), "There is nothing to undo");
    Json again = t.undo(all["value"]["undoGroupId"]);
    ASSERT_TRUE(again["ok"].get<bool>()) << dump(again);
    // The four changes and the directory new make 5 here, against the 4 in the apply message.
    EXPECT_EQ(again["value"]["message"], "Restored 5 filesystem changes from the Agent session.");
    EXPECT_EQ(t.files(), t.originals);
    EXPECT_EQ(t.app->finish(), 0);
}

TEST(ApplyRoad, RefusalsChangeNothing) {
    Road r(k_files, k_scenario);
    r.launch();
    const auto before = r.files();
    EXPECT_EQ(error_of(r.apply()), "There is no active Agent workspace");
    EXPECT_EQ(error_of(r.undo("x")), "There is no active Agent workspace");
    EXPECT_EQ(error_of(r.app->call("copy_agent_result")), "There is no active Agent workspace");
    // There is no workspace at this point either, yet the answer is about the argument: arguments
    // are read before the workspace is looked up.
    EXPECT_EQ(error_of(r.app->call("undo_last")),
              "invalid args `id` for command `undo_last`: command undo_last missing required key id");

    r.capture_files();
    r.run_agent();
    // An empty list and a list of unknown paths are refused with different texts. An unknown path
    // is ignored only when a known one stands beside it, as in the selection test above.
    EXPECT_EQ(error_of(r.apply({{"paths", Json::array()}})), "Select at least one Agent change to apply");
    EXPECT_EQ(error_of(r.apply({{"paths", {"nope.txt"}}})), "The selected Agent changes are no longer available");
    // This task started from files, so there is no text result to put on the clipboard.
    EXPECT_EQ(error_of(r.app->call("copy_agent_result")), "Only text selections can be copied");
    EXPECT_EQ(error_of(r.undo("x")), "There is nothing to undo");
    EXPECT_EQ(r.files(), before);
    EXPECT_EQ(backup_count(r.home), 0u);

    // A null list means every change.
    Json all = r.apply({{"paths", nullptr}});
    ASSERT_TRUE(all["ok"].get<bool>()) << dump(all);
    EXPECT_EQ(all["value"]["appliedPaths"].size(), 4u);
}

// Each case changes a user's file after review; Apply must refuse with the file's text and leave
// every byte (and the journal) as it was. The original is put back before the next case.
TEST(ApplyRoad, StaleOriginalsBetweenReviewAndApply) {
    // All cases share this task, so each refusal must also leave the change list intact for the
    // apply of the next case and for the one after the loop.
    FileTask t;
    const std::string root = t.source.string();
    struct Case {
        const char* name;
        // Receives the source directory, so a case may disturb any file in it.
        std::function<void(const fs::path&)> arrange;
        std::string expected;
    };
    // The expected texts differ in how they name the file: some give the path relative to the
    // source directory, others the absolute one, built with root.
    const std::vector<Case> cases = {
        {"edited", [](const fs::path& s) { write_file(s / "a.txt", "user edit\n"); },
         "a.txt changed outside Corvane. No Agent files were applied."},
        {"deleted", [](const fs::path& s) { fs::remove(s / "a.txt"); }, "No such file or directory (os error 2)"},
        {"replaced by a link",
         [](const fs::path& s) {
             // The link points at keep.txt, an existing regular file, so following it would find
             // nothing odd; the refusal shows that the link itself is examined. The old file goes
             // first because create_symlink fails on an existing path.
             fs::remove(s / "a.txt");
             fs::create_symlink("keep.txt", s / "a.txt");
         },
         root + "/a.txt is no longer the captured regular file"},
        {"replaced by a directory",
         [](const fs::path& s) {
             fs::remove(s / "a.txt");
             fs::create_directory(s / "a.txt");
         },
         root + "/a.txt is no longer the captured regular file"},
        {"deleted file edited", [](const fs::path& s) { write_file(s / "gone.txt", "user edit\n"); },
         "gone.txt changed outside Corvane. No Agent files were applied."},
        {"created file appeared", [](const fs::path& s) { write_file(s / "new/c.txt", "mine\n"); },
         "new/c.txt now exists. No files were applied."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(t.source);
        // Taken after the disturbance, so the comparison below expects the user's own edit to
        // survive.
        const auto before = t.files();
        EXPECT_EQ(error_of(t.apply()), c.expected);
        // The apply asks for all four changes while a single file is stale, so an equal tree means
        // that nothing was half applied. In the last case new/c.txt is the final path in order,
        // and a.txt must still hold its old text.
        EXPECT_EQ(t.files(), before);
        EXPECT_EQ(backup_count(t.home), 0u);
        // Put the originals back.
        fs::remove_all(t.source);
        // Removing the whole tree also clears what a case added, such as the link or new/c.txt.
        // write_file then has to create the parent directories again, and the mode is set by hand
        // because a newly written file does not inherit it.
        for (const auto& [path, bytes] : k_files) write_file(t.source / path, bytes);
        ::chmod((t.source / "a.txt").c_str(), 0640);
    }
    // The files on disk are new ones with the old bytes, and the apply accepts them, so the check
    // does not depend on a file being the very one that was captured.
    Json applied = t.apply();
    ASSERT_TRUE(applied["ok"].get<bool>()) << dump(applied);
    EXPECT_EQ(t.files(), t.all_applied());
}

// Each case changes an applied file before the undo; the undo must refuse, touch nothing and keep
// the group, so that it succeeds once the applied content is back.
TEST(ApplyRoad, StaleFilesBetweenApplyAndUndo) {
    FileTask t;
    const std::string root = t.source.string();
    struct Case {
        const char* name;
        const char* file;
        // Receives the path of the one file named above, not the source directory.
        std::function<void(const fs::path&)> arrange;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"edited", "a.txt", [](const fs::path& p) { write_file(p, "user edit\n"); },
         root + "/a.txt changed after Corvane applied it, so the entire Agent undo was stopped."},
        {"deleted", "a.txt", [](const fs::path& p) { fs::remove(p); }, "No such file or directory (os error 2)"},
        {"replaced by a link", "a.txt",
         [](const fs::path& p) {
             fs::remove(p);
             fs::create_symlink("keep.txt", p);
         },
         root + "/a.txt is no longer the applied regular file"},
        {"replaced by a directory", "a.txt",
         [](const fs::path& p) {
             fs::remove(p);
             fs::create_directory(p);
         },
         root + "/a.txt is no longer the applied regular file"},
        {"created file edited", "new/c.txt", [](const fs::path& p) { write_file(p, "user edit\n"); },
         root + "/new/c.txt changed after Corvane applied it, so the entire Agent undo was stopped."},
        {"deleted file recreated", "gone.txt", [](const fs::path& p) { write_file(p, "back\n"); },
         root + "/gone.txt exists after Corvane deleted it, so the entire Agent undo was stopped."},
    };
    // Each round applies, disturbs one file, expects a refusal, puts the file back and undoes. It
    // ends with the originals in place, so the next case can apply the same changes again.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json applied = t.apply();
        ASSERT_TRUE(applied["ok"].get<bool>()) << dump(applied);
        const Json group = applied["value"]["undoGroupId"];
        const fs::path target = t.source / c.file;
        // The applied state, from which the disturbed file is put back. It has no entry for
        // gone.txt, since the apply deleted that file.
        const auto applied_files = t.files();

        c.arrange(target);
        const auto before = t.files();
        EXPECT_EQ(error_of(t.undo(group)), c.expected);
        EXPECT_EQ(t.files(), before);
        // The four changes and the created directory new make 5 backups, all still there after the
        // refusal.
        EXPECT_EQ(backup_count(t.home), 5u) << "a refused undo keeps the group";

        // With the applied state back, the same undo succeeds and restores the originals.
        fs::remove_all(target);
        // For gone.txt the lookup finds nothing, and removing the recreated file was already
        // enough to restore the applied state.
        if (auto it = applied_files.find(c.file); it != applied_files.end()) write_file(target, it->second);
        // The apply left a.txt with mode 0640, which writing the bytes again does not bring back.
        if (std::string(c.file) == "a.txt") ::chmod(target.c_str(), 0640);
        Json undone = t.undo(group);
        ASSERT_TRUE(undone["ok"].get<bool>()) << dump(undone);
        EXPECT_EQ(t.files(), t.originals);
    }
}

// A copied text: the three outcomes of replacing the selection in the source application, the
// undo of a recorded one, and copying the result.
TEST(ApplyRoad, CopiedTextOutcomes) {
    // No source files here: the captured text takes their place, and the agent changes it under
    // the name selection.txt.
    Road r({}, R"({"step":"write","path":"selection.txt","text":"Hello, World"}
)");
    r.launch();
    r.capture_text("hello world");
    r.run_agent();

    // Fixes what the attempt to replace the selection will report, so it has to come before the
    // apply that meets it.
    r.app->harness("set_selection_outcome", {{"outcome", "applied"}});
    Json applied = r.apply();
    ASSERT_TRUE(applied["ok"].get<bool>()) << dump(applied);
    EXPECT_EQ(applied["value"]["status"], "Applied");
    EXPECT_EQ(applied["value"]["message"], "Applied to org.example.Editor");
    EXPECT_EQ(applied["value"]["undoAvailable"], true);
    EXPECT_EQ(applied["value"]["appliedPaths"], Json({"selection.txt"}));
    EXPECT_EQ(applied["value"]["remainingChanges"], Json::array());
    EXPECT_TRUE(is_uuid(applied["value"]["undoGroupId"]));
    // The request must carry both texts, the captured one as expectedText and the agent's as
    // replacement; mixing them up would still give a well-formed request.
    Json request = r.app->harness("selection_request")["value"];
    EXPECT_EQ(request["processId"], 4242);
    EXPECT_EQ(request["expectedText"], "hello world");
    EXPECT_EQ(request["replacement"], "Hello, World");
    EXPECT_EQ(request["windowTitle"], "Draft");
    // A text replacement is journaled like a file change, with one backup for the single
    // selection.
    EXPECT_EQ(backup_count(r.home), 1u);

    Json undone = r.undo(applied["value"]["undoGroupId"]);
    ASSERT_TRUE(undone["ok"].get<bool>()) << dump(undone);
    // Unlike the undo of files, this one changes nothing in the source application: it puts the
    // original on the clipboard and leaves the pasting to the user.
    EXPECT_EQ(undone["value"]["message"], "The original text is on the clipboard. Paste it to restore manually.");
    EXPECT_EQ(undone["value"]["undonePaths"], Json({"selection.txt"}));
    // The undone change is not listed again, although the same result can still be applied, as the
    // loop below does.
    EXPECT_EQ(undone["value"]["remainingChanges"], Json::array());
    EXPECT_EQ(r.app->harness("get_clipboard")["value"], "hello world");
    EXPECT_EQ(backup_count(r.home), 0u);

    struct Case {
        const char* outcome;
        const char* message;
    };
    const Case cases[] = {
        {"not_verified", "The original app, window, or selection could not be verified. The result is on the clipboard."},
        {"accessibility_off", "Accessibility permission is off. The result is on the clipboard for manual paste."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        // A recorded application first, which the clipboard result makes no longer undoable.
        r.app->harness("set_selection_outcome", {{"outcome", "applied"}});
        Json earlier = r.apply();
        ASSERT_TRUE(earlier["ok"].get<bool>()) << dump(earlier);
        // Different text goes on the clipboard first, so finding the result there later proves
        // that this apply put it there.
        r.app->harness("set_clipboard", {{"text", "something else"}});

        r.app->harness("set_selection_outcome", {{"outcome", c.outcome}});
        Json left = r.apply({{"paths", {"selection.txt"}}});
        ASSERT_TRUE(left["ok"].get<bool>()) << dump(left);
        // Falling back to the clipboard is a successful answer, not an error, but nothing counts
        // as applied and there is no group to undo.
        EXPECT_EQ(left["value"]["status"], "ClipboardOnly");
        EXPECT_EQ(left["value"]["message"], c.message);
        EXPECT_EQ(left["value"]["undoAvailable"], false);
        EXPECT_EQ(left["value"]["appliedPaths"], Json::array());
        EXPECT_EQ(left["value"]["remainingChanges"], Json::array());
        EXPECT_TRUE(left["value"]["undoGroupId"].is_null());
        EXPECT_EQ(r.app->harness("get_clipboard")["value"], "Hello, World");
        EXPECT_EQ(error_of(r.undo(earlier["value"]["undoGroupId"])), "There is nothing to undo");
    }

    r.app->harness("set_clipboard", {{"text", "something else"}});
    Json copied = r.app->call("copy_agent_result");
    ASSERT_TRUE(copied["ok"].get<bool>()) << dump(copied);
    // The command answers null, so its effect can only be seen on the clipboard, which was
    // overwritten just before.
    EXPECT_TRUE(copied["value"].is_null());
    EXPECT_EQ(r.app->harness("get_clipboard")["value"], "Hello, World");
}

// A copied-text run whose agent touched a second file: nothing can be applied or copied.
TEST(ApplyRoad, CopiedTextRunThatChangedASecondFile) {
    Road r({}, R"({"step":"write","path":"selection.txt","text":"Hello"}
{"step":"write","path":"extra.txt","text":"x"}
)");
    r.launch();
    r.capture_text("hello");
    r.run_agent();
    EXPECT_EQ(error_of(r.app->call("copy_agent_result")), "A copied-text Agent run must change only selection.txt");
    EXPECT_EQ(error_of(r.apply()), "A copied-text Agent run must change only selection.txt");
    // The request is still null, so the refusal came before the source application was asked for
    // anything.
    EXPECT_TRUE(r.app->harness("selection_request")["value"].is_null());
    // Searching backwards from position 0 can only match at the start, so the result is 0 exactly
    // when error_of reported a success.
    EXPECT_EQ(error_of(r.apply({{"paths", {"selection.txt"}}})).rfind("<ok>", 0), 0u)
        << "the selection alone can still be applied";
}

// The files are written and journaled, then bringing the task up to date fails: the answer still
// carries the undo id, the change list drops what was applied, and the undo restores the files.
TEST(ApplyRoad, FailedRebaseAfterApplyKeepsTheUndo) {
    // Road is used directly because the fault has to be passed to launch, which FileTask calls
    // without arguments.
    Road r(k_files, k_scenario);
    const auto originals = r.files();
    // Makes the step that updates the task fail with error 5, the "Input/output error" expected at
    // the end. It stays in force for the whole run, so the undo meets it as well.
    r.launch({"CORVANE_FAULTS=workspace.rebase_rename=5"});
    r.capture_files();
    r.run_agent();
    Json applied = r.apply({{"paths", {"a.txt", "gone.txt"}}});
    ASSERT_TRUE(applied["ok"].get<bool>()) << dump(applied);
    EXPECT_EQ(applied["value"]["status"], "Applied");
    EXPECT_EQ(applied["value"]["undoAvailable"], true);
    EXPECT_TRUE(is_uuid(applied["value"]["undoGroupId"]));
    EXPECT_EQ(paths_of(applied["value"]["remainingChanges"]), (std::vector<std::string>{"docs/b.md", "new/c.txt"}));
    EXPECT_EQ(r.app->call("get_agent_changes")["value"], applied["value"]["remainingChanges"]);
    EXPECT_EQ(read_file(r.source / "a.txt"), "ALPHA\n");
    EXPECT_FALSE(fs::exists(r.source / "gone.txt"));

    // The undo restores the files even though bringing the task up to date fails again: the
    // answer tells the undo, the change list lists the undone changes again, and the offer is gone.
    Json undone = r.undo(applied["value"]["undoGroupId"]);
    ASSERT_TRUE(undone["ok"].get<bool>()) << dump(undone);
    // No directory was created this time, so the count of entries equals the count of changes.
    EXPECT_EQ(undone["value"]["message"], "Restored 2 filesystem changes from the Agent session.");
    EXPECT_EQ(undone["value"]["undonePaths"], Json::array({"a.txt", "gone.txt"}));
    EXPECT_EQ(paths_of(undone["value"]["remainingChanges"]),
              (std::vector<std::string>{"a.txt", "docs/b.md", "gone.txt", "new/c.txt"}));
    EXPECT_EQ(r.app->call("get_agent_changes")["value"], undone["value"]["remainingChanges"]);
    EXPECT_EQ(r.files(), originals);
    EXPECT_EQ(error_of(r.undo(applied["value"]["undoGroupId"])), "There is nothing to undo");
    EXPECT_EQ(r.app->finish(), 0);
    // Both answers were successes and the exit status is 0, so the failed updates are told only
    // here. The text is read after finish, once the program has nothing more to write.
    const std::string said = r.app->stderr_text();
    EXPECT_NE(said.find("Corvane applied the Agent changes but could not update the task: "
                        "Input/output error (os error 5)"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("Corvane undid the Agent changes but could not update the task: "
                        "Input/output error (os error 5)"),
              std::string::npos)
        << said;
}

// The task's baseline disappears between Apply and undo: the undo restores every file and says so,
// the task falls back to the change list without a rescan, and there is nothing left to undo.
TEST(ApplyRoad, UndoAfterTheBaselineWentAnswersWhatItRestored) {
    FileTask r;
    Json applied = r.apply();
    ASSERT_TRUE(applied["ok"].get<bool>()) << dump(applied);
    EXPECT_EQ(r.files(), r.all_applied());
    size_t baselines = 0;
    for (const auto& task : fs::directory_iterator(r.home / "workspaces")) {
        // remove_all returns how many entries it removed, and 0 for a path that does not exist, so
        // the comparison adds 1 for each task that had a baseline. The total must be exactly 1, or
        // the undo below would run with its baseline still in place.
        baselines += fs::remove_all(task.path() / "baseline") > 0;
    }
    ASSERT_EQ(baselines, 1u);

    // The files come back from the journal's backups, so the undo does not need the baseline; only
    // the task update that follows does.
    Json undone = r.undo(applied["value"]["undoGroupId"]);
    ASSERT_TRUE(undone["ok"].get<bool>()) << dump(undone);
    EXPECT_EQ(undone["value"]["message"], "Restored 5 filesystem changes from the Agent session.");
    EXPECT_EQ(r.files(), r.originals);
    EXPECT_EQ(paths_of(undone["value"]["remainingChanges"]),
              (std::vector<std::string>{"a.txt", "docs/b.md", "gone.txt", "new/c.txt"}));
    EXPECT_EQ(error_of(r.undo(applied["value"]["undoGroupId"])), "There is nothing to undo");
    EXPECT_EQ(backup_count(r.home), 0u) << "the group left the journal";
    EXPECT_EQ(r.app->finish(), 0);
    EXPECT_NE(r.app->stderr_text().find("Corvane undid the Agent changes but could not update the task: "
                                        "The private Agent baseline is unavailable"),
              std::string::npos)
        << r.app->stderr_text();
}
