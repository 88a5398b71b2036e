// The capture road through corvane-headless as a real child process.
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace stdfs = std::filesystem;
using namespace corvane;
using corvane::test::Headless;
using corvane::test::TempDir;
using corvane::test::read_file;

namespace {

// Points the child at a temporary home. A second child given the same arguments starts on whatever
// the first one left there.
std::vector<std::string> home_args(const TempDir& home) { return {"--home", home.path().string()}; }

// The final progress report of capture `id`.
Json final_report(Headless& app, uint64_t id) {
    // Reads progress events in order, dropping those of other captures and those whose phase is
    // not final. When no event comes, the result is null, so a caller comparing the phase sees a
    // mismatch instead of looping forever.
    for (;;) {
        auto event = app.wait_event("corvane://capture-progress");
        if (!event) return Json(nullptr);
        const Json& p = (*event)["payload"];
        if (p["captureId"] != id) continue;
        std::string phase = p["phase"];
        if (phase == "completed" || phase == "failed" || phase == "cancelled") return p;
    }
}

std::vector<stdfs::path> task_dirs(const TempDir& home) {
    std::vector<stdfs::path> out;
    // With an error code the iterator of a missing workspaces directory is simply empty instead of
    // throwing, so a home that holds no task yet gives an empty list.
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(home / "workspaces", ec)) out.push_back(e.path());
    return out;
}

TEST(HeadlessCapture, CopiedTextBecomesATaskAndReplacesThePrevious) {
    // Declared before the child, so it is destroyed after it; the other tests keep the same order.
    TempDir home;
    Headless app(home_args(home));
    EXPECT_EQ(app.call("get_current_capture")["value"], nullptr);
    EXPECT_EQ(app.call("get_capture_progress")["value"], nullptr);

    Json set = app.harness("set_clipboard", Json::parse(
        R"({"text":"Dear team,\nplease review.","processId":31,"applicationId":"org.example.Mail","windowTitle":"Reply"})"));
    ASSERT_TRUE(set["ok"].get<bool>()) << dump(set);
    // The answer carries just the capture id, which is 1 for the first capture of a new child. How
    // the capture went arrives later as events.
    Json started = app.call("capture_clipboard");
    ASSERT_TRUE(started["ok"].get<bool>()) << dump(started);
    EXPECT_EQ(started["value"], 1);
    auto captured = app.wait_event("corvane://captured");
    ASSERT_TRUE(captured.has_value());
    // The payload is compared as text, so the order of the members is checked along with their
    // values. byteLength is 10 for the first line, 1 for the newline and 14 for the second line:
    // 25.
    EXPECT_EQ(dump((*captured)["payload"]),
              R"({"captureId":1,"captureKind":"selection","displayName":"org.example.Mail · Reply","byteLength":25,)"
              R"("selectedPaths":["selection.txt"]})");
    EXPECT_EQ(final_report(app, 1)["phase"], "completed");
    Json current = app.call("get_current_capture");
    EXPECT_EQ(current["value"], (*captured)["payload"]);
    Json progress = app.call("get_capture_progress")["value"];
    EXPECT_EQ(progress["phase"], "completed");
    EXPECT_EQ(progress["error"], nullptr);

    auto first = task_dirs(home);
    ASSERT_EQ(first.size(), 1u);
    // The text is stored twice, and both copies must start out equal.
    EXPECT_EQ(read_file(first[0] / "workspace" / "selection.txt"), "Dear team,\nplease review.");
    EXPECT_EQ(read_file(first[0] / "baseline" / "selection.txt"), "Dear team,\nplease review.");

    // No application and no window title this time, so the display name falls back to "Copied
    // text".
    app.harness("set_clipboard", Json::parse(R"({"text":"second"})"));
    EXPECT_EQ(app.call("capture_clipboard")["value"], 2);
    Json second = final_report(app, 2);
    EXPECT_EQ(second["phase"], "completed");
    EXPECT_EQ(app.call("get_current_capture")["value"]["displayName"], "Copied text");
    auto now = task_dirs(home);
    // Still one directory, but under a different path: the second capture got a directory of its
    // own and the first one was removed, not written over.
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], first[0]);
    EXPECT_FALSE(stdfs::exists(first[0]));
    EXPECT_EQ(app.finish(), 0);

    // The task left by this run is gone after the next start.
    ASSERT_TRUE(stdfs::exists(now[0]));
    // Started on the same home after the first child has finished. The check just above proves the
    // old directory was still there, so its absence below is the work of this start.
    Headless restarted(home_args(home));
    EXPECT_EQ(restarted.call("get_current_capture")["value"], nullptr);
    EXPECT_TRUE(task_dirs(home).empty());
    EXPECT_EQ(restarted.finish(), 0);
}

