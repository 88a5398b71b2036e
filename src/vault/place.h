#pragma once
// Places in a user's tree, where Apply and undo stage files (fs::TempFile). A place is a name inside a
// directory that was opened by walking from "/" without following any link: the captured paths
// are canonical, so a link on the way appeared since and is refused rather than followed. Every
// read, write and deletion of Apply and undo goes through such a directory descriptor. Runs on
// the caller's thread.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "lib/fs.h"
#include "lib/result.h"

namespace corvane::vault {

struct Place {
    std::shared_ptr<const fs::UniqueFd> dir;
    std::string name;
    std::filesystem::path path;
    int dir_fd() const { return dir->get(); }
};

// The parent of `path`, opened without following a link; `no_parent` when it has none.
Result<Place> locate(const std::filesystem::path& path, const char* no_parent);
// A directory opened the same way, as the place that holds new temporary files.
Result<Place> locate_directory(const std::filesystem::path& dir);
// Metadata of the place's entry without following a link; none when it does not exist.
Result<std::optional<struct stat>> metadata_at(const Place& place);
// The content hash of the place's entry, which must be a regular file.
Result<std::string> hash_at(const Place& place);
// The whole content of the place's regular file, refused with `too_large` past `limit` bytes.
Result<std::string> read_at(const Place& place, uint64_t limit, std::string_view too_large);
// Syncs the directory of a place; every failure is ignored.
void sync_place_directory(const Place& place);

}  // namespace corvane::vault
