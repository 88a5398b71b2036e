#pragma once
// Places in a user's tree and the temporary files staged there. A place is a name inside a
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

// A random temporary file name: `prefix`, six letters or digits and ".tmp".
std::string temporary_name(std::string_view prefix);

// A temporary file created exclusively with mode 0600 under a name chosen (and recorded) by the
// caller; deleted when dropped unless it was moved into place.
class TempFile {
public:
    // Creates `name` in the directory of `dir` (a place from locate_directory); EEXIST is answered
    // as is so that the caller can record another name and try again.
    static Result<TempFile> create(const Place& dir, const std::string& name);
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    ~TempFile();

    // Writes the whole content, sets the mode when given, syncs and closes.
    Result<void> write_and_sync(std::string_view bytes, std::optional<uint32_t> mode);
    // Moves the file to `target`, failing when the target exists.
    Result<void> move_no_replace(const Place& target);
    // Puts the file at `target` in one step, replacing what is there.
    Result<void> replace(const Place& target);
    const std::filesystem::path& path() const { return m_path; }

private:
    TempFile(Place place, fs::UniqueFd fd) : m_place(std::move(place)), m_fd(std::move(fd)) {}
    Place m_place;
    std::filesystem::path m_path = m_place.path;
    fs::UniqueFd m_fd;
    bool m_placed = false;
};

}  // namespace corvane::vault