TEST(HeadlessCapture, EmptyClipboardFailsInTheFinalReport) {
    TempDir home;
    Headless app(home_args(home));
    // The call is accepted although there is nothing to copy. The failure belongs to capture 1 and
    // is told by its final report.
    Json started = app.call("capture_clipboard");
    ASSERT_TRUE(started["ok"].get<bool>());
    Json report = final_report(app, 1);
    EXPECT_EQ(report["phase"], "failed");
    EXPECT_EQ(report["error"], "Copy text, files, or a directory first");
    // A failed capture does not become the current one, yet its report can still be queried
    // afterwards.
    EXPECT_EQ(app.call("get_current_capture")["value"], nullptr);
    EXPECT_EQ(app.call("get_capture_progress")["value"], report);
    EXPECT_EQ(app.finish(), 0);
}

TEST(HeadlessCapture, TooLittleSpaceNamesBothFigures) {
    TempDir home;
    // The pretended free space is one byte below the required 2147483648, which pins the limit
    // exactly: 2147483647 must still be refused.
    Headless app({"--home", home.path().string(), "--free-bytes", "2147483647"});
    app.harness("set_clipboard", Json::parse(R"({"text":"x"})"));
    app.call("capture_clipboard");
    EXPECT_EQ(final_report(app, 1)["error"],
              "Corvane needs at least 2147483648 bytes of available storage; only 2147483647 bytes are available");
    EXPECT_TRUE(task_dirs(home).empty());
    EXPECT_EQ(app.finish(), 0);
}

TEST(HeadlessCapture, NativeEntriesStartCaptures) {
    TempDir home;
    Headless app(home_args(home));
    app.harness("set_clipboard", Json::parse(R"({"text":"from the tray","applicationId":"org.example.Term"})"));
    // This entry answers no id, so the capture can be followed only through its events. It is
    // capture 1 because the child is new.
    EXPECT_EQ(app.harness("native_capture")["value"], nullptr);
    auto captured = app.wait_event("corvane://captured");
    ASSERT_TRUE(captured.has_value());
    EXPECT_EQ((*captured)["payload"]["displayName"], "org.example.Term");
    EXPECT_EQ(final_report(app, 1)["phase"], "completed");

    // An empty selection is refused in the answer itself, not in a report, and takes no id: the
    // next request below is capture 2.
    Json refused = app.harness("service_request", Json::parse(R"({"text":""})"));
    EXPECT_EQ(refused["error"], "Select text, files, or a folder before using Corvane.");
    Json served = app.harness("service_request",
                              Json::parse(R"({"text":"selected words","applicationId":"org.example.Writer","windowTitle":"Doc"})"));
    ASSERT_TRUE(served["ok"].get<bool>()) << dump(served);
    captured = app.wait_event("corvane://captured");
    ASSERT_TRUE(captured.has_value());
    EXPECT_EQ((*captured)["payload"]["captureId"], 2);
    EXPECT_EQ((*captured)["payload"]["displayName"], "org.example.Writer · Doc");
    EXPECT_EQ((*captured)["payload"]["byteLength"], 14);
    EXPECT_EQ(final_report(app, 2)["phase"], "completed");
    auto dirs = task_dirs(home);
    // The task of the tray capture was replaced, so the one directory left must hold the words of
    // the service request.
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_EQ(read_file(dirs[0] / "workspace" / "selection.txt"), "selected words");

    Json calls = app.harness("window_calls")["value"];
    EXPECT_GE(calls.size(), 3u);
    EXPECT_EQ(app.finish(), 0);
}

TEST(HeadlessCapture, CommandArgumentsAndCancelOfAnotherId) {
    TempDir home;
    Headless app(home_args(home));
    // The id must be a JSON number; the text "1" is not converted.
    Json wrong = app.call("cancel_capture", Json::parse(R"({"captureId":"1"})"));
    EXPECT_EQ(wrong["error"],
              "invalid args `captureId` for command `cancel_capture`: invalid type: string \"1\", expected u64");
    // Cancelling an id that no capture has is not an error; it answers null.
    EXPECT_EQ(app.call("cancel_capture", Json::parse(R"({"captureId":99})"))["value"], nullptr);
    Json paths = app.call("capture_paths", Json::parse(R"({"paths":"x"})"));
    EXPECT_FALSE(paths["ok"].get<bool>());
    EXPECT_EQ(app.harness("get_clipboard")["value"], nullptr);
    EXPECT_EQ(app.finish(), 0);
}

}  // namespace

