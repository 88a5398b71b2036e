// The text capture road in process: a real App with its setup step in a temporary home, the
// worker on its own thread, the fake native module behind the native table.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

#include "app/app.h"
#include "app/lifetime.h"
#include "capture_job/capture.h"
#include "lib/fault.h"
#include "platform/fake_native.h"
#include "storage/storage.h"
#include "support/recording_shell.h"
#include "support/test_support.h"
#include "text_file/text_file.h"

namespace stdfs = std::filesystem;
using namespace corvane;
using namespace std::chrono_literals;

namespace {

// The recording shell with the capture's own wait.
class CaptureShell : public test::RecordingShell {
public:
    // Waits until a progress report of `id` with a final phase (or `phase`) arrived.
    Json wait_progress(uint64_t id, const std::string& phase = "") {
        Json found;
        // The predicate goes through the whole list of events, so a report that came before the
        // call is found too. found is filled only on a match; otherwise the caller gets the empty
        // value and its comparison fails.
        wait_until([&](const std::vector<Event>& events) {
            for (const auto& [name, payload] : events) {
                // Events of earlier captures stay in the list, so without the id an old
                // "completed" could be taken for the new one.
                if (name != "corvane://capture-progress" || payload["captureId"] != id) continue;
                std::string p = payload["phase"];
                if (phase.empty() ? (p == "completed" || p == "failed" || p == "cancelled") : p == phase) {
                    found = payload;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
};

// Sets up a fresh App in a temporary home for each test. Captures run on the app's worker, so
// tests wait for progress reports before they look at files or state.
class CaptureRoad : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("CORVANE_HOME", m_home.path().c_str(), 1);
        storage::set_free_bytes_override(-1);
        platform::fake::install();
        // The App gets a reference to the shell. The members are declared as home, shell, app and
        // are destroyed in reverse, so the App goes first while the shell and the home still
        // exist.
        m_app = std::make_unique<App>(m_shell);
        auto setup = setup_application(*m_app);
        ASSERT_TRUE(setup.ok()) << setup.error_text();
    }
    void TearDown() override {
        storage::set_free_bytes_override(-1);
        fault::clear_faults();
    }
    AppState& state() { return m_app->state(); }
    // Puts the text on the fake clipboard and starts a capture, returning its id without waiting
    // for the end. 0 stands for a refused start, as real ids begin at 1.
    uint64_t capture_text(const std::string& text, platform::fake::Frontmost front = {}) {
        platform::fake::set_clipboard_text(text, front);
        auto id = capture_job::install_capture(m_app->shell(), m_app->state());
        EXPECT_TRUE(id.ok()) << (id.ok() ? "" : id.error_text());
        return id.ok() ? *id : 0;
    }
    // A missing workspaces directory gives an empty list, because the iterator takes an error
    // code.
    std::vector<stdfs::path> task_dirs() {
        std::vector<stdfs::path> out;
        std::error_code ec;
        for (const auto& e : stdfs::directory_iterator(m_home / "workspaces", ec)) out.push_back(e.path());
        return out;
    }

    test::TempDir m_home;
    CaptureShell m_shell;
    std::unique_ptr<App> m_app;
};

TEST_F(CaptureRoad, CopiedTextBecomesATask) {
    uint64_t id = capture_text("Hello, world", {4242, "org.example.Editor", "Notes"});
    EXPECT_EQ(id, 1u);
    Json last = m_shell.wait_progress(id);
    ASSERT_EQ(last["phase"], "completed") << dump(last);

    auto workspace = state().agent_workspace.lock();
    ASSERT_TRUE(workspace.ok());
    ASSERT_TRUE(workspace.value()->has_value());
    const model::AgentWorkspaceCapture& capture = **workspace.value();
    stdfs::path root = capture.workspace.parent_path();
    EXPECT_EQ(root.parent_path(), m_home / "workspaces");
    // For copied text the root is the workspace itself, whereas a file capture has the user's
    // directory as its root.
    EXPECT_EQ(capture.root, capture.workspace);
    EXPECT_EQ(test::read_file(root / "workspace" / "selection.txt"), "Hello, world");
    EXPECT_EQ(test::read_file(root / "baseline" / "selection.txt"), "Hello, world");
    ASSERT_EQ(capture.files.size(), 1u);
    const auto& original = capture.files[0];
    EXPECT_EQ(original.path, "selection.txt");
    EXPECT_EQ(original.baseline, root / "baseline" / "selection.txt");
    // Clipboard text has no file of its own to point back to, so the baseline copy serves as the
    // source.
    EXPECT_EQ(original.source, original.baseline);
    EXPECT_EQ(original.hash, text_file::sha256_hex("Hello, world"));
    EXPECT_EQ(original.size, 12u);
    struct stat st;
    ASSERT_EQ(::stat(original.baseline.c_str(), &st), 0);
    // The mask keeps the low 16 bits, so the file type stays in the stored mode along with the
    // permissions.
    EXPECT_EQ(original.mode, st.st_mode & 0xFFFF);
    EXPECT_FALSE(original.read_only);
    ASSERT_TRUE(capture.apply_target.has_value());
    EXPECT_EQ(capture.apply_target->text, "Hello, world");
    EXPECT_EQ(capture.apply_target->source.process_id, 4242);
    EXPECT_EQ(capture.apply_target->source.application_id, "org.example.Editor");
    EXPECT_EQ(capture.apply_target->source.window_title, "Notes");
    // Ties the target to the state of the clipboard at the time of the capture.
    EXPECT_EQ(capture.apply_target->source.clipboard_sequence, platform::fake::change_count());
    // The lock is given back before the same thread asks for the current capture below.
    workspace.value().unlock();

    auto current = capture_job::get_current_capture(state());
    ASSERT_TRUE(current.ok() && current->has_value());
    EXPECT_EQ(dump(model::to_json(**current)),
              R"({"captureId":1,"captureKind":"selection","displayName":"org.example.Editor · Notes","byteLength":12,)"
              R"("selectedPaths":["selection.txt"]})");
    EXPECT_EQ(state().generation(), 1u);

    // Phases and other event names go into one list, so that the place of the captured event among
    // the phases can be checked as well.
    std::vector<std::string> phases;
    for (const auto& [name, payload] : m_shell.events())
        if (name == "corvane://capture-progress") phases.push_back(payload["phase"]);
        else phases.push_back(name);
    // There is no "cleaning" here, since no earlier task had to be removed.
    EXPECT_EQ(phases, (std::vector<std::string>{"preparing", "installing", "corvane://captured", "completed"}));
    EXPECT_EQ(m_shell.calls(), (std::vector<std::string>{"show", "unminimize", "focus"}));
}

TEST_F(CaptureRoad, SecondCaptureReplacesAndDeletesTheFirst) {
    uint64_t first = capture_text("one");
    ASSERT_EQ(m_shell.wait_progress(first)["phase"], "completed");
    auto dirs = task_dirs();
    ASSERT_EQ(dirs.size(), 1u);
    *state().undo_state.lock().value() = model::AppliedOperation{"group", {}, {}};
    // Puts something into the image versions, as the line before does for the undo state, so that
    // the checks below show the second capture clearing both.
    state().image_versions.lock().value()->emplace("x", workspace::StoredImageVersion{"x", {}});

    uint64_t second = capture_text("two");
    EXPECT_EQ(second, 2u);
    ASSERT_EQ(m_shell.wait_progress(second)["phase"], "completed");
    EXPECT_FALSE(stdfs::exists(dirs[0]));
    auto now = task_dirs();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(test::read_file(now[0] / "baseline" / "selection.txt"), "two");
    EXPECT_FALSE(state().undo_state.lock().value()->has_value());
    EXPECT_TRUE(state().image_versions.lock().value()->empty());
    EXPECT_EQ(state().generation(), 2u);

    // Only events of the second capture are taken, as the first one left its own in the same list.
    std::vector<std::string> phases;
    for (const auto& [name, payload] : m_shell.events())
        if (name == "corvane://capture-progress" && payload["captureId"] == second) phases.push_back(payload["phase"]);
        else if (name == "corvane://captured" && payload["captureId"] == second) phases.push_back(name);
    // "cleaning" comes after the captured event: the old task is removed only once the new one has
    // been installed and announced.
    EXPECT_EQ(phases,
              (std::vector<std::string>{"preparing", "installing", "corvane://captured", "cleaning", "completed"}));
}

TEST_F(CaptureRoad, RefusedTextLeavesThePreviousTask) {
    uint64_t first = capture_text("keep me");
    ASSERT_EQ(m_shell.wait_progress(first)["phase"], "completed");
    struct Case {
        std::string text;
        const char* error;
    };
    // The limit is 128 KiB, or 131,072 bytes, so the second text has 131,073. The third is given
    // its length of 3 because it holds a zero byte, at which a plain literal would end.
    const Case cases[] = {
        {"", "Copy text, files, or a directory first"},
        {std::string(capture_job::k_text_limit + 1, 'x'), "The copied text exceeds the 128 KiB limit"},
        {std::string("a\0b", 3), "Binary clipboard content is not supported"},
    };
    for (const auto& c : cases) {
        // The start itself succeeds even for refused text. The text is judged later, so the
        // refusal arrives as a "failed" report.
        uint64_t id = capture_text(c.text);
        Json last = m_shell.wait_progress(id);
        EXPECT_EQ(last["phase"], "failed");
        EXPECT_EQ(last["error"], c.error);
    }
    auto current = capture_job::get_current_capture(state());
    // The earlier capture is still the current one, as a failed capture must not touch the
    // installed task.
    EXPECT_EQ((*current)->capture_id, first);
    auto dirs = task_dirs();
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_EQ(test::read_file(dirs[0] / "workspace" / "selection.txt"), "keep me");

    // Text of exactly the limit is still accepted.
    uint64_t at_limit = capture_text(std::string(capture_job::k_text_limit, 'y'));
    EXPECT_EQ(m_shell.wait_progress(at_limit)["phase"], "completed");
}

TEST_F(CaptureRoad, DisplayNames) {
    // Without an application the title is ignored as well, and the general name is used.
    EXPECT_EQ(capture_job::text_display_name("", "Title"), "Copied text");
    EXPECT_EQ(capture_job::text_display_name("app", ""), "app");
    // The bytes C2 B7 are the middle dot in UTF-8, the same separator as in the display name of
    // the first test.
    EXPECT_EQ(capture_job::text_display_name("app", "Title"), "app \xC2\xB7 Title");
}

TEST_F(CaptureRoad, FailuresBeforeAndWhileWriting) {
    // Too little free space.
    storage::set_free_bytes_override(1000);
    uint64_t id = capture_text("x");
    Json last = m_shell.wait_progress(id);
    EXPECT_EQ(last["error"],
              "Corvane needs at least 2147483648 bytes of available storage; only 1000 bytes are available");
    storage::set_free_bytes_override(-1);

    // A failed write removes the whole new task root.
    fault::set_fault("capture.write_selection", 28);
    // 28 is ENOSPC. The fault strikes when selection.txt is written, so the empty directory list
    // below shows that a half-made task is cleared away.
    id = capture_text("x");
    last = m_shell.wait_progress(id);
    EXPECT_EQ(last["error"], "No space left on device (os error 28)");
    EXPECT_TRUE(task_dirs().empty());
    fault::clear_faults();

    // An unreadable clipboard is a failed capture, not a refusal.
    platform::fake::set_capture_json_override(std::nullopt, true);
    auto started = capture_job::install_capture(m_app->shell(), m_app->state());
    // The clipboard is read after the start has been accepted, so the caller gets an id here and
    // learns of the trouble through the report.
    ASSERT_TRUE(started.ok());
    last = m_shell.wait_progress(*started);
    EXPECT_EQ(last["error"], "The clipboard could not be read");
    platform::fake::set_capture_json_override(std::nullopt, false);

    // Copied files with one missing path: a failed file capture creates nothing.
    platform::fake::set_clipboard_paths({(m_home / "missing").string()}, {});
    started = capture_job::install_capture(m_app->shell(), m_app->state());
    ASSERT_TRUE(started.ok());
    last = m_shell.wait_progress(*started);
    EXPECT_EQ(last["phase"], "failed");
    EXPECT_EQ(last["error"], (m_home / "missing").string() + " does not exist");
    EXPECT_TRUE(task_dirs().empty());
    // All the captures of this test failed, so none was ever installed.
    EXPECT_FALSE(capture_job::get_current_capture(state())->has_value());
}

TEST_F(CaptureRoad, CancelBeforeInstallingRemovesTheNewTask) {
    uint64_t first = capture_text("first");
    ASSERT_EQ(m_shell.wait_progress(first)["phase"], "completed");
    auto before = task_dirs();

    uint64_t id = 0;
    {
        // Holding the lifecycle lock keeps the worker waiting at installation.
        auto lifecycle = state().agent_lifecycle.lock();
        ASSERT_TRUE(lifecycle.ok());
        id = capture_text("second");
        // Reaching "installing" means that the new files are already written, which is why two
        // task directories exist at this point.
        ASSERT_EQ(m_shell.wait_progress(id, "installing")["phase"], "installing");
        EXPECT_EQ(task_dirs().size(), 2u);

        auto busy = capture_job::install_capture(m_app->shell(), m_app->state());
        ASSERT_FALSE(busy.ok());
        EXPECT_EQ(busy.error_text(), "CAPTURE_BUSY");
        // The cancel has to come before the lock is released at the end of this block. The other
        // way round, the worker could install the task first, and the cancel would be too late.
        ASSERT_TRUE(state().capture_jobs.cancel(id).ok());
    }
    Json last = m_shell.wait_progress(id);
    EXPECT_EQ(last["phase"], "cancelled");
    EXPECT_EQ(last["error"], "CAPTURE_CANCELLED");
    // Only the first task is left, so the comparison does not depend on the order in which
    // directories are listed.
    EXPECT_EQ(task_dirs(), before);
    EXPECT_EQ((*capture_job::get_current_capture(state()))->capture_id, first);
    // The generation counts installed captures, and the cancelled one was never installed.
    EXPECT_EQ(state().generation(), 1u);
    auto kept = state().capture_jobs.snapshot();
    EXPECT_EQ((*kept)->phase, "cancelled");
}

TEST_F(CaptureRoad, BrokenTaskLockFailsInstallationAndCleansUp) {
    // One broken lock among those needed for installing must stop the whole installation, with the
    // written files removed and the generation still at 0.
    state().image_versions.mark_broken_for_test();
    uint64_t id = capture_text("text");
    Json last = m_shell.wait_progress(id);
    EXPECT_EQ(last["error"], "Image version lock failed");
    EXPECT_TRUE(task_dirs().empty());
    EXPECT_EQ(state().generation(), 0u);
}

TEST_F(CaptureRoad, NativeEntryRefusalShowsWindowAndSendsCaptureError) {
    // Held so that the first capture cannot finish, which makes sure that the native entry below
    // meets a busy registry.
    auto lifecycle = state().agent_lifecycle.lock();
    ASSERT_TRUE(lifecycle.ok());
    uint64_t id = capture_text("running");
    ASSERT_EQ(m_shell.wait_progress(id, "installing")["phase"], "installing");
    capture_job::capture_from_native_entry(m_app->shell(), m_app->state());
    // Without this the worker would go on waiting for the lock, and the "completed" report
    // expected next could not come.
    lifecycle.value().unlock();
    ASSERT_EQ(m_shell.wait_progress(id)["phase"], "completed");

    std::vector<Json> errors;
    for (const auto& [name, payload] : m_shell.events())
        if (name == "corvane://capture-error") errors.push_back(payload);
    // The refused start has no id to report progress under, so it sends one separate event
    // carrying just the error text.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "CAPTURE_BUSY");
    auto calls = m_shell.calls();
    EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()), (std::vector<std::string>{"show", "focus"}));
}

}  // namespace
