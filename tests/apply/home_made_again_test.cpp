// A home deleted while the driver runs is made again at its next use, and the undo journal
// follows it there: an Apply after that is journaled in the home that exists now, can be undone
// after a restart, and one that a crash cut short is rolled back at the next start. Undoing a
// change whose record went with the deleted home says so in plain words and changes nothing.
#include <gtest/gtest.h>

#include <fstream>

#include "road.h"

using namespace corvane;
using namespace corvane::test;
namespace fs = std::filesystem;

namespace {

const std::map<std::string, std::string> k_files = {{"a.txt", "alpha\n"}, {"b.txt", "bravo\n"}};
// The Apply before the home is deleted.
const char k_before[] = R"({"step":"write","path":"a.txt","text":"ALPHA\n"}
)";
// The Apply after it was made again: two files, so that its first and last steps differ.
const char k_after[] = R"({"step":"write","path":"a.txt","text":"AFTER A\n"}
{"step":"write","path":"b.txt","text":"AFTER B\n"}
)";
// The user's files before the second Apply, which its undo or rollback brings back.
const std::map<std::string, std::string> k_before_second = {{"a.txt", "ALPHA\n"}, {"b.txt", "bravo\n"}};
const std::map<std::string, std::string> k_after_second = {{"a.txt", "AFTER A\n"}, {"b.txt", "AFTER B\n"}};

const char k_gone_with_home[] = "which was deleted while Corvane was running. No file was changed.";

struct Case {
    const char* name;
    // Another driver starts on the made-again home and quits before the first one uses it.
    bool another_start;
};

// On the Road's driver (started with `env`): applies, deletes the home, lets another driver start
// and quit there when `c.another_start`, asks to undo the first Apply (answered in `lost_undo`),
// then captures again, runs the agent's second turn and answers the second Apply.
Json apply_after_the_home_was_made_again(Road& r, const Case& c, const std::vector<std::string>& env,
                                         Json* lost_undo) {
    r.launch(env);
    r.capture_files();
    r.run_agent();
    const Json first = r.apply();
    EXPECT_TRUE(first["ok"].get<bool>()) << dump(first);

    fs::remove_all(r.home);
    if (c.another_start) {
        Headless other(r.driver_args());
        EXPECT_TRUE(other.call("get_storage_usage")["ok"].get<bool>());
        EXPECT_EQ(other.finish(), 0) << other.stderr_text();
    }
    *lost_undo = r.undo(first["value"]["undoGroupId"]);

    r.write_scenario(k_after);
    r.capture_files();
    r.run_agent();
    return r.apply();
}

class HomeMadeAgain : public testing::TestWithParam<Case> {};

std::string case_name(const testing::TestParamInfo<Case>& info) { return info.param.name; }

}  // namespace

TEST_P(HomeMadeAgain, AnApplyThereIsJournaledThereAndUndoneAfterARestart) {
    Road r(k_files, k_before);
    Json lost_undo;
    const Json applied = apply_after_the_home_was_made_again(r, GetParam(), {}, &lost_undo);

    ASSERT_FALSE(lost_undo["ok"].get<bool>()) << dump(lost_undo);
    EXPECT_NE(lost_undo["error"].get<std::string>().find(k_gone_with_home), std::string::npos) << dump(lost_undo);
    ASSERT_TRUE(applied["ok"].get<bool>()) << dump(applied);
    EXPECT_EQ(r.files(), k_after_second);
    EXPECT_EQ(r.app->finish(), 0);
    EXPECT_NE(r.app->stderr_text().find("can no longer be undone"), std::string::npos) << r.app->stderr_text();

    r.launch();
    const Json undone = r.app->harness("journal_undo", Json{{"group", applied["value"]["undoGroupId"]}});
    ASSERT_TRUE(undone["ok"].get<bool>()) << dump(undone);
    EXPECT_EQ(r.files(), k_before_second);
}

// Killed at the first and at the last step of the Apply after the home was made again: the next
// start rolls it back from the journal in the home as it is now.
struct KillCase {
    Case home;
    bool last_step;
};

class HomeMadeAgainKilled : public testing::TestWithParam<KillCase> {};

TEST_P(HomeMadeAgainKilled, TheNextStartPutsTheOriginalsBack) {
    const KillCase k = GetParam();
    // A run that is not killed names the steps of the second Apply.
    long kill_at = 0;
    {
        Road probe(k_files, k_before);
        const fs::path log = probe.dir / "steps.log";
        Json lost_undo;
        const Json applied = apply_after_the_home_was_made_again(
            probe, k.home, {"CORVANE_KILL_AT_STEP=1000000000", "CORVANE_STEP_LOG=" + log.string()}, &lost_undo);
        ASSERT_TRUE(applied["ok"].get<bool>()) << dump(applied);
        probe.app->finish();
        std::ifstream in(log);
        std::string number, name;
        long step = 0;
        bool second = false;
        while (in >> number >> name) {
            ++step;
            if (name == "vault.completed") second = true;
            if (second && name == "vault.apply_step" && (k.last_step || kill_at == 0)) kill_at = step;
        }
    }
    ASSERT_GT(kill_at, 0) << "the second Apply wrote no file";

    Road r(k_files, k_before);
    Json lost_undo;
    bool answered = true;
    try {
        apply_after_the_home_was_made_again(r, k.home, {"CORVANE_KILL_AT_STEP=" + std::to_string(kill_at)}, &lost_undo);
    } catch (const std::runtime_error&) {
        answered = false;
    }
    ASSERT_FALSE(answered) << "the Apply was not cut short";
    EXPECT_NE(r.files(), k_before_second) << "the killed Apply had written a file";
    r.app.reset();

    r.launch();
    EXPECT_TRUE(r.app->call("get_storage_usage")["ok"].get<bool>());
    EXPECT_EQ(r.app->finish(), 0);
    EXPECT_NE(r.app->stderr_text().find("Rolled back an unfinished Agent Apply"), std::string::npos)
        << r.app->stderr_text();
    EXPECT_EQ(r.files(), k_before_second);
}

INSTANTIATE_TEST_SUITE_P(Starts, HomeMadeAgain,
                         testing::Values(Case{"ByTheSameDriver", false}, Case{"AfterAnotherStart", true}), case_name);

INSTANTIATE_TEST_SUITE_P(
    Steps, HomeMadeAgainKilled,
    testing::Values(KillCase{{"ByTheSameDriver", false}, false}, KillCase{{"ByTheSameDriver", false}, true},
                    KillCase{{"AfterAnotherStart", true}, false}, KillCase{{"AfterAnotherStart", true}, true}),
    [](const testing::TestParamInfo<KillCase>& info) {
        return std::string(info.param.home.name) + (info.param.last_step ? "LastStep" : "FirstStep");
    });
