// What the start after a crash mid-Apply does with what it cannot put back: a file the user
// edited since stays as found and its original is kept under recovered/ in the home; groups
// sealed with an undo key the keyring lost are kept untouched and reported.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "platform/credentials.h"
#include "road.h"
#include "vault/undo_key.h"

using namespace corvane;
using namespace corvane::test;
namespace fs = std::filesystem;

namespace {

const std::map<std::string, std::string> k_files = {
    {"a.txt", "alpha\n"}, {"sub/b.txt", "bravo\n"}, {"gone.txt", "goodbye\n"}};
const char k_scenario[] = R"({"step":"write","path":"a.txt","text":"ALPHA\n"}
{"step":"write","path":"sub/b.txt","text":"BRAVO\n"}
{"step":"write","path":"new/c.txt","text":"created\n"}
{"step":"delete","path":"gone.txt"}
)";
const std::map<std::string, std::string> k_applied = {{"a.txt", "ALPHA\n"}, {"new", "<dir>"}, {"new/c.txt", "created\n"},
                                                      {"sub", "<dir>"},     {"sub/b.txt", "BRAVO\n"}};

// A task whose Apply was killed after its last file was written.
struct Crashed : Road {
    Crashed() : Road(k_files, k_scenario) {
        static const long kill_at = last_write_step(k_files, k_scenario);
        EXPECT_GT(kill_at, 0);
        EXPECT_TRUE(apply_killed_at(*this, kill_at)) << "the Apply was not cut short";
        EXPECT_EQ(files(), k_applied);
    }
};

std::vector<std::vector<std::string>> journal(const fs::path& home, const std::string& sql) {
    sqlite3* db = nullptr;
    std::vector<std::vector<std::string>> rows;
    if (sqlite3_open((home / "history.sqlite3").c_str(), &db) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
        while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                auto* text = sqlite3_column_text(stmt, i);
                row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
            }
            rows.push_back(std::move(row));
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return rows;
}

void execute(const fs::path& home, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((home / "history.sqlite3").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

}  // namespace

TEST(Recovery, AFileEditedAfterTheCrashStaysAsFoundAndItsOriginalIsKept) {
    Crashed r;
    const auto group = journal(r.home, "SELECT DISTINCT group_id FROM undo_entry");
    ASSERT_EQ(group.size(), 1u);
    const std::string id = group[0][0];
    // The user edits one applied file and makes a new file where the Apply deleted one.
    write_file(r.source / "sub/b.txt", "user edit\n");
    write_file(r.source / "gone.txt", "mine\n");

    Headless again(r.driver_args());
    EXPECT_EQ(again.finish(), 0);
    const std::string said = again.stderr_text();

    const std::map<std::string, std::string> expected = {
        {"a.txt", "alpha\n"}, {"gone.txt", "mine\n"}, {"sub", "<dir>"}, {"sub/b.txt", "user edit\n"}};
    EXPECT_EQ(r.files(), expected) << "what the user changed is left as found, the rest is rolled back";
    const fs::path kept = r.home / "recovered" / id;
    EXPECT_EQ(tree_of(r.home / "recovered"),
              (std::map<std::string, std::string>{{id, "<dir>"},
                                                  {id + "/gone.txt", "goodbye\n"},
                                                  {id + "/sub", "<dir>"},
                                                  {id + "/sub/b.txt", "bravo\n"}}));
    for (const fs::path& dir : {r.home / "recovered", kept, kept / "sub"}) EXPECT_EQ(mode_of(dir), 0700u) << dir;
    for (const fs::path& file : {kept / "gone.txt", kept / "sub/b.txt"}) EXPECT_EQ(mode_of(file), 0600u) << file;

    EXPECT_NE(said.find("Rolled back an unfinished Agent Apply (group " + id + ")"), std::string::npos) << said;
    for (const char* path : {"sub/b.txt", "gone.txt"})
        EXPECT_NE(said.find((r.source / path).string() + " (its original is kept in " + (kept / path).string() + ")"),
                  std::string::npos)
            << said;
    EXPECT_TRUE(journal(r.home, "SELECT id FROM undo_entry").empty());
    EXPECT_TRUE(fs::is_empty(r.home / "undo"));
}

TEST(Recovery, AnUndoKeyTheKeyringLostKeepsItsGroupsAndTellsWhy) {
    Crashed r;
    const auto rows = journal(r.home, "SELECT id, state FROM undo_entry ORDER BY rowid");
    ASSERT_EQ(rows.size(), 5u);
    const auto undo_before = tree_of(r.home / "undo");
    {
        ::setenv("CORVANE_HOME", r.home.c_str(), 1);  // items are bound to their home
        platform::DirectoryCredentialStore store(r.credentials);
        ASSERT_TRUE(store.remove(vault::undo_key_item()));
    }

    // The start tells what can no longer be opened and why, keeps it, and makes a new key.
    Headless again(r.driver_args());
    ASSERT_TRUE(again.call("get_platform_compatibility")["ok"].get<bool>());
    const std::string said = again.stderr_text();
    EXPECT_NE(said.find("The keyring no longer holds Corvane's undo key, so 1 undo group sealed with it can no "
                        "longer be opened (1 of them cut short by a crash: its files stay as the crash left them). "
                        "Folders: " +
                        r.source.string() + ", " + (r.source / "new").string() + ", " + (r.source / "sub").string() +
                        ". The groups and their backups are kept in " + (r.home / "undo").string()),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("Rolled back"), std::string::npos) << said;
    EXPECT_EQ(journal(r.home, "SELECT id, state FROM undo_entry ORDER BY rowid"), rows);
    EXPECT_EQ(tree_of(r.home / "undo"), undo_before);
    EXPECT_EQ(r.files(), k_applied) << "the files stay as the crash left them";

    // The next Apply works, sealed with the new key, and its undo too.
    r.write_scenario(R"({"step":"write","path":"a.txt","text":"third\n"})" "\n");
    EXPECT_EQ(again.finish(), 0);
    r.app = std::make_unique<Headless>(r.driver_args());
    ASSERT_NO_FATAL_FAILURE(r.apply_and_undo("a.txt", "third\n", "ALPHA\n"));
    EXPECT_EQ(r.app->finish(), 0);

    // Older than the retention period, the group is still neither pruned nor recovered, and the
    // report is not repeated: the keyring holds a key again.
    execute(r.home, "UPDATE undo_entry SET created_at = created_at - 8 * 86400000");
    Headless later(r.driver_args());
    EXPECT_EQ(later.finish(), 0);
    EXPECT_EQ(later.stderr_text().find("undo key"), std::string::npos) << later.stderr_text();
    EXPECT_EQ(later.stderr_text().find("Rolled back"), std::string::npos) << later.stderr_text();
    EXPECT_EQ(journal(r.home, "SELECT id, state FROM undo_entry ORDER BY rowid"), rows);
    EXPECT_EQ(tree_of(r.home / "undo"), undo_before);
}