namespace {

TEST(HeadlessCapture, CopiedDirectoryBecomesATask) {
    TempDir home;
    TempDir source;
    test::write_file(source / "notes" / "a.txt", "alpha");
    test::write_file(source / "notes" / "sub" / "b.md", "beta beta");
    // Fixes the number of workers, which the log lines checked at the end repeat as workers=3.
    Headless app(home_args(home), {"CORVANE_CAPTURE_WORKERS=3"});
    Json started = app.call("capture_paths", Json{{"paths", Json::array({(source / "notes").string()})}});
    ASSERT_TRUE(started["ok"].get<bool>()) << dump(started);
    auto captured = app.wait_event("corvane://captured");
    ASSERT_TRUE(captured.has_value());
    // The chosen directory becomes the root of the task: it is selected as ".", and the files are
    // named relative to it, so "notes" shows up in the display name but not in filePaths. The
    // sizes 5 and 9 add up to 14.
    EXPECT_EQ(dump((*captured)["payload"]),
              R"({"captureId":1,"captureKind":"files","displayName":"notes · isolated Agent sandbox","byteLength":14,)"
              R"("selectedPaths":["."],"filePaths":["a.txt","sub/b.md"]})");
    EXPECT_EQ(final_report(app, 1)["phase"], "completed");
    auto dirs = task_dirs(home);
    ASSERT_EQ(dirs.size(), 1u);
    // Each file must match its source in both copies, including the one in a subdirectory.
    for (const char* f : {"a.txt", "sub/b.md"}) {
        EXPECT_EQ(read_file(dirs[0] / "workspace" / f), read_file(source / "notes" / f));
        EXPECT_EQ(read_file(dirs[0] / "baseline" / f), read_file(source / "notes" / f));
    }

    // One PNG file: the primary image; its folder names the task.
    test::write_file(source / "pics" / "p.png", std::string("\x89PNG\r\n\x1a\n", 8) + "data");
    // Files reach the capture through the clipboard here instead of as an argument. The 8
    // signature bytes and the 4 of "data" give the byteLength of 12.
    app.harness("set_clipboard", Json{{"paths", Json::array({(source / "pics" / "p.png").string()})}});
    EXPECT_EQ(app.call("capture_clipboard")["value"], 2);
    captured = app.wait_event("corvane://captured");
    ASSERT_TRUE(captured.has_value());
    EXPECT_EQ(dump((*captured)["payload"]),
              R"({"captureId":2,"captureKind":"files","displayName":"1 items · pics","byteLength":12,)"
              R"("selectedPaths":["p.png"],"filePaths":["p.png"],"primaryContentKind":"image","primaryPath":"p.png"})");
    EXPECT_EQ(final_report(app, 2)["phase"], "completed");
    EXPECT_EQ(app.finish(), 0);
    // Read after finish(), when both captures have been logged. The first pattern stops at
    // preflight_ms= because the time that follows differs from run to run.
    std::string err = app.stderr_text();
    EXPECT_NE(err.find("Capture 1: files=2, bytes=14, workers=3, preflight_ms="), std::string::npos) << err;
    EXPECT_NE(err.find("success=true\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Capture 2: files=1, bytes=12, workers=3,"), std::string::npos) << err;
}

}  // namespace

namespace {

// A selected path holding a NUL byte names no file (the system would see only the bytes before
// it, another path): the capture fails naming the path, its NUL shown as \0, and nothing is
// captured.
TEST(HeadlessCapture, PathsHoldingANulByteAreRefusedNotCut) {
    TempDir home;
    TempDir source;
    test::write_file(source / "notes" / "a.txt", "alpha");
    const std::string notes = (source / "notes").string();
    // Cut at the NUL, the first two become notes/a.txt and the last two become notes. Both exist,
    // so a cut path would be captured successfully and the test would notice. The explicit lengths
    // keep the NUL, at which a plain literal would end.
    const std::string cases[] = {
        notes + std::string("/a.txt\0x", 8),
        notes + std::string("/a.txt\0", 7),
        notes + std::string("\0/a.txt", 7),
        notes + std::string("\0", 1),
    };
    Headless app(home_args(home));
    // A failed capture uses up its id as well, so the four cases run as captures 1 to 4 of the
    // same child.
    uint64_t id = 0;
    for (const auto& path : cases) {
        SCOPED_TRACE(dump(Json(path)));
        // A good path first: the refusal is the NUL path's, not the selection's.
        Json started = app.call("capture_paths", Json{{"paths", Json::array({notes + "/a.txt", path})}});
        ASSERT_TRUE(started["ok"].get<bool>()) << dump(started);
        Json report = final_report(app, ++id);
        EXPECT_EQ(report["phase"], "failed");
        // The NUL shows as \0, so the text never reads as two paths.
        std::string shown = path;
        // Each case holds exactly one NUL, so a single replacement gives the whole expected text.
        shown.replace(shown.find('\0'), 1, "\\0");
        EXPECT_EQ(report["error"], shown + ": Invalid argument (os error 22)");
        // Nothing may remain of the good path either, although it came first in the selection.
        EXPECT_TRUE(task_dirs(home).empty());
    }
    EXPECT_EQ(app.call("get_current_capture")["value"], nullptr);
    EXPECT_EQ(app.finish(), 0);
}

}  // namespace
