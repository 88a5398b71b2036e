/*
 * Checks the layer between the program and the native module: the strict reader of clipboard
 * snapshots, and the desktop functions that call through a replaceable native table. A fake module
 * stands behind that table; a test sets its clipboard, frontmost application or answers, calls a
 * desktop function, and compares the result with the fake's state. The fake is reached through
 * free functions, so its state is shared by the whole process and has to be installed anew between
 * tests. The last test takes the table away, then puts the fake back.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/fake_native.h"
#include "platform/native_bridge.h"
#include "support/test_support.h"

using namespace corvane;
using namespace corvane::platform;

namespace {

TEST(NativeCaptureJson, StrictReading) {
    // The members without their braces, so that a case can put one more member in front and close
    // the object itself.
    const std::string base = R"("filePaths":[],"processId":42,"applicationId":"org.example.Editor","windowTitle":"Draft","clipboardSequence":7)";
    struct Case {
        const char* name;
        std::string json;
        bool ok;
    };
    // The number cases sit just outside the limits: -2147483649 is one below the smallest signed
    // 32-bit value, and 9223372036854775808 is one above the largest signed 64-bit value. 1.0 is
    // refused for being written as a float, though its value is whole. In "member twice" the added
    // processId comes before the one in base. Unknown members and white space after the object are
    // accepted.
    const Case cases[] = {
        {"minimal", "{" + base + "}", true},
        {"text null and extra member", R"({"text":null,"source":"x",)" + base + "}", true},
        {"trailing white space", "{" + base + "} \n", true},
        {"window handle", R"({"windowHandle":-5,)" + base + "}", true},
        {"trailing text", "{" + base + "} x", false},
        {"member twice", R"({"processId":1,)" + base + "}", false},
        {"window handle null", R"({"windowHandle":null,)" + base + "}", false},
        {"process id beyond 32 bits",
         R"({"filePaths":[],"processId":4294967296,"applicationId":"","windowTitle":"","clipboardSequence":0})", false},
        {"process id below 32 bits",
         R"({"filePaths":[],"processId":-2147483649,"applicationId":"","windowTitle":"","clipboardSequence":0})", false},
        {"process id as float",
         R"({"filePaths":[],"processId":1.0,"applicationId":"","windowTitle":"","clipboardSequence":0})", false},
        {"sequence beyond 64 bits signed",
         R"({"filePaths":[],"processId":1,"applicationId":"","windowTitle":"","clipboardSequence":9223372036854775808})",
         false},
        {"missing title", R"({"filePaths":[],"processId":1,"applicationId":"","clipboardSequence":0})", false},
        {"path not a text", R"({"filePaths":[1],"processId":1,"applicationId":"","windowTitle":"","clipboardSequence":0})",
         false},
        {"text a number", R"({"text":3,)" + base + "}", false},
        {"array", "[]", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        auto got = parse_native_capture(c.json);
        EXPECT_EQ(got.ok(), c.ok) << c.name;
        if (!got.ok()) {
            // One fixed text for each refusal; it does not tell which member was wrong.
            EXPECT_EQ(got.error_text(), "Invalid native clipboard snapshot") << c.name;
        }
    }
    auto full = parse_native_capture(
        R"({"text":"hi","filePaths":["/a","/b"],"windowHandle":9,"processId":42,"applicationId":"org.example.Editor",)"
        R"("windowTitle":"Draft","clipboardSequence":7})");
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->text, "hi");
    EXPECT_EQ(full->file_paths, (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(full->process_id, 42);
    EXPECT_EQ(full->window_handle, 9);
    EXPECT_EQ(full->application_id, "org.example.Editor");
    EXPECT_EQ(full->window_title, "Draft");
    EXPECT_EQ(full->clipboard_sequence, 7);
    // A missing window handle reads as 0, whereas an explicit null is refused by the case above.
    // For text, null is accepted.
    EXPECT_EQ(parse_native_capture("{" + base + "}")->window_handle, 0);
}

class FakeModule : public ::testing::Test {
protected:
    // Installed before and after each test, because what a test sets in the fake lives outside the
    // fixture and would otherwise reach the next one.
    void SetUp() override { fake::install(); }
    void TearDown() override { fake::install(); }
};

TEST_F(FakeModule, CaptureClipboardThroughTheTable) {
    fake::set_clipboard_text("copied", {12, "org.example.App", "Window"});
    auto got = desktop::capture_clipboard();
    ASSERT_TRUE(got.ok()) << got.error_text();
    EXPECT_EQ(got->text, "copied");
    EXPECT_EQ(got->process_id, 12);
    // The snapshot carries the clipboard's change count at the time of the capture.
    EXPECT_EQ(got->clipboard_sequence, fake::change_count());

    // No snapshot at all, as opposed to one that cannot be parsed, has an error text of its own.
    fake::set_capture_json_override(std::nullopt, true);
    EXPECT_EQ(desktop::capture_clipboard().error_text(), "The clipboard could not be read");

    // Bytes that are not UTF-8 read as U+FFFD and the capture proceeds.
    fake::set_capture_json_override(
        std::string(R"({"text":"a)") + "\xFF" + R"(b","filePaths":[],"processId":0,"applicationId":"","windowTitle":"","clipboardSequence":1})");
    auto lossy = desktop::capture_clipboard();
    ASSERT_TRUE(lossy.ok()) << lossy.error_text();
    // The literal is split because b is a hex digit and would be read as part of the \xBD escape.
    EXPECT_EQ(lossy->text, "a\xEF\xBF\xBD" "b");
}

// A pending hand-over answers the next capture only while the clipboard is what it put there.
TEST_F(FakeModule, PendingRequestAnswersOnlyWhileTheClipboardIsUnchanged) {
    // No capture runs on a request here: only the payload rule is under test.
    desktop::install_services_provider(nullptr);
    // Different process ids show whose application was recorded: 7 for the one that made the
    // request, 9 for the one that came to the front later.
    const fake::Frontmost writer{7, "org.example.Writer", "Doc"};
    const fake::Frontmost terminal{9, "org.example.Term", "Shell"};
    struct Case {
        const char* name;
        // Returns nothing because ASSERT_TRUE, used in two of the cases, can stand only in a void
        // function.
        std::function<void()> between;  // after the request, before the capture
        const char* text;
        int32_t process_id;
    };
    // In the third case the writer is still in front, so the process id stays 7 and only the text
    // shows that the clipboard was read instead of the request. In the last case the newer request
    // wins over the pending one.
    const Case cases[] = {
        {"nothing in between", [] {}, "selected", 7},
        {"copied elsewhere", [&] { fake::set_clipboard_text("copied later", terminal); }, "copied later", 9},
        {"written by the app", [] { ASSERT_TRUE(desktop::write_clipboard("our result").ok()); }, "our result", 7},
        {"a second request", [&] { ASSERT_TRUE(fake::service_request("second", {}, terminal).ok()); }, "second", 9},
    };
    for (const auto& c : cases) {
        // Each case starts from a newly installed fake, so no request or change count carries over
        // from the case before.
        fake::install();
        ASSERT_TRUE(fake::service_request("selected", {}, writer).ok());
        c.between();
        auto got = desktop::capture_clipboard();
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.error_text();
        EXPECT_EQ(got->text, c.text) << c.name;
        EXPECT_EQ(got->process_id, c.process_id) << c.name;
        // Holds on both roads, whether the answer came from the pending request or from the
        // clipboard.
        EXPECT_EQ(got->clipboard_sequence, fake::change_count()) << c.name;
    }
    // Taken once: a later clipboard change is read from the clipboard, not from the request.
    fake::install();
    ASSERT_TRUE(fake::service_request("selected", {}, writer).ok());
    ASSERT_TRUE(desktop::capture_clipboard().ok());
    // The first capture used up the request, so this one must report the new copy.
    fake::set_clipboard_text("next copy", terminal);
    EXPECT_EQ(desktop::capture_clipboard()->text, "next copy");
}

TEST_F(FakeModule, WriteClipboardRefusesNulAndLeavesTheClipboard) {
    ASSERT_TRUE(desktop::write_clipboard("result").ok());
    EXPECT_EQ(fake::written_clipboard(), "result");
    // The unchanged count proves that the refusal comes before the clipboard is touched: it is
    // neither emptied nor written with the part before the NUL.
    int64_t before = fake::change_count();
    auto refused = desktop::write_clipboard(std::string("a\0b", 3));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error_text(), "Text contains an unsupported null byte");
    EXPECT_EQ(fake::change_count(), before);
    EXPECT_EQ(fake::written_clipboard(), "result");
}

TEST_F(FakeModule, ApplySelectionOutcomesAndTexts) {
    // Of these answers 1 alone counts as applied. A number without a meaning of its own, such as
    // 7, is treated like 0, so an unknown answer is not taken for success.
    const std::pair<int32_t, SelectionApplyOutcome> answers[] = {
        {1, SelectionApplyOutcome::Applied},
        {0, SelectionApplyOutcome::NotVerified},
        {7, SelectionApplyOutcome::NotVerified},
        {-1, SelectionApplyOutcome::AccessibilityOff},
    };
    for (auto [answer, outcome] : answers) {
        fake::set_selection_outcome(answer);
        auto got = desktop::apply_selection(1, 0, "old", "new", "Title", 3);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, outcome) << answer;
    }
    // Built with a length so that the NUL stays inside the string. Each of the three texts is
    // checked, and the error names the one at fault.
    const std::string nul("x\0y", 3);
    EXPECT_EQ(desktop::apply_selection(1, 0, nul, "new", "", 0).error_text(), "Invalid source text");
    EXPECT_EQ(desktop::apply_selection(1, 0, "old", nul, "", 0).error_text(), "Invalid replacement text");
    EXPECT_EQ(desktop::apply_selection(1, 0, "old", "new", nul, 0).error_text(), "Invalid window title");
}

TEST_F(FakeModule, ReplaceFileAndSnapshotPaths) {
    test::TempDir dir;
    test::write_file(dir / "orig", "old");
    test::write_file(dir / "repl", "new");
    // The replacement is moved, not copied: the original takes its content and the replacement's
    // own path is gone.
    ASSERT_TRUE(desktop::replace_file(dir / "orig", dir / "repl").ok());
    EXPECT_EQ(test::read_file(dir / "orig"), "new");
    EXPECT_FALSE(std::filesystem::exists(dir / "repl"));
    EXPECT_EQ(desktop::replace_file(dir / "orig", dir / "missing").error_text(),
              "The system could not atomically replace the file");
    // A path with a NUL is refused with a text that tells which of the two arguments it was.
    const std::filesystem::path nul(std::string("a\0b", 3));
    EXPECT_EQ(desktop::replace_file(nul, dir / "orig").error_text(), "Invalid original file path");
    EXPECT_EQ(desktop::replace_file(dir / "orig", nul).error_text(), "Invalid replacement file path");
    EXPECT_EQ(desktop::try_cheap_snapshot(nul, dir / "x").error_text(), "Invalid snapshot source path");
    EXPECT_EQ(desktop::try_cheap_snapshot(dir / "orig", nul).error_text(), "Invalid snapshot destination path");
    // An existing destination is never cloned onto.
    test::write_file(dir / "dst", "keep");
    // An existing destination is an ordinary answer of false, not an error, so the caller can tell
    // "no snapshot made" from a bad path.
    auto onto_existing = desktop::try_cheap_snapshot(dir / "orig", dir / "dst");
    ASSERT_TRUE(onto_existing.ok());
    EXPECT_FALSE(*onto_existing);
    EXPECT_EQ(test::read_file(dir / "dst"), "keep");
}

// Not a FakeModule test, so it has to install the fake again itself after removing the table.
TEST(NoNativeModule, AnswersFailureTexts) {
    corvane_set_native_table(nullptr);
    EXPECT_EQ(desktop::capture_clipboard().error_text(), "The clipboard could not be read");
    EXPECT_EQ(desktop::write_clipboard("x").error_text(), "The clipboard could not be updated");
    // Without a module this answers a value instead of an error: the replacement counts as not
    // verified.
    EXPECT_EQ(*desktop::apply_selection(1, 0, "a", "b", "", 0), SelectionApplyOutcome::NotVerified);
    fake::install();
}

}  // namespace
