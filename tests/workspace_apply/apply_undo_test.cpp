/*
 * Exercises the round trip of an agent's reviewed changes: applying them to a user's tree, undoing
 * them, and getting back to a known state when a step fails, a file changes in between or the
 * process stops half way. The fixture prepares a tree with three changes; prepare_changes turns
 * them into a plan, apply_workspace writes it and returns a group id, and undo_by_id or recover()
 * later works from the journal rows of that group. Tests compare the files under the source root
 * with the rows of undo_entry, and some also look at the backups in the undo directory. Faults are
 * armed by name just before the call under test and cleared right after it, before an ASSERT can
 * leave the test with them still set.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include "lib/fault.h"
#include "lib/fs.h"
#include "platform/credentials.h"
#include "storage/storage.h"
#include "task_fixture.h"
#include "vault/undo_vault.h"
#include "workspace/prepare.h"

namespace stdfs = std::filesystem;
using namespace corvane;
using namespace corvane::vault;
using corvane::test::read_file;
using corvane::test::Task;
using corvane::test::write_file;

namespace {

// A task whose agent modified a.txt, created n/m/c.txt and deleted gone.txt, with a journal in
// the task's home.
struct Applied {
    Task task{{{"a.txt", "old a"}, {"gone.txt", "old gone"}, {"keep.txt", "keep"}}};
    // Shared by every vault this fixture opens, so a vault opened a second time can still undo
    // what the first one recorded.
    platform::MemoryCredentialStore store;
    // Members are initialised in declaration order, and open_vault() reads task and store, so both
    // must stay above this line.
    UndoVault vault = open_vault();
    std::vector<model::AgentWorkspaceChange> changes;
    std::string clipboard;
    // The lambda captures this, so it writes to the clipboard of the object it was created in. A
    // copied Applied would still write to the source object's clipboard.
    ClipboardWriter clipboard_writer = [this](const std::string& text) -> Result<void> {
        clipboard = text;
        return {};
    };

    // Can be called again to reopen the same journal, as the next start would: create_directories
    // accepts a directory that already exists, and home and store stay the same.
    UndoVault open_vault() {
        stdfs::create_directories(task.home / "undo");
        return UndoVault::open(task.home, store).release_value();
    }
    // The body runs after the vault is open and edits the work tree; in the user's tree it sets
    // only the mode of a.txt. 0640 differs from both the 0600 of a created file and the common
    // default 0644, so a test can tell a kept mode from a fresh one.
    Applied() {
        ::chmod(task.user("a.txt").c_str(), 0640);
        write_file(task.work("a.txt"), "new a");
        write_file(task.work("n/m/c.txt"), "new c");
        stdfs::remove(task.work("gone.txt"));
        // This order shows up in the tests: the journal lists the files in it, and the fault tests
        // rely on a.txt being replaced first and gone.txt being deleted last.
        changes = {task.change("a.txt", "modified"), task.change("n/m/c.txt", "created"),
                   task.change("gone.txt", "deleted")};
    }
    // Prepares and applies in one go, so nothing can change between the two. A refusal from either
    // step comes back through the same Result. Tests that need a change in between call the two
    // steps themselves.
    Result<std::string> apply() {
        auto plan = workspace::prepare_changes(task.capture, changes);
        if (!plan) return plan.release_error();
        return vault.apply_workspace(plan.release_value());
    }
    // Reads through a connection of its own, so it sees only what the vault has committed. Each
    // value comes back as text, whatever its column type.
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        sqlite3* db = nullptr;
        sqlite3_open((task.home / "history.sqlite3").c_str(), &db);
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
        std::vector<std::vector<std::string>> out;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                // SQLite returns a null pointer for an SQL NULL, which becomes the word "NULL"
                // below. The text belongs to the statement and lasts only until the next step, so
                // it is copied into the row.
                auto* t = sqlite3_column_text(stmt, i);
                row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
            }
            out.push_back(row);
        }
        // The statement has to go first: sqlite3_close refuses to close a connection that still
        // has open statements.
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return out;
    }
    // A fully applied fixture gives 5: one row for each of the two created directories and the
    // three changed files.
    size_t journal_size() { return rows("SELECT id FROM undo_entry").size(); }
    // Every file under the source root with its content; temporary files show up too.
    std::map<std::string, std::string> user_files() {
        std::map<std::string, std::string> out;
        // is_regular_file() follows links, so a link to keep.txt appears with the content "keep".
        // Whatever is not a regular file is entered as "<dir>".
        for (auto it = stdfs::recursive_directory_iterator(task.root); it != stdfs::recursive_directory_iterator(); ++it)
            out[stdfs::relative(it->path(), task.root).string()] = it->is_regular_file() ? read_file(it->path()) : "<dir>";
        return out;
    }
    // The state after a complete undo. It has no "n" entry, so comparing with it also proves that
    // the created directories were removed.
    const std::map<std::string, std::string> originals{{"a.txt", "old a"}, {"gone.txt", "old gone"}, {"keep.txt", "keep"}};
    // The state after a complete apply: gone.txt is absent, and the two directories made for c.txt
    // are listed because user_files() reports directories too.
    const std::map<std::string, std::string> applied{
        {"a.txt", "new a"}, {"keep.txt", "keep"}, {"n", "<dir>"}, {"n/m", "<dir>"}, {"n/m/c.txt", "new c"}};
};

// The same count as journal_size(), for a test that builds its own Task instead of an Applied. It
// gives 0 when the database cannot be opened or the query cannot be prepared.
size_t journal_rows_in(const stdfs::path& home) {
    sqlite3* db = nullptr;
    size_t n = 0;
    if (sqlite3_open((home / "history.sqlite3").c_str(), &db) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM undo_entry", -1, &stmt, nullptr);
        if (stmt && sqlite3_step(stmt) == SQLITE_ROW) n = static_cast<size_t>(sqlite3_column_int64(stmt, 0));
        sqlite3_finalize(stmt);
    }
    // Runs even after a failed open, because sqlite3_open usually hands back a handle then too,
    // and that handle must be released.
    sqlite3_close(db);
    return n;
}

// The mask drops the file type and keeps the permission, set-id and sticky bits, so a regular
// file's 0100640 compares equal to 0640. stat follows links, so a link gives the mode of its
// target.
uint32_t mode_of(const stdfs::path& path) {
    struct stat st;
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

}  // namespace

TEST(ApplyUndo, ApplyThenUndoRestoresEveryByte) {
    Applied a;
    auto group = a.apply();
    ASSERT_TRUE(group) << group.error_text();
    EXPECT_EQ(a.user_files(), a.applied);
    EXPECT_EQ(mode_of(a.task.user("a.txt")), 0640u) << "a modified file keeps its mode";
    EXPECT_EQ(mode_of(a.task.user("n/m/c.txt")), 0600u) << "a created file is private";
    // rowid gives the order of insertion: directories first, outer before inner, then the files.
    // Undo walks it backwards, so c.txt leaves n/m before n/m is removed, and n/m before n.
    auto rows = a.rows("SELECT kind, path, group_id, written_hash FROM undo_entry ORDER BY rowid");
    const std::string r = a.task.root.string();
    ASSERT_EQ(rows.size(), 5u);
    // The last column is the hash of what was written, or a plain word where there is no content
    // to hash: "directory" or "deleted".
    std::vector<std::vector<std::string>> expected = {
        {"workspace-created-directory", r + "/n", *group, "directory"},
        {"workspace-created-directory", r + "/n/m", *group, "directory"},
        {"workspace-file", r + "/a.txt", *group, text_file::sha256_hex("new a")},
        {"workspace-created", r + "/n/m/c.txt", *group, text_file::sha256_hex("new c")},
        {"workspace-deleted", r + "/gone.txt", *group, "deleted"}};
    EXPECT_EQ(rows, expected);

    auto undone = a.vault.undo_by_id(*group, a.clipboard_writer);
    ASSERT_TRUE(undone) << undone.error_text();
    // The 5 counts journal rows, so the two created directories are included with the three files.
    EXPECT_EQ(*undone, "Restored 5 filesystem changes from the Agent session.");
    EXPECT_EQ(a.user_files(), a.originals);
    EXPECT_EQ(mode_of(a.task.user("a.txt")), 0640u);
    EXPECT_EQ(a.journal_size(), 0u);
    // The rows went with the successful undo, so the same id is now treated like an unknown one.
    EXPECT_EQ(a.vault.undo_by_id(*group, a.clipboard_writer).error_text(), "There is nothing to undo");
}

// Splits apply() into its two steps so that arrange can act between them, as a user might after
// the review. Each refusal has to come before the first write, which is why the tree, the journal
// and the undo directory are all compared afterwards.
TEST(ApplyUndo, ChangesBetweenReviewAndApplyRefuseAndTouchNothing) {
    struct Case {
        const char* name;
        std::function<void(Task&)> arrange;
        std::string expected;  // "{root}" stands for the source root
    };
    const std::vector<Case> cases = {
        {"original edited", [](Task& t) { write_file(t.user("a.txt"), "edited"); },
         "{root}/a.txt changed before Apply. No Agent files were modified."},
        {"deleted file edited", [](Task& t) { write_file(t.user("gone.txt"), "edited"); },
         "{root}/gone.txt changed before Apply. No Agent files were modified."},
        {"original replaced by a link",
         [](Task& t) {
             stdfs::remove(t.user("a.txt"));
             // If the link were followed, a.txt would read as "keep" and be reported as changed.
             // The expected message shows that the link itself was noticed.
             stdfs::create_symlink("keep.txt", t.user("a.txt"));
         },
         "An Agent target is no longer a regular file"},
        {"deleted file replaced by a directory",
         [](Task& t) {
             stdfs::remove(t.user("gone.txt"));
             stdfs::create_directories(t.user("gone.txt"));
         },
         "An Agent deletion target is no longer a regular file"},
        {"original removed", [](Task& t) { stdfs::remove(t.user("a.txt")); }, "No such file or directory (os error 2)"},
        {"created file appeared", [](Task& t) { write_file(t.user("n/m/c.txt"), "theirs"); },
         "{root}/n/m/c.txt already exists"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Applied a;
        auto plan = workspace::prepare_changes(a.task.capture, a.changes);
        ASSERT_TRUE(plan) << plan.error_text();
        c.arrange(a.task);
        // Taken after arrange, so the user's own edit belongs to the state that must survive.
        auto before = a.user_files();
        auto group = a.vault.apply_workspace(plan.release_value());
        ASSERT_FALSE(group);
        std::string expected = c.expected;
        // The root differs for each Applied, so the path can only be filled in here. 6 is the
        // length of "{root}"; messages without the placeholder are compared as they stand.
        if (auto at = expected.find("{root}"); at != std::string::npos) expected.replace(at, 6, a.task.root.string());
        EXPECT_EQ(group.error_text(), expected);
        EXPECT_EQ(a.user_files(), before) << "no file changed and no temporary file is left";
        EXPECT_EQ(a.journal_size(), 0u);
        EXPECT_TRUE(stdfs::is_empty(a.task.home / "undo"));
    }
}

TEST(ApplyUndo, ReadOnlyOriginalIsRefused) {
    Applied a;
    // The flag is set in the capture and not on disk, so the refusal rests on what was recorded
    // there. Entry 0 has to be a.txt, the file the expected message names.
    a.task.capture.files[0].read_only = true;
    auto group = a.apply();
    ASSERT_FALSE(group);
    EXPECT_EQ(group.error_text(), a.task.user("a.txt").string() + " is read-only");
}

TEST(ApplyUndo, FailedStepRollsBackWhatWasWritten) {
    struct Case {
        const char* point;
        int error;
    };
    // The first replace (a.txt) or the deletion (gone.txt, last) fails.
    const Case cases[] = {{"temp_file.replace", EIO}, {"vault.unlink", EACCES}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        Applied a;
        fault::set_fault(c.point, c.error);
        auto group = a.apply();
        fault::clear_faults();
        ASSERT_FALSE(group);
        EXPECT_EQ(group.error_text(),
                  "Agent Apply failed and prior files were restored: " + corvane::fs::io_error_message(c.error));
        EXPECT_EQ(a.user_files(), a.originals);
        // Matters most for the failed deletion: a.txt was replaced and then put back, so the
        // rollback has to restore its mode as well as its bytes.
        EXPECT_EQ(mode_of(a.task.user("a.txt")), 0640u);
        EXPECT_EQ(a.journal_size(), 0u);
    }
}

// Without the no-replace rename a created file is linked into place and its temporary name
// unlinked; when that unlink fails, the file must not stay under both names.
TEST(ApplyUndo, AFailedMoveIntoPlaceLeavesNoSecondNameOfTheFile) {
    Applied a;
    // EINVAL is what Linux reports when a filesystem does not support the no-replace flag, so this
    // fault forces the link and unlink path, where the second fault waits. The error expected
    // below is the EIO of that second fault, which shows that the first one was absorbed.
    fault::set_fault("rename_noreplace", EINVAL);
    fault::set_fault("rename_noreplace.unlink", EIO);
    auto group = a.apply();
    fault::clear_faults();
    ASSERT_FALSE(group);
    EXPECT_EQ(group.error_text(),
              "Agent Apply failed and prior files were restored: " + corvane::fs::io_error_message(EIO));
    EXPECT_EQ(a.user_files(), a.originals) << "neither the created file nor a temporary name is left";
    EXPECT_EQ(a.journal_size(), 0u);
}

TEST(ApplyUndo, JournalFailureLeavesNoEntryAndNoChange) {
    Applied a;
    fault::set_fault("vault.backup_write", ENOSPC);
    auto group = a.apply();
    fault::clear_faults();
    ASSERT_FALSE(group);
    // The bare system message, without "Agent Apply failed", shows that the journal is written
    // before the first user file is touched: there was nothing to roll back.
    EXPECT_EQ(group.error_text(), corvane::fs::io_error_message(ENOSPC));
    EXPECT_EQ(a.user_files(), a.originals);
    EXPECT_EQ(a.journal_size(), 0u);
}

TEST(ApplyUndo, WriteAndSyncFaultsLeaveEverythingAsItWas) {
    struct Case {
        const char* point;
        int error;
    };
    // Hashing a user's original, staging a new content, syncing it, writing a backup (the third
    // entry: the two created directories before it have empty backups, so their rows are rolled
    // back), committing.
    const Case apply_cases[] = {{"hash.read", EIO},
                                {"temp_file.write", ENOSPC},
                                {"sync", EIO},
                                {"vault.backup_write", EIO},
                                {"vault.commit", EIO}};
    for (const auto& c : apply_cases) {
        SCOPED_TRACE(std::string("apply ") + c.point);
        Applied a;
        fault::set_fault(c.point, c.error);
        auto group = a.apply();
        fault::clear_faults();
        ASSERT_FALSE(group);
        // As with a failed backup write, the message carries no rollback text, so each of these
        // points lies before the first change to the user's files.
        EXPECT_EQ(group.error_text(), corvane::fs::io_error_message(c.error));
        EXPECT_EQ(a.user_files(), a.originals) << "no file changed and no temporary file is left";
        EXPECT_EQ(a.journal_size(), 0u);
        // The undo directory is inspected only after cleanup(), because a failed apply may leave
        // backup files that no journal row refers to.
        ASSERT_TRUE(a.vault.cleanup());
        EXPECT_TRUE(stdfs::is_empty(a.task.home / "undo")) << "no backup outlives the clean-up";
    }
    // Staging the restorations: nothing is restored and the group stays for another try.
    const Case undo_cases[] = {{"temp_file.write", ENOSPC}, {"sync", EIO}};
    for (const auto& c : undo_cases) {
        SCOPED_TRACE(std::string("undo ") + c.point);
        Applied a;
        auto group = a.apply();
        ASSERT_TRUE(group) << group.error_text();
        // Armed only after the apply has succeeded, since apply passes through the same two points
        // and would fail there instead.
        fault::set_fault(c.point, c.error);
        auto undone = a.vault.undo_by_id(*group, a.clipboard_writer);
        fault::clear_faults();
        ASSERT_FALSE(undone);
        EXPECT_EQ(undone.error_text(), corvane::fs::io_error_message(c.error));
        EXPECT_EQ(a.user_files(), a.applied);
        EXPECT_EQ(a.journal_size(), 5u);
        // With the fault gone, the same id works again, which needs all five rows and their
        // backups to have survived the failed try.
        ASSERT_TRUE(a.vault.undo_by_id(*group, a.clipboard_writer));
        EXPECT_EQ(a.user_files(), a.originals);
    }
}

TEST(ApplyUndo, FailedRestoreReturnsRestoredFilesToTheirAppliedVersions) {
    Applied a;
    auto group = a.apply();
    ASSERT_TRUE(group) << group.error_text();
    // Restores run newest first: gone.txt comes back and c.txt goes before a.txt fails.
    fault::set_fault("temp_file.replace", EIO);
    auto undone = a.vault.undo_by_id(*group, a.clipboard_writer);
    fault::clear_faults();
    ASSERT_FALSE(undone);
    EXPECT_EQ(undone.error_text(), "Agent undo failed and prior files were returned to their applied versions: " +
                                       corvane::fs::io_error_message(EIO));
    // Returning to the applied state means deleting gone.txt a second time and writing c.txt
    // again, although the undo had already finished with both.
    EXPECT_EQ(a.user_files(), a.applied);
    // c.txt was removed and then created anew, so its private mode had to be set again.
    EXPECT_EQ(mode_of(a.task.user("n/m/c.txt")), 0600u);
    EXPECT_EQ(a.journal_size(), 5u);
    ASSERT_TRUE(a.vault.undo_by_id(*group, a.clipboard_writer));
    EXPECT_EQ(a.user_files(), a.originals);
}

TEST(ApplyUndo, UndoRefusalsTouchNothingAndKeepTheGroup) {
    struct Case {
        const char* name;
        std::function<void(Applied&)> arrange;
        std::string expected;
    };
    // The first five cases are refused with a message of their own and no mention of a rollback.
    // In the last one every applied file is unchanged, so the undo starts and fails only when n/m
    // cannot be removed; the files already undone are then put back. 39 is ENOTEMPTY on Linux.
    const std::vector<Case> cases = {
        {"applied file edited", [](Applied& a) { write_file(a.task.user("a.txt"), "user edit"); },
         "{root}/a.txt changed after Corvane applied it, so the entire Agent undo was stopped."},
        {"created file edited", [](Applied& a) { write_file(a.task.user("n/m/c.txt"), "user edit"); },
         "{root}/n/m/c.txt changed after Corvane applied it, so the entire Agent undo was stopped."},
        {"deleted file recreated", [](Applied& a) { write_file(a.task.user("gone.txt"), "again"); },
         "{root}/gone.txt exists after Corvane deleted it, so the entire Agent undo was stopped."},
        {"applied file replaced by a link",
         [](Applied& a) {
             stdfs::remove(a.task.user("a.txt"));
             stdfs::create_symlink("keep.txt", a.task.user("a.txt"));
         },
         "{root}/a.txt is no longer the applied regular file"},
        {"created directory replaced by a file",
         [](Applied& a) {
             // This removes c.txt as well, yet the expected message names n: the missing directory
             // is reported ahead of the file that was inside it.
             stdfs::remove_all(a.task.user("n"));
             write_file(a.task.user("n"), "file");
         },
         "{root}/n is no longer an applied directory"},
        {"created directory holds a new user file",
         [](Applied& a) { write_file(a.task.user("n/m/mine.txt"), "mine"); },
         "Agent undo failed and prior files were returned to their applied versions: Directory not empty (os error "
         "39)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Applied a;
        auto group = a.apply();
        ASSERT_TRUE(group) << group.error_text();
        c.arrange(a);
        // Includes the user's edit, which a refused undo must leave in place.
        auto before = a.user_files();
        auto undone = a.vault.undo_by_id(*group, a.clipboard_writer);
        ASSERT_FALSE(undone);
        std::string expected = c.expected;
        if (auto at = expected.find("{root}"); at != std::string::npos) expected.replace(at, 6, a.task.root.string());
        EXPECT_EQ(undone.error_text(), expected);
        EXPECT_EQ(a.user_files(), before);
        EXPECT_EQ(a.journal_size(), 5u) << "a failed undo keeps the group";
    }
}

TEST(ApplyUndo, DamagedJournals) {
    Applied a;
    auto group = a.apply();
    ASSERT_TRUE(group) << group.error_text();
    // By insertion order, row 0 is n, 1 is n/m, 2 is a.txt, 3 is n/m/c.txt and 4 is gone.txt;
    // column 1 is the backup path. The copy below therefore puts the backup of gone.txt in place
    // of a.txt's: an intact backup, but with the wrong content.
    auto ids = a.rows("SELECT id, backup_path FROM undo_entry ORDER BY rowid");
    // Another entry's backup in place of a.txt's.
    stdfs::copy_file(ids[4][1], ids[2][1], stdfs::copy_options::overwrite_existing);
    EXPECT_EQ(a.vault.undo_by_id(*group, a.clipboard_writer).error_text(),
              "An Agent undo backup does not match its metadata");
    EXPECT_EQ(a.user_files(), a.applied);

    EXPECT_EQ(a.vault.undo_by_id("no-such-group", a.clipboard_writer).error_text(), "There is nothing to undo");

    // Rows the undo cannot read: some of them, then all of them.
    sqlite3* db = nullptr;
    sqlite3_open((a.task.home / "history.sqlite3").c_str(), &db);
    // Only the row of n becomes unreadable. The other four could still be undone, but a group is
    // undone whole or not at all. The swapped backup is still there too, so the expected message
    // also shows that the rows are judged before the backups.
    sqlite3_exec(db, ("UPDATE undo_entry SET path = NULL WHERE id = '" + ids[0][0] + "'").c_str(), nullptr, nullptr,
                 nullptr);
    EXPECT_EQ(a.vault.undo_by_id(*group, a.clipboard_writer).error_text(),
              "The Agent undo group is damaged. Nothing was undone.");
    EXPECT_EQ(a.user_files(), a.applied);
    // With no readable row left the group counts as empty. That differs from an unknown id, which
    // gives "There is nothing to undo", because the rows still exist.
    sqlite3_exec(db, "UPDATE undo_entry SET path = NULL", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    EXPECT_EQ(a.vault.undo_by_id(*group, a.clipboard_writer).error_text(), "The Agent undo group is empty");
    EXPECT_EQ(a.journal_size(), 5u);
}

TEST(ApplyUndo, LoneEntries) {
    Applied a;
    auto selection = a.vault.record_selection("copied text", "edited text");
    ASSERT_TRUE(selection) << selection.error_text();
    // The id of a single entry goes through the same call as a group id. A selection has no file
    // to restore, so its text goes to the clipboard writer.
    auto undone = a.vault.undo_by_id(*selection, a.clipboard_writer);
    ASSERT_TRUE(undone) << undone.error_text();
    EXPECT_EQ(*undone, "The original text is on the clipboard. Paste it to restore manually.");
    EXPECT_EQ(a.clipboard, "copied text");
    EXPECT_EQ(a.journal_size(), 0u);

    // An entry of an older version that replaced one file.
    write_file(a.task.user("legacy.txt"), "written by the old version");
    ::chmod(a.task.user("legacy.txt").c_str(), 0604);
    const std::string source_hash = text_file::sha256_hex("before");
    const std::string written_hash = text_file::sha256_hex("written by the old version");
    NewEntry entry;
    entry.kind = "text-file";
    entry.content = "before";
    // The two hashes describe different things: source_hash the content kept in the backup,
    // written_hash what the file holds now. Both have to match for the undo to go ahead.
    entry.source_hash = source_hash;
    entry.written_hash = written_hash;
    entry.path = a.task.user("legacy.txt");
    auto legacy = a.vault.create_entry(entry);
    ASSERT_TRUE(legacy);
    undone = a.vault.undo_by_id(*legacy, a.clipboard_writer);
    ASSERT_TRUE(undone) << undone.error_text();
    EXPECT_EQ(*undone, "The original file was restored.");
    EXPECT_EQ(read_file(a.task.user("legacy.txt")), "before");
    // The entry sets no mode, so the unusual 0604 can only come from the file that was replaced,
    // not from a default.
    EXPECT_EQ(mode_of(a.task.user("legacy.txt")), 0604u);

    // A lone entry whose backup belongs to another entry.
    auto first = a.vault.record_selection("one", "x");
    auto second = a.vault.record_selection("two", "y");
    // A backup is named after its entry's id with ".cvb" added, so this gives the first entry the
    // second one's backup: "two" where its metadata describes "one".
    stdfs::copy_file(a.vault.backup_dir() / (*second + ".cvb"), a.vault.backup_dir() / (*first + ".cvb"),
                  stdfs::copy_options::overwrite_existing);
    EXPECT_EQ(a.vault.undo_by_id(*first, a.clipboard_writer).error_text(),
              "The encrypted undo backup does not match its metadata");
}

// A rollback step that fails does not stop the others, and the group with the only copy of the
// original stays in the journal; the next start puts that original back.
TEST(ApplyUndo, FailedRollbackKeepsTheGroupAndRestoresEveryOtherFile) {
    Applied a;
    fault::set_fault("vault.unlink", EACCES);           // the deletion, the last step, fails
    fault::set_fault("vault.rollback_replace", EIO);    // and a.txt cannot be put back
    auto group = a.apply();
    fault::clear_faults();
    ASSERT_FALSE(group);
    // The error in brackets comes from the rollback and the one at the end is the original cause.
    // The two faults use different codes so that a swap would be noticed.
    EXPECT_EQ(group.error_text(), "Agent Apply failed and rollback also failed (" + corvane::fs::io_error_message(EIO) +
                                      "). Inspect the workspace before continuing: " + corvane::fs::io_error_message(EACCES));
    const std::map<std::string, std::string> half{{"a.txt", "new a"}, {"gone.txt", "old gone"}, {"keep.txt", "keep"}};
    EXPECT_EQ(a.user_files(), half) << "the created file and directories went; no temporary file is left";
    ASSERT_EQ(a.journal_size(), 5u);
    auto backup = a.rows("SELECT backup_path FROM undo_entry WHERE kind = 'workspace-file'");
    ASSERT_EQ(backup.size(), 1u);
    // The tree now holds "new a", so this backup is the only place where "old a" still exists.
    // That is why the rows must not be dropped here.
    auto original = a.vault.decrypt_backup(backup[0][0]);
    ASSERT_TRUE(original) << original.error_text();
    EXPECT_EQ(std::string(original->begin(), original->end()), "old a");

    // The faults are cleared by now, so the rollback step that failed can succeed this time.
    auto lines = a.vault.recover();
    ASSERT_TRUE(lines) << lines.error_text();
    ASSERT_EQ(lines->size(), 1u);
    // rfind with position 0 can match only at the very start, so it works as a "begins with" test.
    EXPECT_EQ((*lines)[0].rfind("Rolled back an unfinished Agent Apply", 0), 0u) << (*lines)[0];
    EXPECT_EQ(a.user_files(), a.originals);
    EXPECT_EQ(mode_of(a.task.user("a.txt")), 0640u);
    EXPECT_EQ(a.journal_size(), 0u);
    EXPECT_TRUE(stdfs::is_empty(a.task.home / "undo"));
}

// What a crash leaves, as the next start finds it: groups still "applying" or "undoing", with
// some of their files done and some not, and recorded temporary files.
TEST(ApplyUndo, RecoveryFinishesWhatACrashCutShort) {
    struct Case {
        const char* name;
        std::function<void(Applied&, const std::string& group)> arrange;
        std::map<std::string, std::string> expected_files;  // empty: the originals
        size_t expected_rows;
        std::string expected_line;  // its beginning; empty: no line
    };
    // Every row is changed, which is enough because the fixture's journal holds a single group.
    // The crash is imitated backwards: the apply completes, then the state is rewritten and some
    // files are put back by hand.
    auto set_state = [](Applied& a, const std::string& state) {
        sqlite3* db = nullptr;
        sqlite3_open((a.task.home / "history.sqlite3").c_str(), &db);
        sqlite3_exec(db, ("UPDATE undo_entry SET state = '" + state + "'").c_str(), nullptr, nullptr, nullptr);
        sqlite3_close(db);
    };
    const std::map<std::string, std::string> originals_but_a{{"a.txt", "user edit"}, {"gone.txt", "old gone"}, {"keep.txt", "keep"}};
    // Recovery goes in a different direction for each state, a cut-short apply back and a
    // cut-short undo forward, but both end at the originals and remove the rows. A complete group
    // must be left alone.
    const std::vector<Case> cases = {
        {"Apply cut short after its first files",
         [&](Applied& a, const std::string&) {
             set_state(a, "applying");
             write_file(a.task.user("gone.txt"), "old gone");  // not deleted yet
         },
         {}, 0, "Rolled back an unfinished Agent Apply"},
        {"Apply cut short, then a file edited",
         [&](Applied& a, const std::string&) {
             set_state(a, "applying");
             // This content is neither the original nor what the apply wrote, so recovery must not
             // overwrite it. It restores the other files, names this one in its line and still
             // closes the group.
             write_file(a.task.user("a.txt"), "user edit");
         },
         originals_but_a, 0, "Rolled back an unfinished Agent Apply"},
        {"undo cut short after its first files",
         [&](Applied& a, const std::string&) {
             set_state(a, "undoing");
             write_file(a.task.user("gone.txt"), "old gone");  // already restored
             stdfs::remove(a.task.user("n/m/c.txt"));             // already deleted
         },
         {}, 0, "Completed an unfinished Agent undo"},
        {"complete group", [&](Applied&, const std::string&) {}, {}, 5, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Applied a;
        auto group = a.apply();
        ASSERT_TRUE(group) << group.error_text();
        c.arrange(a, *group);
        auto lines = a.vault.recover();
        ASSERT_TRUE(lines) << lines.error_text();
        // Only the complete group comes here. Its empty expected_files does not stand for the
        // originals: the files have to stay as applied.
        if (c.expected_line.empty()) {
            EXPECT_TRUE(lines->empty());
            EXPECT_EQ(a.user_files(), a.applied);
        } else {
            ASSERT_EQ(lines->size(), 1u);
            EXPECT_EQ((*lines)[0].rfind(c.expected_line + " (group " + *group + ")", 0), 0u) << (*lines)[0];
            EXPECT_EQ(a.user_files(), c.expected_files.empty() ? a.originals : c.expected_files);
            // Only the case with an edited file supplies its own map, so a map that is not empty
            // also means that the line must name a.txt as left as found.
            const bool left = !c.expected_files.empty();
            EXPECT_EQ((*lines)[0].find("left as found: " + a.task.user("a.txt").string()) != std::string::npos, left)
                << (*lines)[0];
        }
        EXPECT_EQ(a.journal_size(), c.expected_rows);
    }
}

TEST(ApplyUndo, RecoveryRemovesRecordedTemporaryFilesOnly) {
    Applied a;
    write_file(a.task.user(".corvane-agent-AbC123.tmp"), "staged agent text");
    write_file(a.task.user(".corvane-agent-XyZ789.tmp"), "not recorded: someone else's");
    stdfs::create_directories(a.task.user(".corvane-agent-dir000.tmp"));
    sqlite3* db = nullptr;
    sqlite3_open((a.task.home / "history.sqlite3").c_str(), &db);
    // Three recorded paths, each in a different condition: a regular file, one that does not exist
    // and a directory. The XyZ789 file has the same name pattern but no row, so a clean-up that
    // went by name would wrongly take it.
    for (const char* name : {".corvane-agent-AbC123.tmp", ".corvane-agent-gone00.tmp", ".corvane-agent-dir000.tmp"})
        sqlite3_exec(db, ("INSERT INTO staged_file (path) VALUES ('" + a.task.user(name).string() + "')").c_str(),
                     nullptr, nullptr, nullptr);
    sqlite3_close(db);
    auto lines = a.vault.recover();
    ASSERT_TRUE(lines) << lines.error_text();
    EXPECT_TRUE(lines->empty());
    EXPECT_FALSE(stdfs::exists(a.task.user(".corvane-agent-AbC123.tmp")));
    EXPECT_TRUE(stdfs::exists(a.task.user(".corvane-agent-XyZ789.tmp")));
    EXPECT_TRUE(stdfs::is_directory(a.task.user(".corvane-agent-dir000.tmp"))) << "only a regular file is removed";
    // All three rows go, including those of the missing file and of the directory that was left in
    // place, so the next start does not try them again.
    EXPECT_TRUE(a.rows("SELECT path FROM staged_file").empty());
}

// A journal of an earlier version, without the state and the staging list, opens with every
// entry complete.
TEST(ApplyUndo, EarlierJournalPassesThroughTheMigration) {
    Applied a;
    auto group = a.apply();
    ASSERT_TRUE(group) << group.error_text();
    sqlite3* db = nullptr;
    sqlite3_open((a.task.home / "history.sqlite3").c_str(), &db);
    // Rebuilds undo_entry without its state column. CREATE TABLE AS copies the rows but not keys,
    // constraints or defaults, so the migration has to cope with a plain table.
    sqlite3_exec(db,
                 "DROP TABLE staged_file;"
                 "CREATE TABLE old_entry AS SELECT id, kind, path, backup_path, source_hash, written_hash, group_id,"
                 " permission_mode, created_at FROM undo_entry;"
                 "DROP TABLE undo_entry; ALTER TABLE old_entry RENAME TO undo_entry;",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
    a.vault = a.open_vault();
    auto lines = a.vault.recover();
    ASSERT_TRUE(lines) << lines.error_text();
    EXPECT_TRUE(lines->empty());
    // DISTINCT folds the five rows into one, so a single "complete" means that none of them has
    // another state or NULL.
    EXPECT_EQ(a.rows("SELECT DISTINCT state FROM undo_entry"), (std::vector<std::vector<std::string>>{{"complete"}}));
    auto undone = a.vault.undo_by_id(*group, a.clipboard_writer);
    ASSERT_TRUE(undone) << undone.error_text();
    EXPECT_EQ(a.user_files(), a.originals);
}

TEST(ApplyUndo, JournalFilesArePrivate) {
    Applied a;
    ASSERT_TRUE(a.apply());
    for (const char* name : {"history.sqlite3", "history.sqlite3-wal", "history.sqlite3-shm"}) {
        SCOPED_TRACE(name);
        // SQLite removes the -wal and -shm files when the last connection closes cleanly, so they
        // are looked for while the vault is still open. The ASSERT stops the test before the mode
        // of a missing file is asked for.
        ASSERT_TRUE(stdfs::exists(a.task.home / name));
        EXPECT_EQ(mode_of(a.task.home / name), 0600u);
    }
    // A journal that an earlier version left readable to others is narrowed.
    for (const char* name : {"history.sqlite3", "history.sqlite3-wal", "history.sqlite3-shm"})
        ::chmod((a.task.home / name).c_str(), 0644);
    // The new vault is opened before the assignment releases the old one, so the three files with
    // the widened modes are still there for it to narrow.
    a.vault = a.open_vault();
    for (const char* name : {"history.sqlite3", "history.sqlite3-wal", "history.sqlite3-shm"})
        EXPECT_EQ(mode_of(a.task.home / name), 0600u) << name;
}

// A directory of the user's tree replaced by a link after the review: neither a write, a
// creation nor a deletion reaches through it.
TEST(ApplyUndo, ParentReplacedByALinkIsNeverWrittenThrough) {
    struct Case {
        const char* name;
        const char* path;
        const char* kind;
        const char* expected;  // "{d}" stands for the linked directory
    };
    // A creation has no original to examine, so it is stopped at the directory where its temporary
    // file would go, hence the different message. The other two are stopped while reaching the
    // existing file.
    const Case cases[] = {
        {"deletion", "d/gone.txt", "deleted", "{d} is not a directory (links are not followed)"},
        {"write", "d/a.txt", "modified", "{d} is not a directory (links are not followed)"},
        {"creation", "d/new.txt", "created", "Agent temporary parent is not a regular directory"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Task task{{{"d/a.txt", "old a"}, {"d/gone.txt", "old gone"}}};
        platform::MemoryCredentialStore store;
        stdfs::create_directories(task.home / "undo");
        UndoVault vault = UndoVault::open(task.home, store).release_value();
        write_file(task.work("d/a.txt"), "new a");
        write_file(task.work("d/new.txt"), "new file");
        stdfs::remove(task.work("d/gone.txt"));
        // The plan holds only the change of this case, although the work tree contains all three,
        // so each kind of change is refused on its own account.
        auto plan = workspace::prepare_changes(task.capture, {task.change(c.path, c.kind)});
        ASSERT_TRUE(plan) << plan.error_text();

        // The user moves the directory away and leaves a link to it in its place.
        const stdfs::path outside = task.dir / "outside";
        stdfs::rename(task.user("d"), outside);
        // The link leads to the same files with the reviewed content, so comparing hashes would
        // find nothing wrong. Only refusing to follow a link in the parent path keeps the change
        // out of the moved directory.
        stdfs::create_symlink(outside, task.user("d"));
        auto group = vault.apply_workspace(plan.release_value());
        ASSERT_FALSE(group);
        std::string expected = c.expected;
        if (auto at = expected.find("{d}"); at != std::string::npos) expected.replace(at, 3, task.user("d").string());
        EXPECT_EQ(group.error_text(), expected);
        EXPECT_EQ(journal_rows_in(task.home), 0u);
        EXPECT_EQ(read_file(outside / "a.txt"), "old a");
        EXPECT_EQ(read_file(outside / "gone.txt"), "old gone");
        EXPECT_FALSE(stdfs::exists(outside / "new.txt"));
        // Two entries are a.txt and gone.txt. The count also catches a temporary file left under a
        // name the test cannot predict.
        EXPECT_EQ(std::distance(stdfs::directory_iterator(outside), stdfs::directory_iterator()), 2);
    }
}
