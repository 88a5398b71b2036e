/*
 * Stages new file content under a temporary name and then moves it to its target, so the target
 * never shows a half-written file. The usual order is temporary_name, TempFile::create,
 * write_and_sync, then move_no_replace or replace; dropping the object before a successful move
 * deletes the staged file. The functions on Place supply the directory descriptors that these
 * steps work through.
 */
#include "vault/temp_file.h"

#include <cerrno>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include <utility>

#include "lib/fault.h"
#include "lib/random.h"
#include "text_file/text_file.h"

namespace corvane::vault {

namespace {

// A rename that refuses to overwrite; where the file system has no such rename, link() gives the
// same guarantee because it fails when the target exists.
Result<void> rename_no_replace(const Place& from, const Place& to) {
    if (int e = fault::check("vault.rename")) return fs::os_error(e);
    // Tests make the file system lack the no-overwrite rename through this seam.
    int error = fault::check("vault.renameat2");
    if (!error) {
        if (::renameat2(from.dir_fd(), from.name.c_str(), to.dir_fd(), to.name.c_str(), RENAME_NOREPLACE) == 0)
            return {};
        error = errno;
    }
    // These errors say that the kernel or file system lacks the flag, so the link route is tried.
    // Others, such as EEXIST for an occupied target, are final.
    if (error != EINVAL && error != ENOSYS && error != ENOTSUP) return fs::os_error(error);
    // Between this call and the unlink the file exists under both names.
    if (::linkat(from.dir_fd(), from.name.c_str(), to.dir_fd(), to.name.c_str(), 0) != 0) return fs::os_error(errno);
    ::unlinkat(from.dir_fd(), from.name.c_str(), 0);
    return {};
}

}  // namespace

Result<Place> locate(const std::filesystem::path& path, const char* no_parent) {
    auto parts = fs::components(path);
    // At least one component must precede the name, so a bare "a.txt" yields the no_parent error.
    if (parts.size() < 2 || parts.back().kind != fs::Component::Kind::Normal) return Error(no_parent);
    const std::string name = parts.back().name;
    parts.pop_back();
    const std::filesystem::path parent = fs::join_components(parts);
    auto dir = std::make_shared<const fs::UniqueFd>(TRY(fs::open_directory_nofollow(parent)));
    return Place{std::move(dir), name, path};
}

Result<Place> locate_directory(const std::filesystem::path& dir) {
    auto fd = std::make_shared<const fs::UniqueFd>(TRY(fs::open_directory_nofollow(dir)));
    return Place{std::move(fd), ".", dir};
}

Result<std::optional<struct stat>> metadata_at(const Place& place) {
    struct stat st;
    // A symbolic link is described itself, so even a dangling one counts as existing.
    if (::fstatat(place.dir_fd(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return std::optional<struct stat>(st);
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

// With the prefix "x-" a result could be "x-a1B2c3.tmp". Uniqueness is not checked here; the
// exclusive create detects a clash.
std::string temporary_name(std::string_view prefix) { return std::string(prefix) + random_alnum(6) + ".tmp"; }

Result<TempFile> TempFile::create(const Place& dir, const std::string& name) {
    if (int e = fault::check("vault.temp_create")) return fs::os_error(e);
    // O_EXCL guarantees that the file is new, so the destructor never deletes one that was there
    // before. Mode 0600 keeps the content private until write_and_sync sets another mode.
    fs::UniqueFd fd(::openat(dir.dir_fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return fs::os_error(errno);
    return TempFile(Place{dir.dir, name, dir.path / name}, std::move(fd));
}

// The source is marked as placed, so only the new object deletes the file. The place is copied,
// and both objects share the directory descriptor.
TempFile::TempFile(TempFile&& other) noexcept
    : m_place(other.m_place), m_path(other.m_path), m_fd(std::move(other.m_fd)),
      m_placed(std::exchange(other.m_placed, true)) {}

TempFile::~TempFile() {
    (void)m_fd.close();
    if (!m_placed && m_place.dir) ::unlinkat(m_place.dir_fd(), m_place.name.c_str(), 0);
}

Result<void> TempFile::write_and_sync(std::string_view bytes, std::optional<uint32_t> mode) {
    if (int e = fault::check("vault.temp_write")) return fs::os_error(e);
    TRY(fs::write_all(m_fd.get(), bytes));
    // The mask drops file type bits, so a stat mode of 0100644 becomes 0644. Setting the mode
    // after writing and before the sync keeps writes from clearing set-ID bits and lets the sync
    // cover the mode too.
    if (mode && ::fchmod(m_fd.get(), *mode & 07777) != 0) return fs::os_error(errno);
    TRY(fs::sync_fd(m_fd.get()));
    fault::step("vault.temp_synced");
    return m_fd.close();
}

Result<void> TempFile::move_no_replace(const Place& target) {
    TRY(m_fd.close());
    TRY(rename_no_replace(m_place, target));
    // Set only after success, so a failed move leaves the destructor to delete the temporary file.
    m_placed = true;
    return {};
}

Result<void> TempFile::replace(const Place& target) {
    TRY(m_fd.close());
    if (int e = fault::check("vault.replace")) return fs::os_error(e);
    // rename swaps the entry atomically, so readers see either the old file or the new one. Both
    // directories must be on the same file system; otherwise it fails with EXDEV and the target
    // stays untouched.
    if (::renameat(m_place.dir_fd(), m_place.name.c_str(), target.dir_fd(), target.name.c_str()) != 0)
        return fs::os_error(errno);
    m_placed = true;
    return {};
}

}  // namespace corvane::vault
