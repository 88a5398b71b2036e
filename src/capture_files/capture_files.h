#pragma once
// File capture: checks and walks the selected files and directories within the capture limits,
// then copies every file into the task's working copy and baseline with proofs that it did not
// change meanwhile. Runs on the capture worker's thread; materialize starts one to four copy
// threads and joins them before it returns.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "capture_files/capture_control.h"
#include "lib/fs.h"
#include "lib/result.h"
#include "model/records.h"

namespace corvane::capture_files {

inline constexpr size_t k_max_selected = 100;
inline constexpr size_t k_max_depth = 128;
inline constexpr uint64_t k_max_files = 20000;
inline constexpr uint64_t k_max_bytes = 1073741824ull;
inline constexpr uint64_t k_max_entries = 25000;
inline constexpr uint64_t k_copy_margin = 536870912ull;

struct InputFile {
    std::filesystem::path source;
    std::filesystem::path relative;
    uint64_t size = 0;
};

// A relative path as its components, ordered component by component.
using RelPath = std::vector<std::string>;

struct Manifest {
    std::filesystem::path root;
    std::vector<std::string> selected_paths;
    std::vector<std::string> selected_directories;
    std::vector<InputFile> files;
    std::set<RelPath> directories;
    uint64_t total_bytes = 0;
};

// The number of copy threads from CORVANE_CAPTURE_WORKERS (its value, or none when unset).
size_t worker_count(const std::optional<std::string>& value);
// Free bytes required for a capture of `total_bytes`.
uint64_t required_space(uint64_t total_bytes);

// Status without following a final link; only a directory or a regular file is accepted.
Result<struct stat> regular_metadata(const std::filesystem::path& path);
// Opens a regular file read-only without following a final link and without blocking.
Result<fs::UniqueFd> open_regular(const std::filesystem::path& path);

// The scan alone: selection checks, root, and the walk within the limits.
Result<Manifest> preflight(const std::vector<std::string>& paths, CaptureControl& control);
Result<model::AgentWorkspaceCapture> materialize(const Manifest& manifest, const std::filesystem::path& task_root,
                                                 CaptureControl& control, size_t workers);
// Whether `source` can be cloned into the task's directory `task_root` (a probe file is made and
// removed).
bool clones_supported(const std::filesystem::path& source, const std::filesystem::path& task_root);
// Copies one file into the working copy and the baseline. With `try_clones` each copy is cloned
// where possible; without, both copies are written from one read of the source, those of a large
// file by `copiers` threads at once.
Result<model::AgentOriginalFile> copy_file(const InputFile& file, const std::filesystem::path& workspace,
                                           const std::filesystem::path& baseline, CaptureControl& control,
                                           bool try_clones = true, size_t copiers = 1);
Result<void> read_checked(int fd, const std::filesystem::path& path, uint64_t size, CaptureControl& control,
                          const std::function<Result<void>(std::string_view)>& chunk);
Result<void> checked_copy(const std::filesystem::path& source, const std::filesystem::path& destination, uint64_t size,
                          CaptureControl& control);
Result<std::string> checked_hash(const std::filesystem::path& path, uint64_t size, CaptureControl& control);

// The whole file capture; removes the half-built task on failure and writes its summary line.
Result<model::AgentWorkspaceCapture> capture(const std::vector<std::string>& paths, CaptureControl& control);

}  // namespace corvane::capture_files
