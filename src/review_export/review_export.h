#pragma once
// Review copies: one side of a change copied out of the task's private files into a fresh
// directory under the task's `review-copies`, proven to be what the page reviewed, before it is
// opened with the system's default application or saved where the user chooses. Plain blocking
// functions, safe from any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "lib/result.h"
#include "model/records.h"

namespace corvane::review_export {

inline constexpr uint64_t k_file_limit = 268435456;         // 256 MiB a copy
inline constexpr uint64_t k_copy_entries_limit = 32;        // copies per task
inline constexpr uint64_t k_copies_bytes_limit = 536870912; // 512 MiB of copies per task

// A prepared copy. Dropping it deletes its directory with its content unless keep() was called.
class ReviewCopy {
public:
    ReviewCopy(std::filesystem::path directory, std::filesystem::path file)
        : m_directory(std::move(directory)), m_file(std::move(file)) {}
    ReviewCopy(ReviewCopy&& other) noexcept;
    ReviewCopy& operator=(ReviewCopy&&) = delete;
    ReviewCopy(const ReviewCopy&) = delete;
    ~ReviewCopy();

    const std::filesystem::path& file() const { return m_file; }
    const std::filesystem::path& directory() const { return m_directory; }
    void keep() { m_keep = true; }

private:
    std::filesystem::path m_directory;
    std::filesystem::path m_file;
    bool m_keep = false;
};

// True when the last component's extension is one that may be opened (ASCII case ignored).
bool can_open(const std::string& path);
// Copies the side `source` ("original" or "proposed") of the change at `path` and checks it
// against `expected_hash`.
Result<ReviewCopy> prepare(const model::AgentWorkspaceCapture& capture, const std::string& path,
                           const std::string& source, const std::string& expected_hash);
// The folder a save dialog for the change at `path` starts in: the folder of the user's original
// file, or the folder where applying creates a new file; the user's home for copied text, or when
// that folder does not exist (any more). None without a home.
std::optional<std::filesystem::path> save_folder(const model::AgentWorkspaceCapture& capture, const std::string& path);
// "{stem}-copy.{extension}", or "{stem}-copy" without an extension.
Result<std::string> suggested_name(const ReviewCopy& copy);
// Writes the copy to `destination` through a private temporary file beside it, never replacing an
// existing file.
Result<void> save_new(const ReviewCopy& copy, const std::filesystem::path& destination);

}  // namespace corvane::review_export
