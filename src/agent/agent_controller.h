#pragma once
// The agent runtime child process and its controller. One AgentController lives in AppState; it
// holds at most one running child, the current run id, the model-settings identity the child was
// started with and the last list of scanned changes. Locks are taken in the order run_id,
// process, model_identity, change_list. Safe from any thread.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "ai/resolve.h"
#include "lib/json.h"
#include "lib/poison_lock.h"
#include "lib/result.h"
#include "lib/secret.h"
#include "model/records.h"

namespace corvane::agent {

// Any thread. Sends a named event with its payload to the page.
using EventSink = std::function<void(const std::string& event, const Json& payload)>;

using Diagnostics = std::shared_ptr<PoisonLock<std::string>>;
using TaskCapture = std::shared_ptr<PoisonLock<model::AgentWorkspaceCapture>>;
using RunIdHolder = std::shared_ptr<PoisonLock<std::optional<std::string>>>;
using ChangeList = std::shared_ptr<PoisonLock<std::vector<model::AgentWorkspaceChange>>>;
// The child's pidfd, shared with its event reader. A signal sent through it reaches the child or
// nobody: once the child is reaped its pid may name another process, the pidfd never does.
struct Child;
// The write end of the child's standard input.
struct ChildInput;
using ChildHandle = std::shared_ptr<const Child>;

// Kills the child through its pidfd and waits until it has exited, without reaping it (its
// AgentProcess does that). Does nothing without a pidfd or once the child is gone.
void end_child(const ChildHandle& child);

inline constexpr size_t k_diagnostics_bytes = 65536;

// One running agent runtime child.
class AgentProcess {
public:
    // Owns `stdin_fd` from here on.
    AgentProcess(pid_t pid, int stdin_fd, Diagnostics diagnostics, TaskCapture task_capture);
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // Writes one whole line; a write that makes no progress for 10 seconds fails and kills the
    // child, so a half-written line is never followed by another. The line is wiped afterwards.
    Result<void> write_line(std::string& line);
    // Whether the child has exited (reaps it once). Fails with the system's text.
    Result<bool> has_exited();
    // Asks the child to exit, waits up to 60 checks 50 ms apart, then kills it. Never fails.
    void shutdown();
    // Kills and reaps the child.
    void kill_and_reap();

    const ChildHandle& child() const { return m_child; }
    const Diagnostics& diagnostics() const { return m_diagnostics; }
    const TaskCapture& task_capture() const { return m_task_capture; }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid;
    ChildHandle m_child;
    std::unique_ptr<ChildInput> m_stdin;
    bool m_reaped = false;
    bool m_shut_down = false;
    Diagnostics m_diagnostics;
    TaskCapture m_task_capture;
};

// The process-exited text, with the collapsed diagnostics tail when there is one (waits up to
// about 150 ms for late standard-error output).
std::string agent_process_exited(const Diagnostics& diagnostics);
std::string agent_write_error(int error_number, const Diagnostics& diagnostics);

class AgentController {
public:
    AgentController();
    AgentController(const AgentController&) = delete;
    AgentController& operator=(const AgentController&) = delete;

    // Both consume the resolved settings: their keys are wiped once copied into the line.
    // `resource_dir` holds agent-runtime/index.js (empty: the default next to the executable); the
    // run's events go to `events`.
    Result<void> start(const std::filesystem::path& resource_dir, EventSink events, const model::AgentWorkspaceCapture& capture,
                       ai::ResolvedModelSettings resolved, const std::optional<std::string>& prompt,
                       const std::string& run_id);
    Result<void> follow_up(const std::string& prompt, ai::ResolvedModelSettings resolved);
    Result<void> abort();
    // Takes the process out and clears the run, identity and change list.
    Result<std::unique_ptr<AgentProcess>> detach();
    Result<void> stop();
    Result<std::vector<model::AgentWorkspaceChange>> changes();
    Result<void> replace_changes(std::vector<model::AgentWorkspaceChange> list);
    Result<void> replace_workspace(const model::AgentWorkspaceCapture& capture);

#ifdef CORVANE_TEST_HOOKS
    // Test seam: the current run id.
    std::optional<std::string> current_run_for_test();
    // Test seam: installs an already running process as the session's child.
    Result<void> attach_for_test(std::unique_ptr<AgentProcess> process);
#endif

private:
    Result<void> send(std::string line);

    RunIdHolder m_run_id;
    PoisonLock<std::unique_ptr<AgentProcess>> m_process{"Agent process lock failed"};
    PoisonLock<std::optional<std::string>> m_model_identity{"Agent model lock failed"};
    ChangeList m_change_list;
};

// The prompt rule: non-blank after trimming Unicode white space, at most 20,000 scalar values.
bool prompt_is_valid(const std::string& prompt);
bool is_uuid(const std::string& text);
std::string new_uuid_v4();

// Where the runtime lives: corvane-agent beside the executable, and the resource directory's
// agent-runtime/index.js.
Result<std::filesystem::path> runtime_executable();
std::filesystem::path default_resource_dir();

}  // namespace corvane::agent
