#pragma once
// Path utilities and the guards every path from the agent or the page passes before it is read or
// written. No state: safe from any thread.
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

// "image/png", "image/jpeg", "image/gif" or "image/webp" by the first bytes, none otherwise.
Result<std::optional<std::string>> image_mime_type(const std::filesystem::path& path);
std::optional<std::string> image_mime_type_of(std::string_view head);

// Opens a file of the task for reading: one of the working copy or of the baseline is reached by
// a walk from that directory that follows no link, any other from its own directory; the file
// must be a regular file (see fs::open_regular_beneath).
Result<fs::RegularFile> open_task_file(const model::AgentWorkspaceCapture& capture, const std::filesystem::path& file);

Result<std::filesystem::path> validate_relative_path(const std::filesystem::path& path);
Result<void> authorize(const model::AgentWorkspaceCapture& capture, const std::filesystem::path& path);
Result<void> authorize_created_output(const model::AgentWorkspaceCapture& capture, const std::filesystem::path& path);
Result<void> authorize_proposed(const model::AgentWorkspaceCapture& capture, const std::filesystem::path& path);
// The file must lie inside the workspace once links are resolved, and be a regular file itself.
Result<void> validate_sandbox_file(const std::filesystem::path& workspace, const std::filesystem::path& file);

}  // namespace corvane::workspace
