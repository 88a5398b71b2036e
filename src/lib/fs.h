#pragma once
// The file toolkit every area uses: the OS error (its text and errno), the descriptor holder,
// temporary files moved into place, full syncs, a rename that never overwrites, reads of files that
// someone else controls, directory listings and tree removals relative to held directories,
// copy-on-write clones, UUIDs and component-wise path helpers.
// No state: every function is safe from any thread.
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <filesystem>
#include <sys/stat.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace corvane::fs {

// The display text of a failed system call: "<system text> (os error N)".
std::string io_error_message(int error_number);
// The error of a failed system call: that text, with the errno as its cause.
inline Error os_error(int error_number) { return Error::os(error_number, io_error_message(error_number)); }

// A path as every message shows it: its bytes as text (each ill-formed UTF-8 part one U+FFFD), and
// a NUL byte, which names no file, as the two characters \0, so that it cannot read as a space
// between two paths.
std::string display_path(const std::filesystem::path& path);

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

// Both ends of a new pipe, close-on-exec.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};
Result<Pipe> make_pipe();

// A file written beside its target and moved into place. It is created exclusively
// (O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC) in a directory held open for its whole life, written
// whole, given its mode, synced, then renamed over its target or moved to a name that must not
// exist yet. Dropped before it was placed (or kept), it is removed.
class TempFile {
public:
    // `name` in the open directory `dir` (shown as `dir_path`), created with `mode` (less the
    // umask). EEXIST is answered as is, so that a caller who recorded the name can record another.
    static Result<TempFile> create_named(std::shared_ptr<const UniqueFd> dir, const std::filesystem::path& dir_path,
                                         const std::string& name, mode_t mode = 0600);
    // A fresh name from `prefix` (see temporary_name) in the open directory `dir`, or in the
    // directory `dir_path` opened here; a taken name is replaced by another.
    static Result<TempFile> create(std::shared_ptr<const UniqueFd> dir, const std::filesystem::path& dir_path,
                                   std::string_view prefix, mode_t mode = 0600);
    static Result<TempFile> create(const std::filesystem::path& dir_path, std::string_view prefix, mode_t mode = 0600);
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    ~TempFile();

    int fd() const { return m_fd.get(); }
    const std::filesystem::path& path() const { return m_path; }
    // Writes all bytes (short writes continued, interruptions retried).
    Result<void> write_all(std::string_view bytes);
    // Sets the permission bits, whatever the umask made of the creation mode.
    Result<void> set_mode(uint32_t mode);
    // Full sync of the contents.
    Result<void> sync();
    // Closes the descriptor; the file stays owned (and removed when dropped unless placed or kept).
    Result<void> close();
    // Writes the whole content, sets the mode when given, syncs and closes.
    Result<void> write_and_sync(std::string_view bytes, std::optional<uint32_t> mode);
    // Renames the file over `name` in the directory `dir` (AT_FDCWD: `name` is a whole path),
    // replacing what is there in one step.
    Result<void> replace(int dir, const std::filesystem::path& name);
    Result<void> replace(const std::filesystem::path& target) { return replace(AT_FDCWD, target); }
    // Moves the file to `name` in the directory `dir`, failing when that exists (see rename_noreplace_at).
    Result<void> move_no_replace(int dir, const std::filesystem::path& name);
    Result<void> move_no_replace(const std::filesystem::path& target) { return move_no_replace(AT_FDCWD, target); }
    // The file is no longer removed when dropped.
    void keep() { m_placed = true; }

private:
    TempFile(std::shared_ptr<const UniqueFd> dir, std::string name, std::filesystem::path path, UniqueFd fd)
        : m_dir(std::move(dir)), m_name(std::move(name)), m_path(std::move(path)), m_fd(std::move(fd)) {}
    std::shared_ptr<const UniqueFd> m_dir;
    std::string m_name;
    std::filesystem::path m_path;
    UniqueFd m_fd;
    bool m_placed = false;
};

