#pragma once
// Path utilities and the guards every path from the agent or the page passes before it is read or
// written. No state: safe from any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fs.h"
#include "lib/result.h"
#include "model/records.h"

namespace corvane::workspace {

// Normal components only, each as text (invalid UTF-8 replaced), joined with "/"; root, "." and
// ".." are dropped, never resolved.
std::string portable_path(const std::filesystem::path& path);

// The deepest directory all paths share (a shared regular file gives its parent), or none.
std::optional<std::filesystem::path> common_ancestor(const std::vector<std::filesystem::path>& paths);

// The refusals of a link met on the way to a file of the working copy or of the baseline.
inline constexpr const char* k_sandbox_escape = "Agent output escapes the private sandbox workspace";
inline constexpr const char* k_baseline_link = "The private Agent baseline contains a symbolic link";

// Opens a file of the task for reading: a file of the working copy or of the baseline is reached by
// a walk from that directory that follows no link (a directory swapped for a link is refused with
// k_sandbox_escape followed by " at <path below the working copy>", or with k_baseline_link); the
// file must be a regular file (see fs::open_regular_beneath). A file in neither is refused.
Result<fs::RegularFile> open_task_file(const model::AgentWorkspaceCapture& capture, const std::filesystem::path& file);
// open_task_file, then at most `limit` bytes (see fs::read_limited).
Result<std::string> read_task_file(const model::AgentWorkspaceCapture& capture, const std::filesystem::path& file,
                                   uint64_t limit, std::string_view too_large);

// "image/png", "image/jpeg", "image/gif" or "image/webp" by the first bytes of a file of the task
// (opened by open_task_file), none otherwise.
Result<std::optional<std::string>> image_mime_type(const model::AgentWorkspaceCapture& capture,
                                                   const std::filesystem::path& file);
std::optional<std::string> image_mime_type_of(std::string_view head);

// A path text that the page or the driver sent: one holding a NUL byte names no file (the system
// would see only the bytes before it), so it is refused as a path that leaves the workspace.
Result<void> check_path_text(std::string_view text);
Result<std::filesystem::path> validate_relative_path(const std::filesystem::path& path);
Result<void> authorize(const model::AgentWorkspaceCapture& capture, const std::filesystem::path& path);
Result<void> authorize_created_output(const model::AgentWorkspaceCapture& capture, const std::filesystem::path& path);
Result<void> authorize_proposed(const model::AgentWorkspaceCapture& capture, const std::filesystem::path& path);
// The file must lie inside the workspace once links are resolved, and be a regular file itself; a
// refusal names it by its path below the workspace (" at <path>").
Result<void> validate_sandbox_file(const std::filesystem::path& workspace, const std::filesystem::path& file);

}  // namespace corvane::workspace
