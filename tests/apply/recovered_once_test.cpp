// A crash is recovered once. An Apply of f1.txt and f2.txt is killed after its first step; the user
// edits f2.txt, and recovered/ in the home is a plain file, so the next start puts f1.txt back and
// keeps the group for f2.txt's original. The user goes on: a later Apply changes f1.txt again and
// completes, and pruning removes its group (by count or by age). Once the blocker is gone, the next
// start keeps f2.txt's original and leaves f1.txt as the completed Apply left it.
#include <gtest/gtest.h>

#include "road.h"
#include "vault/undo_vault.h"

using namespace corvane;
using namespace corvane::test;
namespace fs = std::filesystem;

namespace {

const std::map<std::string, std::string> k_files = {{"f1.txt", "one\n"}, {"f2.txt", "two\n"}, {"g.txt", "gee\n"}};

enum class Prune { ByCount, ByAge };

struct Case {
    const char* name;
    // The cut-short Apply: its first step is on f1.txt.
    std::string crashed;
    // The later Applies, each its own capture, run and Apply on the start whose recovery was
    // blocked; f1.txt as they leave it (none: deleted).
    std::vector<std::string> later;
    std::optional<std::string> f1;
    Prune prune;
    // f1.txt's backup cannot be read by the blocked start, so its entry is still to be recovered
    // when the later Applies run.
    bool f1_backup_unreadable = false;
};

std::string writes(const char* path, const char* text) {
    return std::string(R"({"step":"write","path":")") + path + R"(","text":")" + text + "\"}\n";
}
std::string deletes(const char* path) { return std::string(R"({"step":"delete","path":")") + path + "\"}\n"; }

// Captures the source, runs the agent's `scenario` and applies it; answers the group.
std::string apply_on(Road& r, const std::string& scenario) {
    r.write_scenario(scenario);
    r.capture_files();
    r.run_agent();
    const Json applied = r.apply();
    EXPECT_TRUE(applied["ok"].get<bool>()) << dump(applied);
    return applied["value"].value("undoGroupId", "");
}

std::string crashed_group(const fs::path& home) {
    const auto rows = journal(home, "SELECT DISTINCT group_id FROM undo_entry WHERE state != 'complete'");
    return rows.size() == 1 ? rows[0][0] : std::string();
}

class RecoveredOnce : public testing::TestWithParam<Case> {};

}  // namespace

