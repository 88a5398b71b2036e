// Harness operations for review tests: install a task made by the test, read the agent
// controller's changes and the image versions, and drive the fake shell's save dialog and opener.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "agent/agent_controller.h"
#include "harness.h"
#include "lib/fs.h"
#include "lib/poison_lock.h"
#include "text_file/text_file.h"

// POSIX leaves this declaration to the program; start_stand_in_agent passes it on so that the
// child gets the driver's own environment.
extern char** environ;

namespace corvane::headless {

namespace {

// A missing key gives an empty list. An element that is not a text makes get throw the JSON
// library's exception, which main.cpp turns into an "invalid harness line" answer.
std::vector<std::string> texts(const Json& line, const char* key) {
    std::vector<std::string> out;
    if (line.contains(key))
        for (const auto& v : line[key]) out.push_back(v.get<std::string>());
    return out;
}

// {"workspace", "root", "selectedPaths", "selectedDirectories", "files": [{"path", "baseline",
// "source"}], "text" (copied text: a text task)}. Hashes and sizes are read from the baselines.
Result<Json> set_task(HarnessContext& c) {
    const Json& line = c.line;
    model::AgentWorkspaceCapture capture;
    capture.workspace = line.at("workspace").get<std::string>();
    // Without "root" the workspace is its own root, as a file without "source" below has its
    // baseline as source.
    capture.root = line.value("root", capture.workspace.string());
    capture.selected_paths = texts(line, "selectedPaths");
    capture.selected_directories = texts(line, "selectedDirectories");
    if (line.contains("files")) {
        for (const auto& f : line["files"]) {
            model::AgentOriginalFile file;
            file.path = f.at("path").get<std::string>();
            file.baseline = f.at("baseline").get<std::string>();
            file.source = f.value("source", file.baseline.string());
            // A baseline that cannot be hashed ends the operation here, before the App's state is
            // touched, so the former task stays in place.
            file.hash = TRY(text_file::current_hash(file.baseline));
            struct stat st;
            // A failed stat is not an error: size and mode then keep the values the struct starts
            // with.
            if (::stat(file.baseline.c_str(), &st) == 0) {
                file.size = static_cast<uint64_t>(st.st_size);
                // Drops the file type and keeps the permission, set-id and sticky bits: 0100644
                // becomes 0644.
                file.mode = st.st_mode & 07777;
            }
            capture.files.push_back(file);
        }
    }
    // The presence of "text", even an empty one, is what makes a text task: apply_target is set,
    // and capture_kind below becomes "selection" instead of "files".
    if (line.contains("text")) capture.apply_target = model::AgentApplyTarget{line["text"].get<std::string>(), {}};

    model::CaptureResult result;
    result.capture_id = line.value("captureId", 1);
    result.capture_kind = capture.apply_target ? "selection" : "files";
    result.display_name = "test task";
    result.selected_paths = capture.selected_paths;
    for (const auto& f : capture.files) result.file_paths.push_back(f.path);

    AppState& state = c.app.state();
    {
        // The three locks are taken one after another, never two at once, so no lock order has to
        // be kept; another thread may briefly see the new workspace beside the old capture.
        auto guard = TRY(state.agent_workspace.lock());
        *guard = capture;
    }
    {
        auto guard = TRY(state.current_capture.lock());
        *guard = result;
    }
    {
        auto guard = TRY(state.image_versions.lock());
        // Versions recorded for the former task would otherwise still be listed by
        // "image_versions".
        guard->clear();
    }
    return Json(nullptr);
}

// A stand-in for the agent runtime: a real child that ends on its first input line (the
// shutdown line) and is otherwise idle.
Result<Json> start_stand_in_agent(HarnessContext& c) {
    auto pipe = fs::make_pipe();
    if (!pipe) return Error("could not start the stand-in agent");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipe->read.get(), STDIN_FILENO);
    ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The shell has nothing to do after `read`, so it exits as soon as one line has arrived on the
    // pipe.
    const char* argv[] = {"sh", "-c", "read line", nullptr};
    pid_t pid = -1;
    // posix_spawnp returns the error number itself, 0 on success. The actions and the parent's
    // read end are released before the result is checked, so both outcomes clean them up.
    const int spawned = ::posix_spawnp(&pid, "sh", &actions, nullptr, const_cast<char**>(argv), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    (void)pipe->read.close();
    if (spawned != 0) return Error("could not start the stand-in agent");
    auto diagnostics = std::make_shared<PoisonLock<std::string>>("Agent diagnostics lock failed");
    auto capture = std::make_shared<PoisonLock<model::AgentWorkspaceCapture>>("Agent capture lock failed");
    // release() takes the write end out of the pipe object, whose destructor would otherwise close
    // it on return while the AgentProcess still needs it.
    TRY(c.app.state().agent.attach_for_test(
        std::make_unique<agent::AgentProcess>(pid, pipe->write.release(), std::move(diagnostics), std::move(capture))));
    return Json(pid);
}

// A capture admitted by the real registry and held open until "release_capture".
capture_job::ControlPtr& held_capture() {
    // Keeps the capture alive between two harness lines and is null while none is held. Harness
    // operations run as jobs of the main thread's queue, so it needs no lock.
    static capture_job::ControlPtr control;
    return control;
}

}  // namespace

void register_review_harness(HarnessTable& table) {
    table["start_stand_in_agent"] = start_stand_in_agent;
    table["hold_capture"] = [](HarnessContext& c) -> Result<Json> {
        App& app = c.app;
        // The callback refers to the App and not to the context, which is a local of one queued
        // job and is gone by the time later progress is reported.
        held_capture() = TRY(app.state().capture_jobs.begin(
            [&app](const capture_job::CaptureProgress& p) { app.emit("corvane://capture-progress", capture_job::to_json(p)); }));
        return Json(held_capture()->id());
    };
    table["release_capture"] = [](HarnessContext& c) -> Result<Json> {
        // Moving the pointer out empties the static, so a second release without a new hold
        // answers the error below.
        auto control = std::move(held_capture());
        if (!control) return Error("no capture is held");
        // Read before finish() ends the job, so the answer tells whether a cancel arrived while
        // the capture was held.
        const bool cancelled = control->cancelled();
        c.app.state().capture_jobs.finish(control, control->check());
        return Json{{"cancelled", cancelled}};
    };
    table["set_task"] = set_task;
    table["agent_changes"] = [](HarnessContext& c) -> Result<Json> {
        return model::to_json(TRY(c.app.state().agent.changes()));
    };
    table["image_versions"] = [](HarnessContext& c) -> Result<Json> {
        auto guard = TRY(c.app.state().image_versions.lock());
        Json out = Json::object();
        for (const auto& [id, version] : *guard) out[id] = Json{{"path", version.path}, {"file", version.file.string()}};
        return out;
    };
    table["current_task"] = [](HarnessContext& c) -> Result<Json> {
        auto guard = TRY(c.app.state().agent_workspace.lock());
        // Null means that no task is set; a test can tell this from a task with any workspace
        // path.
        if (!guard->has_value()) return Json(nullptr);
        return Json{{"workspace", (*guard)->workspace.string()}};
    };
    // {"mode": "path" | "cancel" | "closed", "path": "..."}
    table["set_save_answer"] = [](HarnessContext& c) -> Result<Json> {
        std::lock_guard lock(c.shell.file_services_mutex());
        auto& services = c.shell.file_services();
        // at() throws on a missing mode before either field is written. A missing path empties
        // save_path, so none lingers from an earlier answer.
        services.save_mode = c.line.at("mode").get<std::string>();
        services.save_path = c.line.value("path", std::string());
        return Json(nullptr);
    };
    table["set_open_failure"] = [](HarnessContext& c) -> Result<Json> {
        std::lock_guard lock(c.shell.file_services_mutex());
        c.shell.file_services().open_fails = c.line.at("fails").get<bool>();
        return Json(nullptr);
    };
    table["file_service_calls"] = [](HarnessContext& c) -> Result<Json> {
        std::lock_guard lock(c.shell.file_services_mutex());
        // The answer is copied before the guard is released. The list is not cleared, so each
        // reading shows the calls from the start.
        return c.shell.file_services().calls;
    };
}

}  // namespace corvane::headless
