// The undo journal's files are the home's own: history.sqlite3 and its -wal/-shm, `undo` and every
// backup in it that is a link, has other links or is another kind of file ends start-up (or the
// reopen after the home was made again) with a message naming it, and nothing outside the home is
// made, changed or removed. A journal replaced by a copy of itself still undoes its groups; the
// messages for a journal or home that went say what happened to what, and what it means.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sys/stat.h>
#include <thread>

#include "road.h"

using namespace corvane;
using namespace corvane::test;
namespace fs = std::filesystem;

namespace {

// One file is enough to tell the states apart: "alpha" means never applied or undone, "ALPHA"
// means the Apply stands.
const std::map<std::string, std::string> k_files = {{"a.txt", "alpha\n"}};
const char k_scenario[] = R"({"step":"write","path":"a.txt","text":"ALPHA\n"}
)";
// Starts with the full stop because it directly follows the entry's path and the case's own words,
// as in "<home>/history.sqlite3 is a symbolic link. Corvane keeps ...".
const char k_not_own[] = ". Corvane keeps its undo journal only in files of its own home and writes nothing through this one.";

// Every file and folder below `dir` with its bytes and mode.
std::map<std::string, std::string> outside_state(const fs::path& dir) {
    std::map<std::string, std::string> state = tree_of(dir);
    // With the mode in the text, a chmod through a planted link shows up as well as a write. The
    // number is decimal: 0644 reads " mode 420".
    for (auto& [path, what] : state) what += " mode " + std::to_string(mode_of(dir / path));
    return state;
}

struct Planted {
    const char* name;
    // Puts the entry in the home (which exists), using files in `outside`; answers the entry.
    std::function<fs::path(const fs::path& home, const fs::path& outside)> plant;
    // Follows the entry's path in the message, hence the leading space.
    const char* says;
};

// Makes the file that the link cases point at. Its mode is set outright, so it does not depend on
// the umask, and tightening it to 0600 through a link would be noticed.
fs::path notes(const fs::path& outside) {
    const fs::path file = outside / "notes.txt";
    write_file(file, "the user's notes\n");
    fs::permissions(file, fs::perms(0644));
    return file;
}

const Planted k_planted[] = {
    {"JournalLinkToNothing",
     [](const fs::path& home, const fs::path& outside) {
         // The target does not exist. Opening the journal through this link would create it, and
         // the new file would show in outside_state.
         fs::create_symlink(outside / "journal", home / "history.sqlite3");
         return home / "history.sqlite3";
     },
     " is a symbolic link"},
    {"JournalLinkToAFile",
     [](const fs::path& home, const fs::path& outside) {
         fs::create_symlink(notes(outside), home / "history.sqlite3");
         return home / "history.sqlite3";
     },
     " is a symbolic link"},
    {"JournalHardLinked",
     [](const fs::path& home, const fs::path& outside) {
         // By its type this is an ordinary regular file; only the link count of 2 gives it away.
         // Home and outside must be on one file system, or making the link throws.
         fs::create_hard_link(notes(outside), home / "history.sqlite3");
         return home / "history.sqlite3";
     },
     " has other links"},
    {"JournalFifo",
     [](const fs::path& home, const fs::path&) {
         // mkfifo reports failure by its result and does not throw, so it is checked here. A plain
         // open of the FIFO could block instead of ending in the expected message.
         EXPECT_EQ(::mkfifo((home / "history.sqlite3").c_str(), 0600), 0);
         return home / "history.sqlite3";
     },
     " is not a regular file"},
    {"WalLink",
     [](const fs::path& home, const fs::path& outside) {
         // No history.sqlite3 is planted beside it: the -wal name has to be refused on its own,
         // even when there is no journal yet.
         fs::create_symlink(outside / "wal", home / "history.sqlite3-wal");
         return home / "history.sqlite3-wal";
     },
     " is a symbolic link"},
    {"ShmHardLinked",
     [](const fs::path& home, const fs::path& outside) {
         fs::create_hard_link(notes(outside), home / "history.sqlite3-shm");
         return home / "history.sqlite3-shm";
     },
     " has other links"},
    {"UndoLink",
     [](const fs::path& home, const fs::path& outside) {
         // The file in the linked folder has a backup's extension, so a clean-up that went through
         // the link and removed it would change outside_state.
         write_file(outside / "kept" / "0f8fad5b-d9cb-469f-a165-70867728950e.cvb", "someone's backup\n");
         fs::create_symlink(outside / "kept", home / "undo");
         return home / "undo";
     },
     " is a symbolic link"},
    {"UndoAFile",
     [](const fs::path& home, const fs::path&) {
         write_file(home / "undo", "not a folder\n");
         return home / "undo";
     },
     " is not a directory"},
    {"BackupLink",
     [](const fs::path& home, const fs::path& outside) {
         // undo has to be a real directory here, so that the check gets past it and reaches the
         // entry inside. No journal row names planted.cvb; it is refused all the same.
         fs::create_directories(home / "undo");
         fs::create_symlink(notes(outside), home / "undo" / "planted.cvb");
         return home / "undo" / "planted.cvb";
     },
     " is a symbolic link"},
    {"BackupHardLinked",
     [](const fs::path& home, const fs::path& outside) {
         fs::create_directories(home / "undo");
         fs::create_hard_link(notes(outside), home / "undo" / "planted.cvb");
         return home / "undo" / "planted.cvb";
     },
     " has other links"},
};