TEST_P(RecoveredOnce, ACompletedApplyIsNeverRolledBackByALaterStart) {
    const Case& c = GetParam();
    static std::map<std::string, long> steps;
    if (!steps.count(c.crashed)) steps[c.crashed] = write_step(k_files, c.crashed, true);
    const long first_step = steps[c.crashed];
    ASSERT_GT(first_step, 0);

    Road r(k_files, c.crashed);
    ASSERT_TRUE(apply_killed_at(r, first_step)) << "the Apply was not cut short";
    const std::string id = crashed_group(r.home);
    ASSERT_FALSE(id.empty());
    write_file(r.source / "f2.txt", "user edit\n");
    write_file(r.home / "recovered", "not a folder\n");
    std::string f1_backup;
    std::string f1_sealed;
    if (c.f1_backup_unreadable) {
        const auto rows = journal(r.home, "SELECT backup_path FROM undo_entry WHERE path = '" +
                                              (r.source / "f1.txt").string() + "'");
        ASSERT_EQ(rows.size(), 1u);
        f1_backup = rows[0][0];
        f1_sealed = read_file(f1_backup);
        write_file(f1_backup, "damaged");
    }

    // The blocked start: f1.txt is put back unless its backup cannot be read; the group stays.
    r.launch();
    ASSERT_NO_FATAL_FAILURE(r.capture_files());
    EXPECT_EQ(read_file(r.source / "f1.txt"), c.f1_backup_unreadable ? "ONE\n" : "one\n");
    EXPECT_EQ(read_file(r.source / "f2.txt"), "user edit\n");
    if (c.f1_backup_unreadable) write_file(f1_backup, f1_sealed);
    std::vector<std::string> later_groups;
    for (const auto& scenario : c.later) later_groups.push_back(apply_on(r, scenario));
    if (c.f1)
        EXPECT_EQ(read_file(r.source / "f1.txt"), *c.f1);
    else
        EXPECT_FALSE(fs::exists(r.source / "f1.txt"));
    if (c.prune == Prune::ByCount) {
        for (int n = 0; n < vault::k_retained_groups; ++n)
            apply_on(r, writes("g.txt", ("gee " + std::to_string(n) + "\\n").c_str()));
    }
    EXPECT_EQ(r.app->finish(), 0);
    const std::string blocked = r.app->stderr_text();
    EXPECT_NE(blocked.find("(group " + id + "): " + (c.f1_backup_unreadable ? "0" : "1") + " of 2 changes returned"),
              std::string::npos)
        << blocked;
    EXPECT_NE(blocked.find("; the journal keeps the group: "), std::string::npos) << blocked;

    if (c.prune == Prune::ByAge) {
        // Eight days on: the next start prunes every group it may.
        execute(r.home, "UPDATE undo_entry SET created_at = created_at - 8 * 86400000");
        Headless later(r.driver_args());
        EXPECT_EQ(later.finish(), 0);
    }
    for (const auto& group : later_groups)
        EXPECT_TRUE(journal(r.home, "SELECT id FROM undo_entry WHERE group_id = '" + group + "'").empty())
            << "the later group was pruned";
    EXPECT_EQ(crashed_group(r.home), id) << "the cut-short group is kept";

    fs::remove(r.home / "recovered");
    Headless cleared(r.driver_args());
    EXPECT_EQ(cleared.finish(), 0);
    const std::string said = cleared.stderr_text();
    if (c.f1)
        EXPECT_EQ(read_file(r.source / "f1.txt"), *c.f1) << said;
    else
        EXPECT_FALSE(fs::exists(r.source / "f1.txt")) << said;
    EXPECT_EQ(read_file(r.source / "f2.txt"), "user edit\n");
    std::map<std::string, std::string> kept = {{"f2.txt", "two\n"}};
    // An f1.txt entry that no start had finished when a later Apply wrote the file stays as that
    // Apply left it, its original kept beside f2.txt's.
    if (c.f1_backup_unreadable) kept["f1.txt"] = "one\n";
    EXPECT_EQ(tree_of(r.home / "recovered" / id), kept) << said;
    EXPECT_NE(said.find("(group " + id + "): 0 of " + std::to_string(kept.size()) + " changes returned"),
              std::string::npos)
        << said;
    EXPECT_TRUE(crashed_group(r.home).empty()) << "the group is done";
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, RecoveredOnce,
    testing::Values(
        Case{"AWriteThenPrunedByCount", writes("f1.txt", "ONE\\n") + writes("f2.txt", "TWO\\n"),
             {writes("f1.txt", "ONE\\n")}, "ONE\n", Prune::ByCount},
        Case{"AWriteThenPrunedByAge", writes("f1.txt", "ONE\\n") + writes("f2.txt", "TWO\\n"),
             {writes("f1.txt", "ONE\\n")}, "ONE\n", Prune::ByAge},
        // The cut-short Apply deleted f1.txt, the blocked start brought it back, and the later
        // Apply deletes it again.
        Case{"ADeletionThenPrunedByAge", deletes("f1.txt") + writes("f2.txt", "TWO\\n"), {deletes("f1.txt")},
             std::nullopt, Prune::ByAge},
        // f1.txt still holds what the cut-short Apply wrote; the later Applies change it and then
        // write those same bytes again.
        Case{"AWriteOverAnUnrecoveredEntryThenPrunedByAge", writes("f1.txt", "ONE\\n") + writes("f2.txt", "TWO\\n"),
             {writes("f1.txt", "LATER\\n"), writes("f1.txt", "ONE\\n")}, "ONE\n", Prune::ByAge, true}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
