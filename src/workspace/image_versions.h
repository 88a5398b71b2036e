#pragma once
// Image previews of a change's two sides, stored versions of a working image, and putting a
// version or the captured original back into the working copy. Plain blocking functions; the
// commands run them on the main thread.
#include <cstdint>
#include <string_view>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "lib/result.h"
#include "model/records.h"

namespace corvane::workspace {

inline constexpr uint64_t k_preview_limit = 50331648;            // 48 MiB
inline constexpr uint64_t k_version_files_limit = 20;
inline constexpr uint64_t k_version_bytes_limit = 536870912;     // 512 MiB

// One stored version of an image of the current task (the `image_versions` map, by version id).
struct StoredImageVersion {
    std::string path;            // the relative path as the page sent it
    std::filesystem::path file;  // the version file under the task's `versions`
};

// The file that holds one side ("original" or "proposed") of a change.
Result<std::filesystem::path> review_source_path(const model::AgentWorkspaceCapture& capture,
                                                 const std::string& path, const std::string& source);
// An image read whole from a descriptor opened for it (see open_task_file): refused past the
// 48 MiB preview limit, by the size fstat gave and again by what the read gives, and unless its
// first bytes name a supported type.
struct ImageFile {
    std::string bytes;
    std::string mime_type;
};
Result<ImageFile> read_image(int fd, uint64_t listed_size);
// The preview of an image, `path` being the relative path as the page sent it.
model::ImagePreview preview_of(const ImageFile& image, const std::string& path);
// The preview of an image file of the task, opened by open_task_file.
Result<model::ImagePreview> preview_from_path(const model::AgentWorkspaceCapture& capture,
                                              const std::filesystem::path& file, const std::string& path);
// (count, bytes) of the regular files directly inside `directory`; a missing directory is (0, 0).
Result<std::pair<uint64_t, uint64_t>> directory_file_budget(const std::filesystem::path& directory);

// Copies from one descriptor to another until end of file or until more than `limit` bytes were
// copied (then stops after limit + 1); answers the bytes copied.
Result<uint64_t> copy_descriptor(int from, int to, uint64_t limit = UINT64_MAX);

// "png", "jpg", "gif" or "webp" for an image MIME type.
std::string image_extension(const std::string& mime_type);
// Standard Base64 with padding and no line breaks.
std::string base64(std::string_view bytes);

// Copies what is left to read of the open file `source` over `relative` inside the working copy
// without ever writing outside it: the walk from the working copy refuses symbolic links and
// creates missing directories, an existing target must be a regular file, and the content goes
// into a temporary file that is renamed into place (replacing the entry itself, never following it).
Result<void> write_into_workspace(const std::filesystem::path& workspace, const std::filesystem::path& relative,
                                  int source);

}  // namespace corvane::workspace