// A random temporary file name: `prefix`, six letters or digits and ".tmp".
std::string temporary_name(std::string_view prefix);

// Reading a file that someone else controls (the working copy, a task's baseline, a user's tree).
// Every component below `root` is opened with O_NOFOLLOW, the directories with O_DIRECTORY and
// the file with O_NONBLOCK, so a link never redirects and a FIFO never blocks the open; the
// descriptor itself must then be a regular file, so what was checked is what is read.

// The directory `relative` below the directory `root` (root itself opened as given, following
// its links), walked one component at a time. An empty `relative` opens `root`. A component that
// is a link is refused with `linked` (the guarded tree's own text) or, without one, as "<path> is
// not a directory (links are not followed)", as is a component that is no directory.
Result<UniqueFd> open_directory_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                                        std::string_view linked = {});
// The directory `dir`, walked from "/" without following any link: for paths that were made
// canonical when captured, so any link on the way appeared since.
Result<UniqueFd> open_directory_nofollow(const std::filesystem::path& dir);

// Why the entry `name` of `parent` (shown as `shown`) is no directory to walk into: "<path> is a
// symbolic link", "<path> is a regular file, not a directory" (a FIFO, a socket, a device).
std::string not_a_directory(int parent, const std::string& name, const std::filesystem::path& shown);

// Whether the entry `name` of `dir` is one of the holder's own files of kind `type` (S_IFREG or
// S_IFDIR), examined without following a link: true when it is, false when it is absent. A link,
// another kind of entry, or a regular file that has other links (so that a write through it would
// change a file elsewhere) is refused by name: "<path> is a symbolic link", "<path> is not a
// regular file" ("… not a directory"), "<path> has other links".
Result<bool> own_entry_at(int dir, const std::string& name, const std::filesystem::path& shown, mode_t type);


// Makes the directory `relative` below `root` (root itself opened as given, following its links)
// without following a link at any component: each is made with `mode` (mkdirat) when missing,
// opened with O_NOFOLLOW|O_DIRECTORY and given `mode`, so nothing outside `root` is ever made or
// changed. Once the walk is done, every folder of it, `root` included, is synced, so that what is
// placed in the last one stays reachable after a power loss. A component that is a link or no
// directory stops the walk, refused as "<path> is a symbolic link" or "<path> is a FIFO, not a
// directory" (a regular file, a socket, a device); any other failure names the folder: "<path>
// cannot be made: <reason>", "… cannot be opened: …", "… cannot be given mode 0700: …", "… cannot
// be synced: …".
Result<UniqueFd> make_directory_beneath(const std::filesystem::path& root, const std::filesystem::path& relative,
                                        mode_t mode);

struct RegularFile {
    UniqueFd fd;
    struct stat metadata;
};
// Opens `name` inside the directory `dir` read-only, without following a link and without
// blocking, and requires a regular file (`shown` names it in the refusal).
Result<RegularFile> open_regular_at(int dir, const std::string& name, const std::filesystem::path& shown);
// Opens `file`, which must lie below `root` (whole components), through open_directory_beneath.
Result<RegularFile> open_regular_beneath(const std::filesystem::path& root, const std::filesystem::path& file,
                                         std::string_view linked = {});

// A directory held open by its descriptor, its entries read one at a time ("." and ".." skipped).
// Entries are examined and opened relative to the held descriptor without following a link, so
// what is read is the directory that was opened, whatever its path names meanwhile. Closed when
// dropped.
class DirectoryReader {
public:
    // Opens the directory `path` (a link in the path itself is followed, as given).
    static Result<DirectoryReader> open(const std::filesystem::path& path);
    // Reads the open directory `dir`, which the reader owns from now on.
    static Result<DirectoryReader> adopt(UniqueFd dir);
    DirectoryReader(DirectoryReader&&) noexcept = default;
    DirectoryReader& operator=(DirectoryReader&&) noexcept = default;

