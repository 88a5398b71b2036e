#pragma once
// Hashing and path guards used by preparing and rebasing until the task-directory area provides
// its shared versions. Plain blocking functions, safe from any thread.
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "model/records.h"

namespace corvane::workspace::interim {

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
Result<std::string> current_hash(const std::filesystem::path& path);
// Text with invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

std::string portable_path(const std::filesystem::path& path);
Result<std::filesystem::path> validate_relative_path(const std::filesystem::path& path);
Result<void> authorize(const model::AgentWorkspaceCapture& capture, const std::filesystem::path& path);
Result<void> authorize_created_output(const model::AgentWorkspaceCapture& capture, const std::filesystem::path& path);
Result<void> validate_sandbox_file(const std::filesystem::path& workspace, const std::filesystem::path& file);

}  // namespace corvane::workspace::interim
