#pragma once
// The change scan: compares the working copy with the originals recorded at capture. Reads only
// the working copy and the baseline; changes nothing on disk. Safe from any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "lib/result.h"
#include "model/records.h"

namespace corvane::workspace {

inline constexpr uint64_t k_scan_extra_files = 2000;
inline constexpr uint64_t k_scan_total_bytes = 1073741824ull;
inline constexpr uint64_t k_scan_max_changes = 2000;
inline constexpr uint64_t k_preview_bytes = 1048576;

struct SandboxFile {
    std::string path;             // portable, relative to the walk's root
    std::filesystem::path absolute;
    struct stat metadata;         // read without following links
};

Result<void> collect_sandbox_files(const std::filesystem::path& root, const std::filesystem::path& directory,
                                   std::vector<SandboxFile>& list);
// The text of a file of the task (see open_task_file) when it is at most 1 MiB, has no zero byte
// and is UTF-8 (a leading byte-order mark dropped); none otherwise.
Result<std::optional<std::string>> text_preview(const model::AgentWorkspaceCapture& capture,
                                                const std::filesystem::path& path, uint64_t size);
// The changes sorted by path bytes, or the first problem's text.
Result<std::vector<model::AgentWorkspaceChange>> scan_changes(const model::AgentWorkspaceCapture& capture);

}  // namespace corvane::workspace