    // The next entry's name; none once every entry was read; the system's text when a read fails.
    Result<std::optional<std::string>> next();
    // The metadata of the entry `name`, a link not followed.
    Result<struct stat> status(const std::string& name) const;
    // The entry `name` as a directory, opened without following a link.
    Result<DirectoryReader> open_child(const std::string& name) const;
    int fd() const;

private:
    struct Closer {
        void operator()(DIR* dir) const;
    };
    explicit DirectoryReader(DIR* dir) : m_dir(dir) {}
    std::unique_ptr<DIR, Closer> m_dir;
};
// The names of the entries of the directory `path`, in the order the file system gives them.
Result<std::vector<std::string>> directory_names(const std::filesystem::path& path);

// Removes `relative` below `root` and, when it is a directory, everything inside it first. The walk
// to its parent is open_directory_beneath's; below that the tree walk (lib/tree_walk.h) examines
// and removes every entry relative to the held descriptor of its own directory, whatever the
// depth, and a link is removed itself, never followed, so nothing outside the tree is touched
// whatever its paths name meanwhile. What is already gone is no error; the first failure stops the
// removal and is answered.
Result<void> remove_tree(const std::filesystem::path& root, const std::filesystem::path& relative);
// The same for `path` below its own parent directory (opened as given).
Result<void> remove_tree(const std::filesystem::path& path);

// The whole file at `path`, opened O_RDONLY|O_CLOEXEC plus `open_flags` (O_NOFOLLOW where a link
// must not stand in for the file) and read to end of file. A failure of the open or of a read is
// the system's text; a directory answers the read's EISDIR.
Result<std::string> read_file(const std::filesystem::path& path, int open_flags = 0);
// Reads from the descriptor's position to end of file, but never more than `limit` + 1 bytes:
// past `limit` the read is refused with `too_large`, whatever the file's size said before.
Result<std::string> read_limited(int fd, uint64_t limit, std::string_view too_large);
// At most `count` bytes from the descriptor's position (fewer only at end of file). The bytes pass
// through no buffer that outlives the call unwiped, so a secret read here lives only in the result.
Result<std::string> read_at_most(int fd, uint64_t count);
// open_regular_beneath, then read_limited.
Result<std::string> read_beneath(const std::filesystem::path& root, const std::filesystem::path& file, uint64_t limit,
                                 std::string_view too_large, std::string_view linked = {});

// Writes all bytes to a descriptor (short writes continued, EINTR retried).
Result<void> write_all(int fd, std::string_view bytes);
// The same at `offset`, leaving the descriptor's position where it was (safe beside other threads
// writing elsewhere in the file).
Result<void> write_all_at(int fd, std::string_view bytes, uint64_t offset);
// Full flush to stable storage, retried only when interrupted.
Result<void> sync_fd(int fd);
// Full sync of a directory's entries.
Result<void> sync_dir(const std::filesystem::path& dir);

// Moves `from` to `to` and refuses when `to` exists (EEXIST). Where the file system does not know
// the no-replace rename (EINVAL, as on NFS), links `to` and unlinks `from` instead; when that
// unlink fails, the new link goes again, so the file is never left under two names.
Result<void> rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);
// The same with each name relative to an open directory (AT_FDCWD: the name is a whole path).
Result<void> rename_noreplace_at(int from_dir, const std::filesystem::path& from, int to_dir,
                                 const std::filesystem::path& to);

// Swaps the two existing entries `a` and `b` in one step (renameat2 with RENAME_EXCHANGE), or the
// system's text; a file system without the exchange answers EINVAL.
Result<void> rename_exchange(const std::filesystem::path& a, const std::filesystem::path& b);

// The absolute path of an existing `path` with every link resolved (realpath), or the system's text.
Result<std::filesystem::path> real_path(const std::filesystem::path& path);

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

}  // namespace corvane::fs
