#pragma once
// Every way a capture starts, the capture worker, the text capture and installing a finished
// capture as the current task. Main thread: install_capture, capture_paths,
// capture_from_native_entry, handle_selection_service_capture, get_current_capture. The worker runs on
// a thread of its own (spawn_blocking).
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "capture_job/capture_jobs.h"
#include "lib/result.h"
#include "model/records.h"
#include "platform/native_bridge.h"

namespace corvane {
class ShellServices;
struct AppState;
}  // namespace corvane

namespace corvane::capture_job {

inline constexpr size_t k_text_limit = 131072;

struct PathsInput {
    std::vector<std::string> paths;
};
struct UnreadableInput {
    std::string error;
};
using CaptureInput = std::variant<PathsInput, platform::NativeCapture, UnreadableInput>;

using Snapshot = std::pair<model::AgentWorkspaceCapture, model::CaptureResult>;

// Command capture_clipboard: admits a capture, reads the clipboard, queues the worker and answers
// the capture id.
Result<uint64_t> install_capture(ShellServices& shell, AppState& state);
// Command capture_paths.
Result<uint64_t> capture_paths(ShellServices& shell, AppState& state, std::vector<std::string> paths);
// Tray, shortcut and the desktop's selection entry: a refusal shows the window and is sent as
// corvane://capture-error.
void capture_from_native_entry(ShellServices& shell, AppState& state);
// Called by the native module when the desktop delivered a selection.
void handle_selection_service_capture();
// Setup: remembers the shell and the state for the callback above and installs the provider.
void install_services_provider(ShellServices& shell, AppState& state);
Result<std::optional<model::CaptureResult>> get_current_capture(AppState& state);

uint64_t launch_capture(ShellServices& shell, AppState& state, ControlPtr control, CaptureInput input);
// The worker's body; always ends with CaptureJobs::finish.
void capture_worker(ShellServices& shell, AppState& state, const ControlPtr& control, const CaptureInput& input);
Result<Snapshot> capture_snapshot(const platform::NativeCapture& native, CaptureControl& control);
Result<Snapshot> capture_paths_snapshot(const std::vector<std::string>& paths, CaptureControl& control);
Result<void> install_source(ShellServices& shell, AppState& state, Snapshot snapshot, CaptureControl& control);

// The display name of copied text.
std::string text_display_name(const std::string& application_id, const std::string& window_title);

}  // namespace corvane::capture_job
