#pragma once
// File primitives shared by every area that writes files: exclusive temporary files, full syncs,
// a rename that never overwrites, copy-on-write clones, UUIDs and component-wise path helpers.
// No state: every function is safe from any thread.
#include <cstdint>
#include <filesystem>
#include <sys/stat.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace corvane::fs {

// "<system text> (os error N)".
Error os_error(int error_number);

// An open file descriptor, closed when dropped.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release();
    // Closes now; answers the error of close().
    Result<void> close();

private:
    int m_fd = -1;
};

// A file created exclusively (O_CREAT|O_EXCL|O_CLOEXEC, mode 0600) in `dir`, named `prefix`, six
// random letters or digits and ".tmp". Removed when dropped unless keep() was called.
class TempFile {
public:
    static Result<TempFile> create(const std::filesystem::path& dir, std::string_view prefix);
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    ~TempFile();

    int fd() const { return m_fd.get(); }
    const std::filesystem::path& path() const { return m_path; }
    // Writes all bytes (retrying short writes and interruptions).
    Result<void> write_all(std::string_view bytes);
    // Full sync of the contents.
    Result<void> sync();
    // Closes the descriptor; the file stays owned (and removed when dropped unless kept).
    Result<void> close();
    // The file is no longer removed when dropped (it was renamed or is wanted).
    void keep() { m_keep = true; }

private:
    TempFile(UniqueFd fd, std::filesystem::path path) : m_fd(std::move(fd)), m_path(std::move(path)) {}
    UniqueFd m_fd;
    std::filesystem::path m_path;
    bool m_keep = false;
};

// Reading a file that someone else controls (the working copy, a task's baseline, a user's tree).
// Every component below `root` is opened with O_NOFOLLOW, the directories with O_DIRECTORY and
// the file with O_NONBLOCK, so a link never redirects and a FIFO never blocks the open; the
// descriptor itself must then be a regular file, so what was checked is what is read.

// The directory `relative` below the directory `root` (root itself opened as given, following
// its links), walked one component at a time. An empty `relative` opens `root`.
Result<UniqueFd> open_directory_beneath(const std::filesystem::path& root, const std::filesystem::path& relative);
// The directory `dir`, walked from "/" without following any link: for paths that were made
// canonical when captured, so any link on the way appeared since.
Result<UniqueFd> open_directory_nofollow(const std::filesystem::path& dir);

struct RegularFile {
    UniqueFd fd;
    struct stat metadata;
};
// Opens `name` inside the directory `dir` read-only, without following a link and without
// blocking, and requires a regular file (`shown` names it in the refusal).
Result<RegularFile> open_regular_at(int dir, const std::string& name, const std::filesystem::path& shown);
// Opens `file`, which must lie below `root` (whole components), through open_directory_beneath.
Result<RegularFile> open_regular_beneath(const std::filesystem::path& root, const std::filesystem::path& file);

// Reads from the descriptor's position to end of file, but never more than `limit` + 1 bytes:
// past `limit` the read is refused with `too_large`, whatever the file's size said before.
Result<std::string> read_limited(int fd, uint64_t limit, std::string_view too_large);
// At most `count` bytes from the descriptor's position (fewer only at end of file).
Result<std::string> read_at_most(int fd, uint64_t count);
// open_regular_beneath, then read_limited.
Result<std::string> read_beneath(const std::filesystem::path& root, const std::filesystem::path& file, uint64_t limit,
                                 std::string_view too_large);

// Writes all bytes to a descriptor (short writes continued, EINTR retried).
Result<void> write_all(int fd, std::string_view bytes);
// Full flush to stable storage, retried only when interrupted.
Result<void> sync_fd(int fd);
// Full sync of a directory's entries.
Result<void> sync_dir(const std::filesystem::path& dir);

// Moves `from` to `to` and refuses when `to` exists (EEXIST). Where the file system does not know
// the no-replace rename (EINVAL, as on NFS), links `to` and unlinks `from` instead.
Result<void> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Copy-on-write clone of `source` to `destination`, which must not exist yet. Answers true when the
// clone was made (with the source's permission bits); false otherwise, in which case an existing
// destination was never touched and nothing created here is left behind.
bool clone_file(const std::filesystem::path& source, const std::filesystem::path& destination);

// A fresh random UUID v4, 36 lowercase characters with hyphens.
std::string uuid_v4();

// One component of a path, split the way the whole system compares paths: repeated and trailing
// separators and interior "." vanish; a leading "." of a relative path stays.
struct Component {
    enum class Kind { Root, CurDir, ParentDir, Normal };
    Kind kind;
    std::string name;  // the bytes of a Normal component
    bool operator==(const Component&) const = default;
};
std::vector<Component> components(const std::filesystem::path& path);
// The path rebuilt from components.
std::filesystem::path join_components(const std::vector<Component>& parts);
// Equal component by component.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
// True when `path`'s components begin with all of `prefix`'s (whole components only).
bool starts_with_path(const std::filesystem::path& path, const std::filesystem::path& prefix);

// Text of bytes with invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace corvane::fs