struct Where {
    const char* name;
    bool made_again;  // planted in a home made again under a running driver, else before start-up
};

// TEST_P runs once for each pair of a planted entry and a moment of planting.
class JournalFiles : public testing::TestWithParam<std::tuple<Planted, Where>> {};

// A task applied on the Road's driver; answers the Apply's group.
std::string applied(Road& r) {
    // Leaves the driver running, since the callers go on to damage its home and then call it
    // again. The group is empty if the answer has none.
    r.launch();
    r.capture_files();
    r.run_agent();
    const Json answer = r.apply();
    EXPECT_TRUE(answer["ok"].get<bool>()) << dump(answer);
    EXPECT_EQ(read_file(r.source / "a.txt"), "ALPHA\n");
    return answer["value"].value("undoGroupId", "");
}

}  // namespace

TEST_P(JournalFiles, APlantedEntryIsRefusedByNameAndNothingOutsideChanges) {
    const auto& [planted, where] = GetParam();
    Road r(k_files, k_scenario);
    TempDir outside;
    // The planters put their entries straight into the home, so it must exist before they run,
    // even ahead of the first start.
    fs::create_directories(r.home);
    if (!where.made_again) {
        const fs::path entry = planted.plant(r.home, outside.path());
        // Taken after planting, because the planter itself makes files in outside; from here on
        // nothing there may change.
        const auto before = outside_state(outside.path());
        Headless driver(r.driver_args());
        EXPECT_EQ(driver.finish(), 101);
        EXPECT_NE(driver.stderr_text().find("Failed to setup app: error encountered during setup hook: " +
                                            entry.string() + planted.says + k_not_own),
                  std::string::npos)
            << driver.stderr_text();
        EXPECT_EQ(outside_state(outside.path()), before);
        return;
    }
    r.launch();
    // An answered command shows that the driver is up with its first home before that home is
    // taken away.
    ASSERT_TRUE(r.app->call("get_storage_usage")["ok"].get<bool>());
    // Someone makes the home again with the entry planted in it.
    fs::remove_all(r.home);
    fs::create_directories(r.home);
    // Owner-only access, so that the planted entry is what the new home is refused for, and not
    // its permissions.
    fs::permissions(r.home, fs::perms::owner_all);
    const fs::path entry = planted.plant(r.home, outside.path());
    const auto before = outside_state(outside.path());
    // The first command after the swap has to meet the new home and name the entry in it.
    const Json cleared = r.app->call("clear_cache");
    ASSERT_FALSE(cleared["ok"].get<bool>()) << dump(cleared);
    EXPECT_NE(cleared["error"].get<std::string>().find(entry.string() + planted.says + k_not_own), std::string::npos)
        << dump(cleared);
    // The refusal fails the command only: the driver still ends normally, unlike the 101 of a
    // refused start.
    EXPECT_EQ(r.app->finish(), 0);
    EXPECT_EQ(outside_state(outside.path()), before);
}

