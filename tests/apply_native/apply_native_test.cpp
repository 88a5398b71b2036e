// Applying an edited copied text back into a real application: the core's commands with the Linux
// native module, on the native tests' desktop (Xvfb, openbox, the accessibility bus) with their
// GTK source application.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/dispatcher.h"
#include "app/lifetime.h"
#include "corvane_native.h"
#include "platform/native_table.h"
#include "rig.h"
#include "storage/storage.h"
#include "support/recording_shell.h"
#include "support/test_support.h"
#include "workspace/scan.h"

using namespace corvane;
using namespace corvane::native_test;

namespace {

// The source application in its own window, active once started.
class Source {
public:
    // Returns only after the child has printed its ready line and its window is the active one,
    // each within 20 seconds. Both checks are EXPECTs, so a failed start is recorded and the
    // constructor still runs to its end.
    explicit Source(const std::string& text) {
        m_child = std::make_unique<Child>(
            std::vector<std::string>{binary_dir() + "/corvane-native-source", "--title", "Editor", "--text", text});
        auto ready = m_child->read_line(20s);
        EXPECT_TRUE(ready && ready->find("ready") != std::string::npos) << "source application did not start";
        EXPECT_TRUE(pump_until([&] { return active_window_pid() == pid(); }, 20s)) << "source window never active";
    }
    pid_t pid() const { return m_child->pid(); }
    // One JSON request per line, answered by one line, so each answer has to be read before the
    // next request goes out. With no answer in 20 seconds the failure is recorded and a null value
    // returned, on which text() then throws.
    nlohmann::json call(const nlohmann::json& request) {
        m_child->write_line(request.dump());
        auto line = m_child->read_line(20s);
        EXPECT_TRUE(line.has_value()) << "no answer to " << request.dump();
        return line ? nlohmann::json::parse(*line) : nlohmann::json();
    }
    std::string text() { return call({{"cmd", "get"}})["text"].get<std::string>(); }
    // Character offsets with `end` exclusive: in "Hello brave new world", 6 to 11 selects "brave".
    void select(int start, int end) { call({{"cmd", "select"}, {"start", start}, {"end", end}}); }
    void copy() {
        // Read before the request goes out; read afterwards, it could already be the new owner and
        // the wait below would see no change.
        unsigned long before = clipboard_owner();
        call({{"cmd", "copy"}});
        pump_until([&] { return clipboard_owner() != before; }, 5s);
    }

private:
    std::unique_ptr<Child> m_child;
};

// Runs a command's handler in this process, with a context built from the App. An unknown command
// comes back as an Error, so the caller's ASSERT prints its name.
Result<Json> run(App& app, const std::string& command, const Json& args = Json::object()) {
    const CommandSpec* spec = command_table().find(command);
    if (!spec) return Error("no command " + command);
    CommandContext context{app.shell(), app.credentials(), app.options().resource_dir, app.state_if_set(),
                           Args(command, args)};
    return spec->handler(context);
}

std::string clipboard_text() {
    char* raw = cv_capture_clipboard_json();
    if (!raw) return "<none>";
    auto value = nlohmann::json::parse(raw);
    cv_free_string(raw);
    return value["text"].is_string() ? value["text"].get<std::string>() : "<none>";
}

}  // namespace

TEST(ApplyNative, EditedTextReplacesTheSelectionAndTheUndoPutsTheOriginalOnTheClipboard) {
    test::TempDir home;
    ::setenv("CORVANE_HOME", home.path().c_str(), 1);
    // Fixes the free space at 4 GiB, so the result does not depend on the machine's disk.
    storage::set_free_bytes_override(4294967296);
    test::RecordingShell shell{{.window = false}};
    App app(shell);
    ASSERT_TRUE(setup_application(app));

    Source source("Hello brave new world");
    source.select(6, 11);
    source.copy();
    auto captured = run(app, "capture_clipboard");
    ASSERT_TRUE(captured) << captured.error_text();
    // The command's answer alone does not mean the capture is in place; the workspace is read only
    // after this event.
    ASSERT_TRUE(shell.wait_event("corvane://captured", std::chrono::seconds(20)).has_value());

    // The agent's edit of the working copy, scanned as after a run.
    model::AgentWorkspaceCapture capture = **app.state().agent_workspace.lock().release_value();
    ASSERT_TRUE(capture.apply_target.has_value());
    EXPECT_EQ(capture.apply_target->text, "brave");
    EXPECT_EQ(capture.apply_target->source.process_id, source.pid());
    test::write_file(capture.workspace / "selection.txt", "bold");
    auto changes = workspace::scan_changes(capture);
    ASSERT_TRUE(changes) << changes.error_text();
    // Stands in for an agent run. Both Applies below use this one set of changes; the second has
    // no new scan.
    ASSERT_TRUE(app.state().agent.replace_changes(*changes));

    auto applied = run(app, "apply_agent_changes");
    ASSERT_TRUE(applied) << applied.error_text();
    EXPECT_EQ((*applied)["status"], "Applied") << dump(*applied);
    EXPECT_EQ((*applied)["message"], "Applied to " + capture.apply_target->source.application_id);
    EXPECT_EQ((*applied)["undoAvailable"], true);
    EXPECT_EQ(source.text(), "Hello bold new world");

    auto undone = run(app, "undo_last", Json{{"id", (*applied)["undoGroupId"]}});
    ASSERT_TRUE(undone) << undone.error_text();
    EXPECT_EQ((*undone)["message"], "The original text is on the clipboard. Paste it to restore manually.");
    EXPECT_EQ(clipboard_text(), "brave");
    EXPECT_EQ(source.text(), "Hello bold new world") << "the undo leaves the source application alone";

    // The source cannot be verified any more (another selection): the result goes to the clipboard.
    source.select(0, 5);
    auto left = run(app, "apply_agent_changes");
    ASSERT_TRUE(left) << left.error_text();
    EXPECT_EQ((*left)["status"], "ClipboardOnly");
    // The undo left "brave" here, so "bold" shows that this Apply wrote the clipboard.
    EXPECT_EQ(clipboard_text(), "bold");
    EXPECT_EQ(source.text(), "Hello bold new world");
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The desktop has to be up before the native module starts on it.
    Rig::start();
    if (cv_native_start() != 1) {
        std::fprintf(stderr, "the native module could not start\n");
        return 1;
    }
    // Registered by address, so it is static. The entries are positional and must follow the
    // member order of cv_native_table.
    static const cv_native_table table{cv_capture_clipboard_json, cv_free_string, cv_write_clipboard,
                                       cv_apply_selection,        cv_replace_file, cv_install_services_provider};
    corvane_set_native_table(&table);
    int status = RUN_ALL_TESTS();
    // _exit flushes no stdio buffers, so without these two calls buffered test results could be
    // lost.
    std::fflush(stdout);
    std::fflush(stderr);
    // Leave before the desktop goes, as the native tests do.
    _exit(status);
}
