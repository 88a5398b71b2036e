/*
 * Turns paths into an open directory plus an entry name, then reads metadata, hashes and content
 * relative to that descriptor. Because a Place from locate or locate_directory keeps its directory
 * open, renaming or swapping that directory later does not redirect the other functions.
 */
#include "vault/place.h"

#include <cerrno>
#include <fcntl.h>

#include "text_file/text_file.h"

namespace corvane::vault {

Result<Place> locate(const std::filesystem::path& path, const char* no_parent) {
    auto parts = fs::components(path);
    // For /home/a.txt the directory is /home and the name a.txt; a lone component, or a last one
    // that is not a plain name, is refused.
    if (parts.size() < 2 || parts.back().kind != fs::Component::Kind::Normal) return Error(no_parent);
    const std::string name = parts.back().name;
    parts.pop_back();
    const std::filesystem::path parent = fs::join_components(parts);
    auto dir = std::make_shared<const fs::UniqueFd>(TRY(fs::open_directory_nofollow(parent)));
    return Place{std::move(dir), name, path};
}

Result<Place> locate_directory(const std::filesystem::path& dir) {
    auto fd = std::make_shared<const fs::UniqueFd>(TRY(fs::open_directory_nofollow(dir)));
    // The name "." makes the place refer to the opened directory itself.
    return Place{std::move(fd), ".", dir};
}

Result<std::optional<struct stat>> metadata_at(const Place& place) {
    struct stat st;
    if (::fstatat(place.dir_fd(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return std::optional<struct stat>(st);
    // Only ENOENT means absent; other failures, such as denied access, stay errors.
    if (errno == ENOENT) return std::optional<struct stat>();
    return fs::os_error(errno);
}

Result<std::string> hash_at(const Place& place) {
    fs::RegularFile file = TRY(fs::open_regular_at(place.dir_fd(), place.name, place.path));
    return text_file::hash_fd(file.fd.get(), nullptr);
}

Result<std::string> read_at(const Place& place, uint64_t limit, std::string_view too_large) {
    fs::RegularFile file = TRY(fs::open_regular_at(place.dir_fd(), place.name, place.path));
    return fs::read_limited(file.fd.get(), limit, too_large);
}

void sync_place_directory(const Place& place) { (void)fs::sync_fd(place.dir_fd()); }

}  // namespace corvane::vault
