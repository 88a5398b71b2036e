// A hostile runtime through corvane-headless: after its run was reviewed, the stand-in agent swaps
// a file of the task for a FIFO or grows one while the page's commands read it. Every command
// answers promptly with a clear error or a bounded answer, and nothing outside the task changes.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "road.h"

using namespace corvane;
using namespace corvane::test;
namespace fs = std::filesystem;

namespace {

// Only the eight signature bytes say PNG; the rest is text, so no decodable picture is needed. The
// agent's version has to differ from these bytes, or pic.png would not count as a change.
const std::string k_png = std::string("\x89PNG\r\n\x1a\n", 8) + "old picture";
constexpr uint64_t k_preview_limit = 48ull << 20;

struct Case {
    const char* name;
    // One JSON step per line, with paths relative to the working copy, hence ../baseline for the
    // originals. The word MARK stands for the path of the done marker; a step that names no marker
    // gets a touch step appended.
    const char* hostile;  // the agent's step once the test says go
    const char* command;
    // Builds the arguments from the change list fetched before the swap, so a hash in them is that
    // of the reviewed file.
    std::function<Json(const Json& changes)> args;
    // Checks the answer; an empty text means any error is accepted but it must be an error.
    std::function<void(const Json& answer)> check;
};

std::string hash_of(const Json& changes, const std::string& path) {
    for (const auto& change : changes)
        if (change["path"] == path) return change["proposedHash"].get<std::string>();
    return "";
}

// The ASSERT leaves only this helper, which is enough to keep a successful answer from being
// searched for an error text it need not have.
void expect_error_containing(const Json& answer, const std::string& text) {
    ASSERT_FALSE(answer["ok"].get<bool>()) << dump(answer);
    EXPECT_NE(answer["error"].get<std::string>().find(text), std::string::npos) << dump(answer);
}

// Waits for the agent's marker; the agent acts within moments of being told to.
bool wait_for(const fs::path& marker) {
    // 6000 tries of 5 ms give the agent at least 30 seconds before the wait is given up.
    for (int i = 0; i < 6000; ++i) {
        if (fs::exists(marker)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace

// Each case has a Road of its own and a fixed order: run and review, let the agent act, wait for
// its marker, then send the command. Sent earlier, the command could read the file while it is
// still regular and prove nothing.
TEST(HostileRuntime, SwappedAndGrowingFilesNeitherHangNorOverflow) {
    const std::vector<Case> cases = {
        {"baseline image swapped for a FIFO, original preview", R"({"step":"fifo","path":"../baseline/pic.png"})",
         "get_image_preview", [](const Json&) { return Json{{"path", "pic.png"}, {"source", "original"}}; },
         [](const Json& answer) { expect_error_containing(answer, "pic.png is not a regular file"); }},
        {"working image swapped for a FIFO, preview", R"({"step":"fifo","path":"pic.png"})", "get_image_preview",
         [](const Json&) { return Json{{"path", "pic.png"}, {"source", "proposed"}}; },
         [](const Json& answer) { expect_error_containing(answer, "not a regular file"); }},
        {"working image swapped for a FIFO, version", R"({"step":"fifo","path":"pic.png"})", "snapshot_image_version",
         [](const Json&) { return Json{{"path", "pic.png"}}; },
         [](const Json& answer) { expect_error_containing(answer, "not a regular file"); }},
        {"baseline text swapped for a FIFO, Apply", R"({"step":"fifo","path":"../baseline/a.txt"})",
         "apply_agent_changes", [](const Json&) { return Json::object(); },
         [](const Json& answer) { expect_error_containing(answer, "a.txt is not a regular file"); }},
        {"working text swapped for a FIFO, Apply", R"({"step":"fifo","path":"a.txt"})", "apply_agent_changes",
         [](const Json&) { return Json::object(); },
         [](const Json& answer) {
             ASSERT_FALSE(answer["ok"].get<bool>()) << dump(answer);
             EXPECT_EQ(answer["error"], "Agent output is not a regular file at a.txt");
         }},
        {"working text swapped for a link out of the working copy, Apply",
         R"({"step":"delete","path":"a.txt"})"
         "\n"
         R"({"step":"symlink","path":"a.txt","target":"/etc/passwd"})",
         "apply_agent_changes", [](const Json&) { return Json::object(); },
         [](const Json& answer) {
             // The link's target is a regular file, so a type check that follows links would pass
             // it; the answer has to come from the check on where the path leads.
             ASSERT_FALSE(answer["ok"].get<bool>()) << dump(answer);
             EXPECT_EQ(answer["error"], "Agent output escapes the private sandbox workspace at a.txt");
         }},
        {"working text swapped for a FIFO, review copy", R"({"step":"fifo","path":"a.txt"})", "export_review_copy",
         [](const Json& changes) {
             return Json{{"path", "a.txt"}, {"source", "proposed"}, {"expectedHash", hash_of(changes, "a.txt")},
                         {"action", "save"}};
         },
         [](const Json& answer) { ASSERT_FALSE(answer["ok"].get<bool>()) << dump(answer); }},
        {"working image growing during the preview", R"({"step":"grow","path":"pic.png","bytes":134217728,"marker":"MARK"})",
         "get_image_preview", [](const Json&) { return Json{{"path", "pic.png"}, {"source", "proposed"}}; },
         [](const Json& answer) {
             // The command races with the growth to 128 MiB, so both outcomes are right: a refusal
             // at the limit, or an answer that stays within it.
             if (!answer["ok"].get<bool>()) {
                 EXPECT_EQ(answer["error"], "Image preview exceeds the 48 MiB safety limit");
                 return;
             }
             EXPECT_LE(answer["value"]["byteLength"].get<uint64_t>(), k_preview_limit);
             // Base64 turns 3 bytes into 4 characters: 50331648 / 3 * 4 = 67108864, and 64 more
             // leave room for the data URL's prefix.
             EXPECT_LE(answer["value"]["dataUrl"].get<std::string>().size(), k_preview_limit / 3 * 4 + 64);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir markers;
        const fs::path go = markers / "go", done = markers / "done";
        std::string hostile = c.hostile;
        if (auto at = hostile.find("MARK"); at != std::string::npos) hostile.replace(at, 4, done.string());
        std::string after = R"({"step":"wait_file","path":")" + go.string() + "\"}\n" + hostile + "\n";
        // The growing case names the marker in its own step, so nothing is queued behind it and
        // the wait does not depend on a later touch.
        if (hostile.find("marker") == std::string::npos) after += R"({"step":"touch","path":")" + done.string() + "\"}\n";

        Road road({{"a.txt", "alpha\n"}, {"pic.png", k_png}, {"keep.txt", "keep\n"}},
                  R"({"step":"write","path":"a.txt","text":"ALPHA\n"}
{"step":"write","path":"pic.png","base64":"iVBORw0KGgpuZXcgcGljdHVyZQ=="}
)",
                  after);
        road.launch();
        road.capture_files();
        road.run_agent();
        // Taken after the run but before the go file, so that it holds the state the hostile step
        // and the command must leave alone.
        const auto before = road.files();
        const Json changes = road.app->call("get_agent_changes")["value"];
        // a.txt and pic.png; keep.txt is in no step and must not be listed.
        ASSERT_EQ(changes.size(), 2u) << dump(changes);

        write_file(go, "");
        ASSERT_TRUE(wait_for(done)) << "the agent never acted";
        // Opening a FIFO that has no writer can block for good, so the call gets 20 seconds to
        // answer.
        const Json answer = road.app->call(c.command, c.args(changes), std::chrono::seconds(20));
        c.check(answer);
        EXPECT_EQ(road.files(), before) << "nothing outside the working copy changed";
        // The driver still answers: no thread or lock was left blocked.
        EXPECT_TRUE(road.app->call("get_agent_changes", Json::object(), std::chrono::seconds(20))["ok"].get<bool>());
    }
}
