/*
 * Runs the whole application headless against a temporary home and judges it by its exit code, its
 * error output and the files it leaves. One test covers a start that adopts an old key file; the
 * other plants a broken key or database beforehand and expects start-up to end with code 101.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "support/test_support.h"

namespace fs = std::filesystem;
using corvane::test::Headless;
using corvane::test::TempDir;
using corvane::test::write_file;

TEST(VaultStartup, OpensTheJournalWithoutAKeyFileInTheHome) {
    TempDir home;
    // 32 bytes is the accepted key length; the failure cases below use 31.
    write_file(home / "undo.key", std::string(32, 'k'));
    Headless app({"--home", home.path().string()});
    // The run has to end before the files in the home are inspected.
    EXPECT_EQ(app.finish(), 0) << app.stderr_text();
    EXPECT_TRUE(fs::exists(home / "history.sqlite3"));
    EXPECT_EQ(fs::status(home / "history.sqlite3").permissions(), fs::perms::owner_read | fs::perms::owner_write)
        << "the journal names the user's files";
    EXPECT_TRUE(fs::is_directory(home / "undo"));
    EXPECT_FALSE(fs::exists(home / "undo.key")) << "the earlier version's key file moves into the store";
}

TEST(VaultStartup, JournalFailuresEndStartUp) {
    struct Case {
        const char* name;
        void (*prepare)(const fs::path& home);
        const char* expected;
        bool names_journal;  // the text follows "The undo journal <path> cannot be opened: "
    };
    const Case cases[] = {
        {"key file of the wrong length", [](const fs::path& h) { write_file(h / "undo.key", std::string(31, 'k')); },
         "Invalid undo key length", false},
        {"database that is not a database",
         [](const fs::path& h) { write_file(h / "history.sqlite3", std::string(8192, 'x')); },
         "file is not a database", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        c.prepare(home.path());
        Headless app({"--home", home.path().string()});
        EXPECT_EQ(app.finish(), 101);
        // Only a database failure carries the journal's path in its text; a key failure follows
        // the setup prefix directly, so its middle part is empty.
        const std::string named =
            c.names_journal ? "The undo journal " + (home / "history.sqlite3").string() + " cannot be opened: " : "";
        EXPECT_NE(app.stderr_text().find(std::string("Failed to setup app: error encountered during setup hook: ") +
                                         named + c.expected),
                  std::string::npos)
            << app.stderr_text();
    }
}
