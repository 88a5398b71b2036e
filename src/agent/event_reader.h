#pragma once
// The event reader of one agent runtime child: relays its standard output as
// "corvane://agent-event" while its run is current, stamping runId and a per-run sequence, and
// scans the working copy when a turn completes.
#include <cstdint>
#include <functional>
#include <string>

#include "agent/agent_controller.h"

namespace corvane::agent {

inline constexpr size_t k_max_event_line = 12582912;  // bytes, line feed included

// Starts the reader on a new thread; it owns `stdout_fd`. When the output of the current run
// fails, ends or oversteps the line limit, the reader ends the run and kills the child, so a
// runtime that closed its output cannot keep working unseen.
void start_event_reader(EventSink events, ChildHandle child, int stdout_fd, ChangeList change_list,
                        RunIdHolder run_id_holder, std::string run_id, TaskCapture task_capture, Diagnostics diagnostics);

bool is_active_run(const RunIdHolder& holder, const std::string& run_id);
void deactivate_run(const RunIdHolder& holder, const std::string& run_id);

#ifdef CORVANE_TEST_HOOKS
// The scan of a completed turn: the workspace's change scan unless a test sets another (null
// restores it).
using ChangeScanner = std::function<Result<std::vector<model::AgentWorkspaceChange>>(const model::AgentWorkspaceCapture&)>;
void set_change_scanner_for_test(ChangeScanner scanner);
#endif

}  // namespace corvane::agent
