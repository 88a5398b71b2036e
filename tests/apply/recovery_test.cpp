// What the start after a crash mid-Apply does with what it cannot put back: a file the user
// edited since stays as found and its original is kept under recovered/ in the home, following
// no link there; groups sealed with an undo key the keyring lost are kept untouched and reported.
#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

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

// The user edits one applied file and makes a new file where the Apply deleted one; what the
// next start leaves in the source.
const std::map<std::string, std::string> k_edited = {
    {"a.txt", "alpha\n"}, {"gone.txt", "mine\n"}, {"sub", "<dir>"}, {"sub/b.txt", "user edit\n"}};

void edit_after_crash(const Crashed& r) {
    write_file(r.source / "sub/b.txt", "user edit\n");
    write_file(r.source / "gone.txt", "mine\n");
}

std::string only_group(const fs::path& home) {
    const auto group = journal(home, "SELECT DISTINCT group_id FROM undo_entry");
    return group.size() == 1 ? group[0][0] : std::string();
}

// A crashed task whose user then edited files (see edit_after_crash); `id` is the cut-short group.
struct Edited : Crashed {
    std::string id = only_group(home);
    Edited() {
        EXPECT_FALSE(id.empty());
        edit_after_crash(*this);
    }
};

// After a start that kept the originals of the edited files: both are under recovered/<group>
// (folders 0700, files 0600), the start said where, and the group left the journal.
// `told` are the edited files whose originals the start that `said` kept (an earlier start may
// have kept the others).
void expect_originals_kept(const Crashed& r, const std::string& id, const std::string& said,
                           const std::vector<const char*>& told = {"sub/b.txt", "gone.txt"}) {
    EXPECT_EQ(r.files(), k_edited) << "what the user changed is left as found, the rest is rolled back";
    const fs::path kept = r.home / "recovered" / id;
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(r.home / "recovered")));
    EXPECT_EQ(tree_of(r.home / "recovered"),
              (std::map<std::string, std::string>{{id, "<dir>"},
                                                  {id + "/gone.txt", "goodbye\n"},
                                                  {id + "/sub", "<dir>"},
                                                  {id + "/sub/b.txt", "bravo\n"}}));
    for (const fs::path& dir : {r.home / "recovered", kept, kept / "sub"}) EXPECT_EQ(mode_of(dir), 0700u) << dir;
    for (const fs::path& file : {kept / "gone.txt", kept / "sub/b.txt"}) EXPECT_EQ(mode_of(file), 0600u) << file;

    EXPECT_NE(said.find("Rolled back an unfinished Agent Apply (group " + id + ")"), std::string::npos) << said;
    for (const char* path : told)
        EXPECT_NE(said.find((r.source / path).string() + " (its original is kept in " + (kept / path).string() + ")"),
                  std::string::npos)
            << said;
    EXPECT_TRUE(journal(r.home, "SELECT id FROM undo_entry").empty());
    EXPECT_TRUE(fs::is_empty(r.home / "undo"));
}

}  // namespace

TEST(Recovery, AFileEditedAfterTheCrashStaysAsFoundAndItsOriginalIsKept) {
    Edited r;
    const std::string& id = r.id;

    Headless again(r.driver_args());
    EXPECT_EQ(again.finish(), 0);
    expect_originals_kept(r, id, again.stderr_text());
}

