/*
 * Drives the headless program from outside: each test gives it a temporary home, writes JSON
 * requests to it one per line, and compares the answer lines, the exit status and the files left
 * behind. `call` pairs a request with its answer, while `send_line`, `send_bytes` and `read_line`
 * work on raw lines for input that `call` could not produce or would wait on. `finish` ends the
 * program and hands back its exit status. Tests that look at the home afterwards or start a second
 * program on it call `finish` first, so that the first one is done with its files.
 */
#include <gtest/gtest.h>

#include <map>

#include <sys/stat.h>

#include "support/test_support.h"

using namespace corvane;
using corvane::test::Headless;
using corvane::test::TempDir;
using corvane::test::read_file;
using corvane::test::write_file;

namespace {

// The strings are copies, but the directory itself must outlive the program that uses it. The
// tests therefore declare the TempDir before the Headless, which is then destroyed first.
std::vector<std::string> home_args(const TempDir& home) { return {"--home", home.path().string()}; }

TEST(Headless, AnswersPlatformRecordAndUnknownNames) {
    TempDir home;
    Headless app(home_args(home));
    // The command needs no arguments, and the unknown key `anything` is ignored rather than
    // refused.
    Json compat = app.call("get_platform_compatibility", Json::parse(R"({"anything": 1})"));
    // Comparing the whole answer pins the order of the keys and that unknown values are written as
    // null instead of being left out.
    EXPECT_EQ(dump(compat),
              R"({"id":1,"ok":true,"value":{"supported":true,"platform":"linux","currentVersion":null,)"
              R"("currentBuild":null,"requiredBuild":null,"unsupportedReason":null}})");
    // Command names are case sensitive: the capital G alone makes this one unknown.
    Json unknown = app.call("Get_platform_compatibility");
    EXPECT_EQ(unknown["error"], "Command Get_platform_compatibility not found");
    Json missing = app.call("set_workspace_access");
    EXPECT_EQ(missing["error"],
              "invalid args `enabled` for command `set_workspace_access`: command set_workspace_access missing required key enabled");
    // Neither an unknown command nor a missing argument ends the program or changes its exit
    // status.
    EXPECT_EQ(app.finish(), 0);
}

TEST(Headless, PreferencesSurviveARestartInAPrivateDocument) {
    TempDir home;
    {
        Headless app(home_args(home));
        EXPECT_TRUE(app.call("set_language_preference", Json::parse(R"({"value":"de"})"))["ok"].get<bool>());
        EXPECT_TRUE(app.call("set_selected_model", Json::parse(R"({"value":"m1"})"))["ok"].get<bool>());
        Json access = app.call("set_workspace_access", Json::parse(R"({"enabled":false})"));
        // The request carried `enabled` alone; setting the access also marks the notice as shown.
        EXPECT_EQ(dump(access["value"]), R"({"enabled":false,"noticeShown":true})");
        EXPECT_EQ(app.finish(), 0);
    }
    struct stat st;
    ASSERT_EQ(::stat((home / "settings.json").c_str(), &st), 0);
    // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
    // the owner, nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string doc = read_file(home / "settings.json");
    // With position 0, rfind can match at the start only, so this is a prefix test: `version` has
    // to be the first key, indented by two spaces.
    EXPECT_EQ(doc.rfind("{\n  \"version\": 1,\n", 0), 0u) << doc;
    EXPECT_EQ(doc.back(), '\n');
    {
        // A second process on the same home has no memory of the first, so these values must come
        // from what was stored.
        Headless app(home_args(home));
        EXPECT_EQ(app.call("get_language_preference")["value"], "de");
        EXPECT_EQ(app.call("get_selected_model")["value"], "m1");
        EXPECT_EQ(dump(app.call("get_workspace_access")["value"]), R"({"enabled":false,"noticeShown":true})");
        // An empty model name clears the selection. It reads back as null, and the check of the
        // file below shows that the key is dropped instead of being stored as an empty string.
        EXPECT_TRUE(app.call("set_selected_model", Json::parse(R"({"value":""})"))["ok"].get<bool>());
        EXPECT_EQ(app.call("get_selected_model")["value"], nullptr);
        EXPECT_EQ(app.finish(), 0);
    }
    EXPECT_EQ(read_file(home / "settings.json").find("selectedModel"), std::string::npos);
}

TEST(Headless, BrokenSettingsEndStartUpWithStatus101) {
    TempDir home;
    // This is valid JSON of the wrong shape, an array instead of an object. Start-up fails on it,
    // so no request is sent before `finish`.
    write_file(home / "settings.json", "[1]");
    Headless app(home_args(home));
    EXPECT_EQ(app.finish(), 101);
    EXPECT_EQ(app.stderr_text(),
              "Failed to setup app: error encountered during setup hook: Invalid settings.json: invalid type: "
              "sequence, expected a settings document at line 1 column 1\n");
}

// Nesting is refused at the limit, long before a copy of the request could exhaust the stack.
TEST(Headless, DeeplyNestedRequestsAreRefusedAndTheDriverGoesOn) {
    TempDir home;
    Headless app(home_args(home));
    // The request object and its args are the first two of the 512 levels.
    const std::string head = R"({"id":1,"cmd":"set_language_preference","args":{"value":"de","deep":)";
    // Opens and closes the same number of arrays; the final two braces close `args` and the
    // request, so the text is well formed at any depth.
    auto nested = [&](size_t arrays) { return head + std::string(arrays, '[') + std::string(arrays, ']') + "}}"; };
    // 510 arrays plus the two objects make exactly 512 levels, the deepest request that is
    // accepted. The command does not know the key `deep` and ignores it.
    app.send_line(nested(510));
    auto accepted = app.read_line(std::chrono::seconds(30));
    ASSERT_TRUE(accepted.has_value());
    EXPECT_EQ(Json::parse(*accepted)["ok"], true) << *accepted;
    // 511 is the smallest count that is refused. With 100000 the error has the same column, which
    // shows that parsing stops at the limit and not at the end of the line.
    for (size_t arrays : {511u, 100000u}) {
        app.send_line(nested(arrays));
        auto refused = app.read_line(std::chrono::seconds(30));
        ASSERT_TRUE(refused.has_value()) << arrays;
        Json answer = Json::parse(*refused);
        // The text does hold an id of 1, but a request that cannot be parsed is answered with a
        // null id.
        EXPECT_EQ(answer["id"], nullptr);
        // The 511th bracket is the 513th level.
        EXPECT_EQ(answer["error"],
                  "invalid request: recursion limit exceeded at line 1 column " + std::to_string(head.size() + 511));
    }
    // The value set by the accepted request is still there after two refusals, and the program
    // still answers.
    EXPECT_EQ(app.call("get_language_preference")["value"], "de");
    EXPECT_EQ(app.finish(), 0);
}

// Input is split at line feeds whatever the reads return: a request larger than a read, blank
// lines, and a last line without a line feed before the end of input.
TEST(Headless, SplitsInputIntoRequestsAtLineFeeds) {
    TempDir home;
    // 1572864 bytes. The diff request carries this text twice, so its line is over 3 MB long.
    const std::string large(3 * 1048576 / 2, 'x');
    {
        Headless app(home_args(home));
        Json diff{{"id", 1}, {"cmd", "diff_agent_change"}, {"args", {{"original", large}, {"proposed", large + "y"}}}};
        // The first of the three line feeds ends the diff request; the other two make blank lines,
        // which are not requests.
        app.send_bytes(dump(diff) + "\n\n\n" + R"({"id":2,"cmd":"get_language_preference"})" + "\n" +
                       R"({"id":3,"cmd":"set_language_preference","args":{"value":"fr"}})");
        // Answers are collected by id, so the quick second request may be answered before the
        // large diff. Lines without an id are passed over.
        std::map<int, Json> answers;
        while (answers.size() < 2) {
            auto line = app.read_line(std::chrono::seconds(30));
            ASSERT_TRUE(line.has_value());
            Json answer = Json::parse(*line);
            if (answer.contains("id")) answers[answer["id"].get<int>()] = answer;
        }
        const Json& spans = answers[1]["value"];
        // The cut keeps a failure message readable, since the answer holds megabytes of text.
        ASSERT_EQ(spans.size(), 2u) << answers[1].dump().substr(0, 200);
        // One added character yields the whole old text as deleted and the whole new text as
        // inserted; the common start is not split off.
        EXPECT_EQ(spans[0]["kind"], "delete");
        EXPECT_EQ(spans[0]["text"], large);
        EXPECT_EQ(spans[1]["kind"], "insert");
        EXPECT_EQ(spans[1]["text"], large + "y");
        EXPECT_EQ(answers[2]["ok"], true);
        // The last request has no line feed; it runs when the input ends.
        EXPECT_EQ(app.finish(), 0);
    }
    // The answer to the third request was never read, so a fresh start on the same home is what
    // proves that it ran and was saved.
    Headless again(home_args(home));
    EXPECT_EQ(again.call("get_language_preference")["value"], "fr");
    EXPECT_EQ(again.finish(), 0);
}

TEST(Headless, HarnessLinesMissingAFieldAreAnsweredWithAnError) {
    TempDir home;
    Headless app(home_args(home));
    // Both operations are sent without the field they need.
    for (const char* op : {"set_task", "set_save_answer"}) {
        Json answer = app.harness(op);
        EXPECT_EQ(answer["ok"], false) << op;
        EXPECT_EQ(answer["error"].get<std::string>().rfind("invalid harness line: ", 0), 0u) << answer.dump();
    }
    // A field that is present but has the wrong type, a number here, is refused as well.
    EXPECT_EQ(app.harness("set_save_answer", Json::parse(R"({"mode":7})"))["ok"], false);
    EXPECT_EQ(app.call("get_language_preference")["value"], nullptr);
    EXPECT_EQ(app.finish(), 0);
}

TEST(Headless, QuitAppExitsZeroWithoutAnswer) {
    TempDir home;
    Headless app(home_args(home));
    // Sent as a raw line because quitting gives no answer for `call` to return.
    app.send_line(R"({"id":9,"cmd":"quit_app","args":{}})");
    auto line = app.read_line(std::chrono::seconds(10));
    EXPECT_FALSE(line.has_value());
    EXPECT_EQ(app.finish(), 0);
}

TEST(Headless, StorageCommandsAnswerRecords) {
    TempDir home;
    auto args = home_args(home);
    // Sets the free space the program reports, so the answer does not depend on the disk of the
    // test machine.
    args.push_back("--free-bytes");
    args.push_back("1000");
    Headless app(args);
    // 1000 is below the required 2147483648 bytes (2 GiB), hence not sufficient.
    EXPECT_EQ(dump(app.call("get_storage_readiness")["value"]),
              R"({"availableBytes":1000,"requiredBytes":2147483648,"sufficient":false})");
    Json usage = app.call("get_storage_usage")["value"];
    EXPECT_GT(usage["persistentBytes"].get<uint64_t>(), 0u);
    // The total may be larger than the two parts together, but never smaller.
    EXPECT_GE(usage["totalBytes"].get<uint64_t>(),
              usage["cacheBytes"].get<uint64_t>() + usage["persistentBytes"].get<uint64_t>());
    EXPECT_EQ(app.call("auth_status")["value"], false);
    EXPECT_EQ(app.finish(), 0);
}

}  // namespace