// Ten entries at two moments make 20 tests. The names are joined without a separator, as in
// JournalFifoInAHomeMadeAgain, and have to stay unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Entries, JournalFiles,
                         testing::Combine(testing::ValuesIn(k_planted),
                                          testing::Values(Where{"AtStartUp", false}, Where{"InAHomeMadeAgain", true})),
                         [](const testing::TestParamInfo<std::tuple<Planted, Where>>& info) {
                             return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
                         });

// A plain TEST: it shares the suite's name with the parameterised tests but not their fixture, and
// it runs once.
TEST(JournalFiles, ADamagedJournalEndsStartUpNamingIt) {
    Road r(k_files, k_scenario);
    fs::create_directories(r.home);
    // The content must not be empty: SQLite takes an empty file for a new database, while 4096
    // bytes without its header give "file is not a database".
    write_file(r.home / "history.sqlite3", std::string(4096, 'x'));
    Headless driver(r.driver_args());
    EXPECT_EQ(driver.finish(), 101);
    EXPECT_NE(driver.stderr_text().find("Failed to setup app: error encountered during setup hook: The undo journal " +
                                        (r.home / "history.sqlite3").string() +
                                        " cannot be opened: file is not a database. The changes it records cannot be "
                                        "undone until it can be read."),
              std::string::npos)
        << driver.stderr_text();
    // The damaged journal is kept byte for byte and not replaced by a fresh one, so what can still
    // be rescued from it stays.
    EXPECT_EQ(read_file(r.home / "history.sqlite3"), std::string(4096, 'x'));
}

// The journal is replaced, or deleted, while the driver runs, and then the Apply before is undone:
// a copy of the journal still undoes it; otherwise the answer says what became of the journal and
// nothing changes.
TEST(JournalFiles, AJournalReplacedWhileRunningIsReadForTheGroupsItHolds) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& journal)> replace;
        // {journal} stands for the journal's path, which is known only once the case has its Road.
        std::string says;  // empty: the undo succeeds
    };
    const std::string replaced_by = " was replaced by another file while Corvane was running";
    const Case cases[] = {
        {"a copy of itself",
         [](const fs::path& journal) {
             // Copying and then renaming puts a different file with the same content at the path,
             // in one step, so the path is never missing or half written.
             fs::copy_file(journal, journal.string() + ".copy");
             fs::rename(journal.string() + ".copy", journal);
         },
         ""},
        {"another journal",
         [](const fs::path& journal) {
             // An empty file opens as a database without any groups, so the message says that the
             // record is not there, not that the journal cannot be read.
             write_file(journal.string() + ".other", "");
             fs::rename(journal.string() + ".other", journal);
         },
         "This change can no longer be undone: its undo record was kept in {journal}, which" + replaced_by +
             "; the file there now does not hold it. No file was changed."},
        {"deleted", [](const fs::path& journal) { fs::remove(journal); },
         "This change can no longer be undone: its undo record was kept in {journal}, which was deleted while Corvane "
         "was running. No file was changed."},
        {"an unreadable file",
         [](const fs::path& journal) {
             // Unlike the empty file, this one cannot be read as a database, so the answer wraps
             // the open error in the news that the journal was replaced.
             write_file(journal.string() + ".other", std::string(4096, 'x'));
             fs::rename(journal.string() + ".other", journal);
         },
         "The undo journal {journal}" + replaced_by +
             ", and the undo journal there cannot be used: The undo journal {journal} cannot be opened: file is not a "
             "database. The changes it records cannot be undone until it can be read. No file was changed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Road r(k_files, k_scenario);
        const std::string group = applied(r);
        const fs::path journal = r.home / "history.sqlite3";
        // The Apply is complete by now, so its group was recorded in the journal that is being
        // replaced or deleted.
        c.replace(journal);
        const Json undone = r.undo(group);
        if (c.says.empty()) {
            ASSERT_TRUE(undone["ok"].get<bool>()) << dump(undone);
            EXPECT_EQ(read_file(r.source / "a.txt"), "alpha\n");
        } else {
            ASSERT_FALSE(undone["ok"].get<bool>()) << dump(undone);
            std::string says = c.says;
            // Replaces each occurrence, as the unreadable case names the journal twice; 9 is the
            // length of "{journal}".
            for (size_t at; (at = says.find("{journal}")) != std::string::npos;) says.replace(at, 9, journal.string());
            EXPECT_EQ(undone["error"].get<std::string>(), says);
            EXPECT_EQ(read_file(r.source / "a.txt"), "ALPHA\n");
        }
        EXPECT_EQ(r.app->finish(), 0);
    }
}

