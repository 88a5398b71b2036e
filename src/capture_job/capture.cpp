/*
 * Turns the clipboard or a list of paths into the task the application works on. The entry points
 * begin a job, which yields the control object, and hand it with the input to a background worker,
 * so they return an id before the capture is done. The worker builds a snapshot, pairing the
 * task's files on disk with the result shown to the user, and then swaps it into the shared state
 * under that state's locks. What the swap displaced is shut down and cleaned up afterwards, and
 * the job is finished with the outcome either way.
 */
#include "capture_job/capture.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture_files/capture_files.h"
#include "command/runtime.h"
#include "lib/fault.h"
#include "lib/fs.h"
#include "lib/utf8.h"
#include "platform/shell.h"
#include "state/app_state.h"
#include "storage/home_lock.h"
#include "storage/storage.h"
#include "text_file/text_file.h"
#include "workspace/paths.h"
#include "workspace/task_cleanup.h"

namespace stdfs = std::filesystem;

namespace corvane::capture_job {

namespace {

// What the desktop's selection callback captures into; set once during setup.
struct SelectionTarget {
    // A published target is not freed, so both referenced objects must stay alive for as long as
    // the callback can run.
    ShellServices& shell;
    AppState& state;
};
// Null until setup publishes a target; being atomic, the pointer shows a callback either nothing
// or a fully built target.
std::atomic<const SelectionTarget*> g_selection_target{nullptr};

// The sink keeps a reference to the shell, so the shell must outlive every job that holds the
// sink.
ProgressSink progress_sink(ShellServices& shell) {
    return [&shell](const CaptureProgress& progress) { shell.emit("corvane://capture-progress", to_json(progress)); };
}

// Creates (or truncates) a file with the default mode and writes the bytes to it.
Result<void> write_new_file(const stdfs::path& path, std::string_view bytes) {
    // A nonzero result is treated as the errno of a failed system call, so it takes the same error
    // path.
    if (int e = fault::check("capture.write_selection")) return fs::os_error(e);
    fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return fs::os_error(errno);
    TRY(fs::write_all(fd.get(), bytes));
    // Closing can report a write error that the writes did not, so its result decides success.
    return fd.close();
}

// An existing directory is an error here (EEXIST), so old contents are not taken over.
Result<void> make_dir(const stdfs::path& path) {
    if (int e = fault::check("capture.mkdir")) return fs::os_error(e);
    if (::mkdir(path.c_str(), 0777) != 0) return fs::os_error(errno);
    return {};
}

}  // namespace

// Joins id and title with a middle dot, written as its UTF-8 bytes: "editor" and "Notes" give
// "editor · Notes". Without an id the title is ignored.
std::string text_display_name(const std::string& application_id, const std::string& window_title) {
    if (application_id.empty()) return "Copied text";
    if (window_title.empty()) return application_id;
    return application_id + " \xC2\xB7 " + window_title;
}

Result<uint64_t> install_capture(ShellServices& shell, AppState& state) {
    ControlPtr control = TRY(state.capture_jobs.begin(progress_sink(shell)));
    auto native = platform::desktop::capture_clipboard();
    // A clipboard failure is passed on as input instead of being returned, because the job has
    // already begun and the worker is what finishes it.
    CaptureInput input = native.ok() ? CaptureInput(native.release_value())
                                     : CaptureInput(UnreadableInput{native.error_text()});
    return launch_capture(shell, state, std::move(control), std::move(input));
}

Result<uint64_t> capture_paths(ShellServices& shell, AppState& state, std::vector<std::string> paths) {
    ControlPtr control = TRY(state.capture_jobs.begin(progress_sink(shell)));
    return launch_capture(shell, state, std::move(control), PathsInput{std::move(paths)});
}

uint64_t launch_capture(ShellServices& shell, AppState& state, ControlPtr control, CaptureInput input) {
    if (shell.has_window()) {
        shell.show_window();
        shell.unminimize_window();
        shell.focus_window();
    }
    // Read before the control is moved into the closure below.
    uint64_t id = control->id();
    // Shell and state are captured by reference and must outlive the worker; control and input are
    // owned by the closure.
    spawn_blocking([&shell, &state, control = std::move(control), input = std::move(input)] {
        capture_worker(shell, state, control, input);
    });
    return id;
}

namespace {

Result<void> run_capture(ShellServices& shell, AppState& state, CaptureControl& control, const CaptureInput& input) {
    TRY(control.check());
    auto found_home = storage::app_home();
    if (!found_home) return storage::with_meaning(found_home.release_error(), "Nothing was captured.");
    const stdfs::path home = found_home.release_value();
    // Only the home is passed, so this check comes before the size of the input is known.
    storage::StorageReadiness space = TRY(storage::readiness(home));
    if (!space.sufficient)
        return Error("Corvane needs at least " + std::to_string(space.required_bytes) +
                     " bytes of available storage; only " + std::to_string(space.available_bytes) +
                     " bytes are available");
    Snapshot snapshot = TRY(std::visit(
        [&](const auto& in) -> Result<Snapshot> {
            using T = std::decay_t<decltype(in)>;
            if constexpr (std::is_same_v<T, UnreadableInput>)
                return Error(in.error);
            else if constexpr (std::is_same_v<T, PathsInput>)
                return capture_paths_snapshot(in.paths, control);
            else
                return capture_snapshot(in, control);
        },
        input));
    // Copied because the snapshot is moved into the installation, while the cleanup after a
    // failure still needs to know what was created.
    model::AgentWorkspaceCapture created = snapshot.first;
    auto installed = install_source(shell, state, std::move(snapshot), control);
    if (!installed) {
        control.phase("cleaning");
        workspace::cleanup(created);
        return installed;
    }
    return {};
}

}  // namespace

void capture_worker(ShellServices& shell, AppState& state, const ControlPtr& control, const CaptureInput& input) {
    Result<void> outcome = run_capture(shell, state, *control, input);
    state.capture_jobs.finish(control, outcome);
}

Result<Snapshot> capture_snapshot(const platform::NativeCapture& native, CaptureControl& control) {
    // File paths win over text when the clipboard offers both.
    if (!native.file_paths.empty()) return capture_paths_snapshot(native.file_paths, control);
    if (!native.text || native.text->empty()) return Error("Copy text, files, or a directory first");
    const std::string& text = *native.text;
    // Counts bytes, not characters; text of exactly the limit still passes.
    if (text.size() > k_text_limit) return Error("The copied text exceeds the 128 KiB limit");
    if (text.find('\0') != std::string::npos) return Error("Binary clipboard content is not supported");
    std::string display_name = text_display_name(native.application_id, native.window_title);
    // The last check for cancellation before this function creates anything on disk.
    TRY(control.check());

    stdfs::path root = TRY(workspace::create_task_root());
    stdfs::path work = root / "workspace";
    stdfs::path base = root / "baseline";
    // A failure here leaves the partly built task root to the next orphan sweep.
    TRY(make_dir(work));
    TRY(make_dir(base));
    // Both copies start with the same bytes, so the baseline holds the text as it was captured.
    for (const stdfs::path& target : {work / "selection.txt", base / "selection.txt"}) {
        if (auto written = write_new_file(target, text); !written) {
            (void)fs::remove_tree(root);
            return written.release_error();
        }
    }
    struct stat st;
    if (::stat((base / "selection.txt").c_str(), &st) != 0) return fs::os_error(errno);

    model::AgentOriginalFile original;
    original.path = "selection.txt";
    // Copied text has no file of its own, so the baseline copy stands in as the source.
    original.source = base / "selection.txt";
    original.baseline = base / "selection.txt";
    original.hash = text_file::sha256_hex(text);
    original.size = text.size();
    // The low 16 bits hold the file type and the permissions: a regular file with mode 0644 gives
    // octal 100644.
    original.mode = static_cast<uint32_t>(st.st_mode & 0xFFFF);
    original.read_only = false;

    model::AgentWorkspaceCapture capture;
    capture.root = work;
    capture.workspace = work;
    capture.selected_paths = {"selection.txt"};
    capture.files = {original};
    model::SourceContext source;
    source.application_id = native.application_id;
    source.window_title = native.window_title;
    source.window_handle = native.window_handle;
    source.clipboard_sequence = native.clipboard_sequence;
    source.process_id = native.process_id;
    // Keeps the captured text together with where it came from.
    capture.apply_target = model::AgentApplyTarget{text, source};

    model::CaptureResult result;
    result.capture_id = control.id();
    result.capture_kind = "selection";
    result.display_name = std::move(display_name);
    result.byte_length = text.size();
    result.selected_paths = {"selection.txt"};
    return Snapshot{std::move(capture), std::move(result)};
}

Result<Snapshot> capture_paths_snapshot(const std::vector<std::string>& paths, CaptureControl& control) {
    model::AgentWorkspaceCapture capture = TRY(capture_files::capture(paths, control));
    model::CaptureResult result;
    result.capture_id = control.id();
    result.capture_kind = "files";
    // Only a single file can be the primary image. A failed type lookup is not an error; the
    // capture then goes on without a primary path.
    if (capture.files.size() == 1) {
        auto mime = workspace::image_mime_type(capture, capture.files[0].baseline);
        if (mime.ok() && mime.value()) {
            result.primary_content_kind = "image";
            result.primary_path = capture.files[0].path;
        }
    }
    // Takes the last component of the root as the name; a root such as "/" has no normal
    // component, so the whole path is used.
    auto parts = fs::components(capture.root);
    std::string name = !parts.empty() && parts.back().kind == fs::Component::Kind::Normal
                           ? utf8::lossy(parts.back().name)
                           : utf8::lossy(capture.root.native());
    // Counts selected paths, not files: three selections under a root named docs give "3 items ·
    // docs", even if one is a directory with many files.
    if (capture.selected_paths.size() == 1 && capture.selected_paths[0] == ".")
        result.display_name = name + " \xC2\xB7 isolated Agent sandbox";
    else
        result.display_name = std::to_string(capture.selected_paths.size()) + " items \xC2\xB7 " + name;
    for (const auto& f : capture.files) {
        result.byte_length += f.size;
        result.file_paths.push_back(f.path);
    }
    result.selected_paths = capture.selected_paths;
    return Snapshot{std::move(capture), std::move(result)};
}

namespace {

// Carries the displaced task and process out of the locked step, so that the slow work on them
// runs after those locks are released.
struct Installed {
    std::optional<model::AgentWorkspaceCapture> previous;
    std::unique_ptr<agent::AgentProcess> process;
};

}  // namespace

Result<void> install_source(ShellServices& shell, AppState& state, Snapshot snapshot, CaptureControl& control) {
    TRY(control.check());
    control.phase("installing");
    auto lifecycle = TRY(state.agent_lifecycle.lock());
    // Checked again because waiting for the lifecycle lock may have taken long enough for a
    // cancellation to arrive.
    TRY(control.check());
    // A task is installed only by the home's owner.
    if (auto owner = storage::check_home_owner(); !owner)
        return storage::with_meaning(owner.release_error(), "Nothing was captured.");

    std::function<Result<std::shared_ptr<Installed>>()> step = [&]() -> Result<std::shared_ptr<Installed>> {
        auto undo = TRY(state.undo_state.lock());
        auto workspace_lock = TRY(state.agent_workspace.lock());
        auto current = TRY(state.current_capture.lock());
        auto versions = TRY(state.image_versions.lock());
        auto out = std::make_shared<Installed>();
        // Detaching can fail, so it comes after all four locks and before the first change; an
        // error up to here leaves the undo state, workspace, current capture and versions as they
        // were.
        out->process = TRY(state.agent.detach());
        state.bump_generation();
        *undo = std::nullopt;
        versions->clear();
        *current = snapshot.second;
        // The result was copied above, since the event below still needs it, but the workspace
        // capture is moved.
        out->previous = std::exchange(*workspace_lock, std::move(snapshot.first));
        return out;
    };
    // No error is returned after this succeeds; the caller deletes the new task's files on an
    // error, which must not happen once they are installed.
    std::shared_ptr<Installed> installed = TRY(state.capture_jobs.commit<std::shared_ptr<Installed>>(control, step));
    shell.emit("corvane://captured", model::to_json(snapshot.second));
    // Still under the lifecycle lock, but no longer under the four state locks.
    if (installed->process) installed->process->shutdown();
    // Released before the cleanup, so deleting the old task does not hold up others waiting for
    // the lifecycle.
    lifecycle.unlock();
    if (installed->previous) {
        control.phase("cleaning");
        workspace::cleanup(*installed->previous);
    }
    return {};
}

// Reports only a failure to start; later errors reach the job through the worker.
void capture_from_native_entry(ShellServices& shell, AppState& state) {
    auto started = install_capture(shell, state);
    if (started.ok()) return;
    if (shell.has_window()) {
        shell.show_window();
        shell.focus_window();
    }
    shell.emit("corvane://capture-error", Json(started.error_text()));
}

void handle_selection_service_capture() {
    const SelectionTarget* target = g_selection_target.load();
    if (!target) return;
    capture_from_native_entry(target->shell, target->state);
}

void install_services_provider(ShellServices& shell, AppState& state) {
    // The first setup of the process sets the target; a later one keeps it.
    const SelectionTarget* expected = nullptr;
    auto* target = new SelectionTarget{shell, state};
    // On a later setup the exchange fails and the unused new target is deleted.
    if (!g_selection_target.compare_exchange_strong(expected, target)) delete target;
    // Registered after the target is set, so the callback finds one from its first run.
    platform::desktop::install_services_provider(&handle_selection_service_capture);
}

// The copy is made while the lock is held, so the caller can use it without locking.
Result<std::optional<model::CaptureResult>> get_current_capture(AppState& state) {
    auto current = TRY(state.current_capture.lock());
    return *current;
}

}  // namespace corvane::capture_job