// Something in the way of recovered/<group>/<path> in the home: a link (to a folder outside the
// home), a FIFO, a plain file, a file already there with other bytes, or a folder that cannot be
// opened or synced (the folders made there are synced, each with the one that holds it, before
// the group's backups go). The start follows no link, creates and changes nothing outside the
// home, keeps the group and names what blocks it and why; once that is gone, the next start keeps
// the originals and lets the group go.
TEST(Recovery, SomethingInTheWayOfTheKeptOriginalKeepsTheGroupUntilItIsGone) {
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& recovered, const std::string& group)> where;
        const char* kind;  // "link", "fifo", "file", or "fault": the error of CORVANE_FAULTS
        const char* why;
        std::string fault = "";
    };
    const Case cases[] = {
        {"recovered a link to an outside folder", [](const fs::path& rec, const std::string&) { return rec; }, "link",
         " is a symbolic link"},
        {"the group's folder a link to an outside folder",
         [](const fs::path& rec, const std::string& group) { return rec / group; }, "link", " is a symbolic link"},
        {"recovered a FIFO", [](const fs::path& rec, const std::string&) { return rec; }, "fifo",
         " is a FIFO, not a directory"},
        {"recovered a plain file", [](const fs::path& rec, const std::string&) { return rec; }, "file",
         " is a regular file, not a directory"},
        // The other kept original, placed whole by the blocked start, is found with the same bytes
        // by the next one and stands as the copy.
        {"another file where an original goes",
         [](const fs::path& rec, const std::string& group) { return rec / group / "sub" / "b.txt"; }, "file",
         " already exists with other content"},
        {"recovered cannot be opened", [](const fs::path& rec, const std::string&) { return rec; }, "fault",
         " cannot be opened: Permission denied (os error 13)", "fs.open_made_beneath=13"},
        {"the folders cannot be synced", [](const fs::path& rec, const std::string&) { return rec.parent_path(); },
         "fault", " cannot be synced: Input/output error (os error 5)", "fs.sync_made_beneath=5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Edited r;
        const std::string& id = r.id;

        const fs::path outside = r.dir / "outside";
        write_file(outside / "theirs.txt", "theirs\n");
        ASSERT_EQ(::chmod(outside.c_str(), 0750), 0);
        const fs::path blocker = c.where(r.home / "recovered", id);
        const std::string kind = c.kind;
        if (kind != "fault") {
            fs::create_directories(blocker.parent_path());
            ASSERT_EQ(::chmod(blocker.parent_path().c_str(), 0755), 0);
        }
        if (kind == "link") fs::create_symlink(outside, blocker);
        if (kind == "fifo") {
            ASSERT_EQ(::mkfifo(blocker.c_str(), 0644), 0);
        }
        if (kind == "file") write_file(blocker, "not an original\n");

        Headless blocked(r.driver_args(), kind == "fault" ? std::vector<std::string>{"CORVANE_FAULTS=" + c.fault}
                                                          : std::vector<std::string>{});
        EXPECT_EQ(blocked.finish(), 0);
        const std::string said = blocked.stderr_text();
        EXPECT_EQ(r.files(), k_edited) << "the user's edits are kept";
        EXPECT_EQ(tree_of(outside), (std::map<std::string, std::string>{{"theirs.txt", "theirs\n"}}));
        EXPECT_EQ(mode_of(outside), 0750u);
        EXPECT_EQ(only_group(r.home), id) << "the journal keeps the group";
        EXPECT_NE(said.find("; the journal keeps the group: "), std::string::npos) << said;
        EXPECT_NE(said.find(blocker.string() + c.why), std::string::npos) << said;
        if (kind == "file") {
            EXPECT_EQ(read_file(blocker), "not an original\n");
        }
        if (kind == "fifo") {
            EXPECT_TRUE(fs::is_fifo(fs::symlink_status(blocker)));
        }

        if (kind != "fault") fs::remove(blocker);
        Headless cleared(r.driver_args());
        EXPECT_EQ(cleared.finish(), 0);
        // What the blocked start finished (the original it could place) is not done again.
        const bool placed_one = std::string(c.name) == "another file where an original goes";
        expect_originals_kept(r, id, cleared.stderr_text(),
                              placed_one ? std::vector<const char*>{"sub/b.txt"}
                                         : std::vector<const char*>{"sub/b.txt", "gone.txt"});
        if (placed_one) {
            EXPECT_EQ(cleared.stderr_text().find((r.source / "gone.txt").string()), std::string::npos)
                << cleared.stderr_text();
        }
        EXPECT_EQ(tree_of(outside), (std::map<std::string, std::string>{{"theirs.txt", "theirs\n"}}));
        EXPECT_EQ(mode_of(outside), 0750u);
    }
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

// A start whose recovery is blocked keeps the group with only what it could not finish, and the
// user goes on: captures the source as that start left it, runs the agent and applies. Once the
// blocker is gone, the next start leaves every file that the later Apply changed as it left it, and
// keeps the originals of the files the user edited under recovered/; what the blocked start put
// back is not done again, and the later group stays in the journal.
TEST(Recovery, ALaterApplyStaysAppliedWhenTheBlockedGroupBeforeItIsRecovered) {
    const std::map<std::string, std::string> only_a = {
        {"a.txt", "ALPHA\n"}, {"gone.txt", "mine\n"}, {"sub", "<dir>"}, {"sub/b.txt", "user edit\n"}};
    const std::string one_write = R"({"step":"write","path":"a.txt","text":"ALPHA\n"})" "\n";
    struct Case {
        const char* name;
        const char* blocker;  // what recovered/ is: "file" or "link"
        std::string later;    // the agent's steps in the later run
        std::map<std::string, std::string> applied;  // the source once the later Apply is done
    };
    const Case cases[] = {
        // The later run writes what the cut-short one wrote, so every file holds what the group
        // wrote (or deleted, or created) and once looked like its own to roll back.
        {"the later run repeats every change, recovered a plain file", "file", k_scenario, k_applied},
        {"the later run repeats every change, recovered a link", "link", k_scenario, k_applied},
        // The files the later run leaves alone keep the user's edits.
        {"the later run changes one file, recovered a plain file", "file", one_write, only_a},
        {"the later run changes one file, recovered a link", "link", one_write, only_a},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Edited r;
        const std::string& id = r.id;
        const fs::path outside = r.dir / "outside";
        fs::create_directories(outside);
        const fs::path blocker = r.home / "recovered";
        if (std::string(c.blocker) == "link")
            fs::create_symlink(outside, blocker);
        else
            write_file(blocker, "not a folder\n");

        r.write_scenario(c.later);
        r.launch();
        ASSERT_NO_FATAL_FAILURE(r.capture_files());
        EXPECT_EQ(r.files(), k_edited) << "the blocked start kept the user's edits";
        ASSERT_NO_FATAL_FAILURE(r.run_agent());
        const Json applied = r.apply();
        ASSERT_TRUE(applied["ok"].get<bool>()) << dump(applied);
        const std::string later = applied["value"]["undoGroupId"].get<std::string>();
        EXPECT_EQ(r.files(), c.applied);
        EXPECT_EQ(r.app->finish(), 0);
        EXPECT_NE(r.app->stderr_text().find("; the journal keeps the group: "), std::string::npos)
            << r.app->stderr_text();

        fs::remove(blocker);
        Headless cleared(r.driver_args());
        EXPECT_EQ(cleared.finish(), 0);
        const std::string said = cleared.stderr_text();
        EXPECT_EQ(r.files(), c.applied) << "the later Apply stays applied";
        EXPECT_EQ(tree_of(r.home / "recovered" / id), (std::map<std::string, std::string>{
                                                          {"gone.txt", "goodbye\n"}, {"sub", "<dir>"}, {"sub/b.txt", "bravo\n"}}));
        EXPECT_NE(said.find("(group " + id + "): 0 of 2 changes returned to their originals; changed since, left as "
                            "found: "),
                  std::string::npos)
            << said;
        for (const char* path : {"sub/b.txt", "gone.txt"})
            EXPECT_NE(said.find((r.source / path).string() + " (its original is kept in " +
                                (r.home / "recovered" / id / path).string() + ")"),
                      std::string::npos)
                << said;
        EXPECT_EQ(said.find((r.source / "a.txt").string()), std::string::npos) << said;
        EXPECT_EQ(only_group(r.home), later) << "the cut-short group went, the later one stays";
        EXPECT_TRUE(fs::is_empty(outside));
    }
}