// What goes wrong with the home under a running driver is told naming the home or the file, with
// what it means for the user's files.
TEST(JournalFiles, AHomeThatCannotBeUsedIsNamed) {
    {
        SCOPED_TRACE("the home replaced by a plain file");
        Road r(k_files, k_scenario);
        const std::string group = applied(r);
        // The plain file takes the very path of the home, so the home has to be gone first.
        fs::remove_all(r.home);
        write_file(r.home, "a file\n");
        const std::string says =
            "Corvane's home directory " + r.home.string() + " is a regular file, not a directory. No file was changed.";
        // A braced list is evaluated from left to right and in full before the loop body runs: the
        // undo is tried first, then the Apply, and both must give the same refusal.
        for (const Json& answer : {r.undo(group), r.apply()}) {
            ASSERT_FALSE(answer["ok"].get<bool>()) << dump(answer);
            EXPECT_EQ(answer["error"].get<std::string>(), says);
        }
        EXPECT_EQ(read_file(r.source / "a.txt"), "ALPHA\n");
        // The file in the home's place is the user's: it is neither removed nor turned into a
        // directory.
        EXPECT_EQ(read_file(r.home), "a file\n");
        EXPECT_EQ(r.app->finish(), 0);
    }
    {
        SCOPED_TRACE("undo/ alone deleted");
        Road r(k_files, k_scenario);
        const std::string group = applied(r);
        // The journal stays and still knows the group; only the backup file it refers to is gone.
        fs::remove_all(r.home / "undo");
        const Json undone = r.undo(group);
        ASSERT_FALSE(undone["ok"].get<bool>()) << dump(undone);
        const std::string text = undone["error"].get<std::string>();
        const std::string undo = (r.home / "undo").string();
        // The backup's file name is not known here, so only the text around it is compared: rfind
        // from position 0 tests the start, ends_with the rest.
        EXPECT_EQ(text.rfind("This change can no longer be undone: its backup " + undo + "/", 0), 0u) << text;
        EXPECT_TRUE(text.ends_with(".cvb is missing from " + undo + ". No file was changed.")) << text;
        EXPECT_EQ(read_file(r.source / "a.txt"), "ALPHA\n");
        EXPECT_EQ(r.app->finish(), 0);
    }
    {
        SCOPED_TRACE("the home deleted and its parent not writable");
        Road r(k_files, k_scenario);
        const std::string group = applied(r);
        fs::remove_all(r.home);
        // The parent directory keeps its real permissions; the fault stands in for the failure.
        // Errno 13 is EACCES, which gives the "Permission denied (os error 13)" expected below,
        // and it has to hold for all three commands.
        ASSERT_TRUE(r.app->harness("set_fault", Json{{"point", "ensure_private_dir"}, {"errno", 13}})["ok"].get<bool>());
        // The common start of the three errors; each command adds what the failure means for it:
        // no file changed, no setting saved, nothing captured.
        const std::string cannot =
            "Corvane's home directory " + r.home.string() + " cannot be made: Permission denied (os error 13).";
        const Json undone = r.undo(group);
        ASSERT_FALSE(undone["ok"].get<bool>()) << dump(undone);
        EXPECT_EQ(undone["error"].get<std::string>(), cannot + " No file was changed.");
        const Json set = r.app->call("set_language_preference", Json{{"value", "fr"}});
        ASSERT_FALSE(set["ok"].get<bool>()) << dump(set);
        EXPECT_EQ(set["error"].get<std::string>(), cannot + " The setting was not saved.");
        const Json started = r.app->call("capture_paths", Json{{"paths", Json::array({r.source.string()})}});
        // A capture may be refused at once or fail after it has started, so the error is taken
        // from whichever answer ends it.
        const Json capture = started["ok"].get<bool>() ? capture_end(*r.app, started["value"]) : started;
        EXPECT_EQ(capture.value("error", ""), cannot + " Nothing was captured.") << dump(capture);
        EXPECT_EQ(read_file(r.source / "a.txt"), "ALPHA\n");
        // None of the three commands may leave a home behind, not even a partly made one.
        EXPECT_FALSE(fs::exists(r.home));
        EXPECT_EQ(r.app->finish(), 0);
    }
}
