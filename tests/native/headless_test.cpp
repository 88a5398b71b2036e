// corvane-headless with the real native module on the test desktop.
#include <gtest/gtest.h>

#include "rig.h"
#include "support/test_support.h"

using namespace corvane::native_test;
using corvane::Json;
using corvane::test::Headless;
using corvane::test::TempDir;

namespace {

class HeadlessNative : public ::testing::Test {
protected:
    // Rig::start() exports DISPLAY, so it has to run before a test starts the driver, which
    // inherits the environment. Further calls return the rig already running.
    static void SetUpTestSuite() { Rig::start(); }
    TempDir home;
};

// Puts a selection on CLIPBOARD from xclip, which serves it until it ends.
std::unique_ptr<Child> xclip(const std::string& content, const std::string& target = "UTF8_STRING") {
    // The owner is sampled before the spawn; sampled afterwards, a quick xclip could already be
    // the owner and the wait would see no change.
    unsigned long before = clipboard_owner();
    auto child = std::make_unique<Child>(
        std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-t", target, "-i"}, content, false);
    EXPECT_TRUE(wait_owner_change(before));
    return child;
}

TEST_F(HeadlessNative, SnapshotReadsTextAndFileListsCopiedElsewhere) {
    Headless app({"--home", home.path().string(), "--native=x11"});
    {
        // The returned child must stay in scope while the snapshot is taken, because the selection
        // is served by that process and not stored in the X server.
        auto owner = xclip("copied in a terminal ✓");
        Json snapshot = app.harness("native_snapshot");
        ASSERT_TRUE(snapshot["ok"].get<bool>()) << snapshot.dump();
        EXPECT_EQ(snapshot["value"]["text"], "copied in a terminal ✓");
        EXPECT_EQ(snapshot["value"]["filePaths"], Json::array());
    }
    {
        auto owner = xclip("file:///home/user/a.txt\r\nfile:///home/user/b%20c.md\r\n", "text/uri-list");
        Json snapshot = app.harness("native_snapshot");
        ASSERT_TRUE(snapshot["ok"].get<bool>()) << snapshot.dump();
        // The %20 is decoded, so b%20c.md comes back as "b c.md", and the CRLF line ends are not
        // part of the paths.
        EXPECT_EQ(snapshot["value"]["filePaths"], Json({"/home/user/a.txt", "/home/user/b c.md"}));
        EXPECT_TRUE(snapshot["value"]["text"].is_null());
    }
    EXPECT_EQ(app.finish(), 0);
}

TEST_F(HeadlessNative, ClipboardCaptureUsesTheRealClipboard) {
    Headless app({"--home", home.path().string(), "--native=x11", "--free-bytes", "100000000000"});
    auto owner = xclip("text to work on");
    Json answer = app.call("capture_clipboard");
    ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
    auto captured = app.wait_event("corvane://captured");
    ASSERT_TRUE(captured.has_value());
    EXPECT_EQ((*captured)["payload"]["captureKind"], "selection") << captured->dump();
    // "text to work on" is 15 bytes of ASCII.
    EXPECT_EQ((*captured)["payload"]["byteLength"], 15) << captured->dump();
    EXPECT_EQ(app.finish(), 0);
}

TEST_F(HeadlessNative, CopiedTextHoldingANulIsRefusedAsBinary) {
    Headless app({"--home", home.path().string(), "--native=x11", "--free-bytes", "100000000000"});
    // The explicit length 12 is 6 for "before", 1 for the NUL and 5 for "after"; built from the
    // literal alone, the string would end at the NUL.
    auto owner = xclip(std::string("before\0after", 12));
    Json answer = app.call("capture_clipboard");
    // The command itself succeeds; the refusal arrives later as a progress event.
    ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
    std::optional<Json> progress;
    // An empty optional also ends the loop, so a failure that never comes is caught by the
    // assertion below.
    while ((progress = app.wait_event("corvane://capture-progress")) && progress->at("payload").at("phase") != "failed") {
    }
    ASSERT_TRUE(progress.has_value());
    EXPECT_EQ((*progress)["payload"]["error"], "Binary clipboard content is not supported");
    // The job has ended; a later round trip answered after it, and the driver's whole output once it
    // has exited, would hold a captured event it sent.
    Json current = app.call("get_current_capture");
    ASSERT_TRUE(current["ok"].get<bool>()) << current.dump();
    EXPECT_EQ(app.finish(), 0);
    for (const auto& event : app.events()) EXPECT_NE(event["event"], "corvane://captured") << event.dump();
}

TEST_F(HeadlessNative, UnknownNativeModuleIsRefused) {
    Headless app({"--home", home.path().string(), "--native=cocoa"});
    // The driver ends by itself with status 2, without having been sent a command.
    EXPECT_EQ(app.finish(), 2);
    EXPECT_NE(app.stderr_text().find("unknown native module cocoa"), std::string::npos);
}

}  // namespace
