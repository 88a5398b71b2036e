/*
 * Does file-system work through owned descriptors and answers failures as error results. Paths
 * below a root are split by components() and opened one directory at a time from the parent's
 * descriptor, refusing links; the last descriptor then serves the open or removal. New content
 * goes through a TempFile, which is created exclusively, written and synced, and then either
 * renamed into place or unlinked by its destructor. Many steps ask fault::check first, so tests
 * can inject an errno there.
 */
#include "lib/fs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "lib/fault.h"
#include "lib/random.h"
#include "lib/tree_walk.h"
#include "lib/utf8.h"

namespace stdfs = std::filesystem;

namespace corvane::fs {

// This is the GNU strerror_r, which may return a static text and leave `buffer` unused, so the
// returned pointer is what counts. Error 2 gives "No such file or directory (os error 2)".
std::string io_error_message(int error_number) {
    char buffer[256];
    const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

std::string display_path(const stdfs::path& path) {
    const std::string& bytes = path.native();
    std::string out;
    for (size_t start = 0;;) {
        const size_t nul = bytes.find('\0', start);
        // For the last part `nul` is npos, and substr clamps the huge length to what is left.
        out += utf8::lossy(std::string_view(bytes).substr(start, nul - start));
        if (nul == std::string::npos) return out;
        out += "\\0";
        start = nul + 1;
    }
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this test a self-move would close the descriptor and go on holding its number.
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (m_fd >= 0) ::close(m_fd);
}

int UniqueFd::release() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

// For callers who need the error, which the destructor drops. A second call succeeds and does
// nothing.
Result<void> UniqueFd::close() {
    if (m_fd < 0) return {};
    int fd = release();
    // Linux releases the descriptor even when close reports an error; never retry.
    if (::close(fd) != 0 && errno != EINTR) return os_error(errno);
    return {};
}

Result<Pipe> make_pipe() {
    int ends[2];
    // O_CLOEXEC is set in the same call, so a child started by another thread at this moment does
    // not inherit the ends across exec. The first end reads, the second writes.
    if (::pipe2(ends, O_CLOEXEC) != 0) return os_error(errno);
    return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

std::string temporary_name(std::string_view prefix) { return std::string(prefix) + random_alnum(6) + ".tmp"; }

Result<TempFile> TempFile::create_named(std::shared_ptr<const UniqueFd> dir, const stdfs::path& dir_path,
                                        const std::string& name, mode_t mode) {
    if (int e = fault::check("temp_file.create")) return os_error(e);
    // O_EXCL turns a taken name, even a dangling link, into EEXIST. Later renames and the unlink
    // go through the same directory descriptor, so they still reach this directory if its path is
    // renamed meanwhile.
    UniqueFd fd(::openat(dir->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid()) return os_error(errno);
    return TempFile(std::move(dir), name, dir_path / name, std::move(fd));
}

Result<TempFile> TempFile::create(std::shared_ptr<const UniqueFd> dir, const stdfs::path& dir_path,
                                  std::string_view prefix, mode_t mode) {
    // A taken name is answered with a new random one, up to 32 times; any other error ends the
    // attempts at once.
    for (int attempt = 0; attempt < 32; ++attempt) {
        auto temp = create_named(dir, dir_path, temporary_name(prefix), mode);
        if (temp || !temp.error().is_os(EEXIST)) return temp;
    }
    return os_error(EEXIST);
}

Result<TempFile> TempFile::create(const stdfs::path& dir_path, std::string_view prefix, mode_t mode) {
    UniqueFd dir(::open(dir_path.empty() ? "." : dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return os_error(errno);
    return create(std::make_shared<const UniqueFd>(std::move(dir)), dir_path, prefix, mode);
}

// Marks the source as placed, so its destructor does not unlink the file that now belongs to this
// object.
TempFile::TempFile(TempFile&& other) noexcept
    : m_dir(other.m_dir), m_name(other.m_name), m_path(other.m_path), m_fd(std::move(other.m_fd)),
      m_placed(std::exchange(other.m_placed, true)) {}

TempFile::~TempFile() {
    (void)m_fd.close();
    // Removes the file unless replace or move_no_replace has placed it, so an early error return
    // leaves no temporary file behind. An unlink error is dropped, as a destructor has no way to
    // report it.
    if (!m_placed && m_dir) ::unlinkat(m_dir->get(), m_name.c_str(), 0);
}

Result<void> TempFile::write_all(std::string_view bytes) {
    if (int e = fault::check("temp_file.write")) return os_error(e);
    return fs::write_all(m_fd.get(), bytes);
}

Result<void> TempFile::set_mode(uint32_t mode) {
    // Unlike the mode given at creation, fchmod is not reduced by the umask. The mask drops
    // file-type bits, so a full st_mode such as 0100644 becomes 0644.
    if (::fchmod(m_fd.get(), mode & 07777) != 0) return os_error(errno);
    return {};
}

Result<void> TempFile::sync() { return sync_fd(m_fd.get()); }

Result<void> TempFile::close() { return m_fd.close(); }

// The mode is set before the sync, so that the sync covers it together with the content.
Result<void> TempFile::write_and_sync(std::string_view bytes, std::optional<uint32_t> mode) {
    TRY(write_all(bytes));
    if (mode) TRY(set_mode(*mode));
    TRY(sync());
    return close();
}

// Closing first reports a late write error before the file gets its final name. The rename
// replaces an existing target atomically; the target directory is not synced here, so durability
// of the new name is up to the caller.
Result<void> TempFile::replace(int dir, const stdfs::path& name) {
    TRY(m_fd.close());
    if (int e = fault::check("temp_file.replace")) return os_error(e);
    if (::renameat(m_dir->get(), m_name.c_str(), dir, name.c_str()) != 0) return os_error(errno);
    m_placed = true;
    return {};
}

// Works like replace but fails when the target exists; the file then still counts as unplaced and
// the destructor removes it.
Result<void> TempFile::move_no_replace(int dir, const stdfs::path& name) {
    TRY(m_fd.close());
    TRY(rename_noreplace_at(m_dir->get(), m_name, dir, name));
    m_placed = true;
    return {};
}

namespace {

Result<UniqueFd> open_child_directory(int parent, const std::string& name, const stdfs::path& shown,
                                      std::string_view linked) {
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) return fd;
    const int error = errno;
    // With O_DIRECTORY and O_NOFOLLOW together a link can be reported as ENOTDIR, just like a
    // plain file, so fstatat tells the two apart when the caller gave a text for links.
    if (error == ELOOP || error == ENOTDIR) {
        struct stat st;
        if (!linked.empty() && ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return Error(std::string(linked));
        return Error(display_path(shown) + " is not a directory (links are not followed)");
    }
    return os_error(error);
}

// The normal components of `relative`; anything else (a root, "." or "..") is refused.
Result<std::vector<std::string>> normal_names(const stdfs::path& relative) {
    std::vector<std::string> names;
    for (const auto& c : components(relative)) {
        // "a/./b" passes as a and b, because components() drops an inner "."; "../a" and "/a" are
        // refused, which keeps the walk below its start.
        if (c.kind != Component::Kind::Normal) return Error("A path below a private directory must be relative");
        names.push_back(c.name);
    }
    return names;
}

// The directory a walk beneath `root` starts from, opened as given (an empty root is the working
// directory).
Result<UniqueFd> open_walk_root(const stdfs::path& root) {
    // O_NOFOLLOW is left out on purpose of the walk's rule: links within the root's own path are
    // followed, and refusal begins with the first component below it.
    UniqueFd dir(::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return os_error(errno);
    return dir;
}

}  // namespace

// Words the error after an open has failed. The entry is examined afresh and may have changed
// since, so one that is gone, or is a directory by now, gets the plain text.
std::string not_a_directory(int parent, const std::string& name, const stdfs::path& shown) {
    const std::string path = display_path(shown);
    struct stat st;
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return path + " is not a directory";
    if (S_ISLNK(st.st_mode)) return path + " is a symbolic link";
    const char* kind = S_ISREG(st.st_mode)    ? "a regular file"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                       : S_ISDIR(st.st_mode)  ? nullptr
                                              : "a device";
    if (!kind) return path + " is not a directory";
    return path + " is " + kind + ", not a directory";
}

// Answers false when the entry is missing, true when it has the wanted type, and an error
// otherwise. The wording expects `type` to be S_IFDIR or S_IFREG.
Result<bool> own_entry_at(int dir, const std::string& name, const stdfs::path& shown, mode_t type) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        return os_error(errno).prefixed(display_path(shown) + " cannot be examined: ");
    }
    if (S_ISLNK(st.st_mode)) return Error(display_path(shown) + " is a symbolic link");
    if ((st.st_mode & S_IFMT) != type)
        return Error(display_path(shown) + (type == S_IFDIR ? " is not a directory" : " is not a regular file"));
    // Another hard link would let the same file be changed under a different name. Directories are
    // exempt, since their link count can include "." and the ".." of subdirectories.
    if (type == S_IFREG && st.st_nlink > 1) return Error(display_path(shown) + " has other links");
    return true;
}

// Makes or reuses one folder per component and answers the last one's descriptor. Folders that
// were already there get `mode` too, while the root keeps its own; fchmod is needed since mkdirat
// applies the umask. With an empty `relative` the root is synced and answered.
Result<UniqueFd> make_directory_beneath(const stdfs::path& root, const stdfs::path& relative, mode_t mode) {
    const std::vector<std::string> names = TRY(normal_names(relative));
    auto failed = [](const stdfs::path& folder, std::string_view what, int error) {
        return os_error(error).prefixed(display_path(folder) + std::string(what));
    };
    // Every folder of the walk, the root first, with its descriptor.
    std::vector<std::pair<stdfs::path, UniqueFd>> walked;
    walked.emplace_back(root, TRY(open_walk_root(root)));
    for (const auto& name : names) {
        const int dir = walked.back().second.get();
        const stdfs::path shown = walked.back().first / name;
        // mkdirat never follows a link in its last component: a link there answers EEXIST, and
        // the open below refuses it.
        if (::mkdirat(dir, name.c_str(), mode) != 0 && errno != EEXIST) return failed(shown, " cannot be made: ", errno);
        UniqueFd child;
        int error = fault::check("fs.open_made_beneath");
        if (!error) {
            child = UniqueFd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child.valid()) error = errno;
        }
        if (error == ELOOP || error == ENOTDIR) return Error::os(error, not_a_directory(dir, name, shown));
        if (error) return failed(shown, " cannot be opened: ", error);
        // The mode is set on the descriptor, so it is the directory that was opened that changes.
        if (::fchmod(child.get(), mode) != 0) {
            char octal[8];
            std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
            return failed(shown, std::string(" cannot be given mode ") + octal + ": ", errno);
        }
        walked.emplace_back(shown, std::move(child));
    }
    // Each folder's entry in the one that holds it is durable before anything is placed in the
    // last: also a folder that a walk cut short made, which is not known from one that was there.
    for (const auto& [folder, fd] : walked) {
        if (int e = fault::check("fs.sync_made_beneath")) return failed(folder, " cannot be synced: ", e);
        if (auto synced = sync_fd(fd.get()); !synced)
            return synced.error().prefixed(display_path(folder) + " cannot be synced: ");
    }
    return std::move(walked.back().second);
}

Result<UniqueFd> open_directory_beneath(const stdfs::path& root, const stdfs::path& relative, std::string_view linked) {
    if (int e = fault::check("fs.open_beneath")) return os_error(e);
    UniqueFd dir = TRY(open_walk_root(root));
    stdfs::path shown = root;
    for (const auto& name : TRY(normal_names(relative))) {
        shown /= name;
        // The child is opened before the assignment closes its parent, so at most two directories
        // are open at once. As each step starts from a descriptor, renaming a folder already
        // passed cannot redirect the walk.
        dir = TRY(open_child_directory(dir.get(), name, shown, linked));
    }
    return dir;
}

// Starts the walk at "/", so links are refused along the whole path, and so is "..". The path "/"
// itself leaves nothing to walk and answers the root directory.
Result<UniqueFd> open_directory_nofollow(const stdfs::path& dir) {
    auto parts = components(dir);
    if (parts.empty() || parts[0].kind != Component::Kind::Root) return Error("A user's directory must be absolute");
    parts.erase(parts.begin());
    return open_directory_beneath("/", join_components(parts));
}

Result<RegularFile> open_regular_at(int dir, const std::string& name, const stdfs::path& shown) {
    RegularFile file;
    if (int e = fault::check("fs.open_regular")) return os_error(e);
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO. The type is
    // then checked on the descriptor, so the verdict holds for the file that will be read,
    // whatever the name leads to later.
    file.fd = UniqueFd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.fd.valid()) {
        if (errno == ELOOP) return Error(display_path(shown) + " is not a regular file");
        return os_error(errno);
    }
    if (::fstat(file.fd.get(), &file.metadata) != 0) return os_error(errno);
    if (!S_ISREG(file.metadata.st_mode)) return Error(display_path(shown) + " is not a regular file");
    // Reads of a regular file never block; the flag only had to keep the open from waiting.
    int flags = ::fcntl(file.fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(file.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

Result<RegularFile> open_regular_beneath(const stdfs::path& root, const stdfs::path& file, std::string_view linked) {
    auto base = components(root);
    auto full = components(file);
    // Compares components, not text: /a/bc is outside /a/b, while /a//b/c is inside it. A file
    // equal to the root is refused, as no name would be left to open.
    if (full.size() <= base.size() || !std::equal(base.begin(), base.end(), full.begin()))
        return Error(display_path(file) + " is outside " + display_path(root));
    const std::string name = full.back().name;
    if (full.back().kind != Component::Kind::Normal) return Error("A path below a private directory must be relative");
    // With root /a and file /a/b/c/d, the middle is b and c, and the name is d.
    std::vector<Component> middle(full.begin() + static_cast<long>(base.size()), full.end() - 1);
    UniqueFd dir = TRY(open_directory_beneath(root, join_components(middle), linked));
    return open_regular_at(dir.get(), name, file);
}

void DirectoryReader::Closer::operator()(DIR* dir) const { ::closedir(dir); }

Result<DirectoryReader> DirectoryReader::open(const stdfs::path& path) {
    UniqueFd fd(::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return os_error(errno);
    return adopt(std::move(fd));
}

// On success the stream owns the descriptor, and release() prevents a second close; on failure
// `dir` still owns it and closes it.
Result<DirectoryReader> DirectoryReader::adopt(UniqueFd dir) {
    DIR* stream = ::fdopendir(dir.get());
    if (!stream) return os_error(errno);
    dir.release();  // the stream closes it
    return DirectoryReader(stream);
}

Result<std::optional<std::string>> DirectoryReader::next() {
    for (;;) {
        if (int e = fault::check("fs.read_directory")) return os_error(e);
        // readdir answers null at the end as well as on an error, and errno is the sole
        // difference, so it must be zero beforehand.
        errno = 0;
        const struct dirent* entry = ::readdir(m_dir.get());
        if (!entry) {
            if (errno != 0) return os_error(errno);
            return std::optional<std::string>();
        }
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") return std::optional<std::string>(std::string(name));
    }
}

Result<struct stat> DirectoryReader::status(const std::string& name) const {
    struct stat st;
    if (::fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno);
    return st;
}

Result<DirectoryReader> DirectoryReader::open_child(const std::string& name) const {
    UniqueFd child(::openat(fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child.valid()) return os_error(errno);
    return adopt(std::move(child));
}

int DirectoryReader::fd() const { return ::dirfd(m_dir.get()); }

Result<std::vector<std::string>> directory_names(const stdfs::path& path) {
    DirectoryReader dir = TRY(DirectoryReader::open(path));
    std::vector<std::string> names;
    while (auto name = TRY(dir.next())) names.push_back(std::move(*name));
    return names;
}

namespace {

// Removes the entry `name` of the open directory `parent`, a directory with its contents first.
Result<void> remove_entry(int parent, const std::string& name) {
    TreeWalk walk;
    walk.vanished_ok = true;
    // An entry that has vanished counts as removed. Answering true sends the walk into a
    // directory; `leave` removes it afterwards, because AT_REMOVEDIR needs it empty.
    walk.visit = [](const WalkEntry& entry) -> Result<bool> {
        auto st = entry.status();
        if (!st) return st.error().is_os(ENOENT) ? Result<bool>(false) : Result<bool>(st.release_error());
        if (S_ISDIR(st->st_mode)) {
            if (int e = fault::check("fs.remove_tree")) return os_error(e);
            return true;
        }
        if (::unlinkat(entry.parent, entry.name.c_str(), 0) != 0 && errno != ENOENT) return os_error(errno);
        return false;
    };
    walk.leave = [](const WalkEntry& entry) -> Result<void> {
        if (::unlinkat(entry.parent, entry.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return os_error(errno);
        return {};
    };
    return walk_entry(parent, name, walk);
}

}  // namespace

// The last component must be a plain name, so neither the root nor ".." can be the thing removed.
// A missing parent counts as success, since there is nothing left to remove.
Result<void> remove_tree(const stdfs::path& root, const stdfs::path& relative) {
    std::vector<Component> parts = components(relative);
    if (parts.empty() || parts.back().kind != Component::Kind::Normal)
        return Error("A path below a private directory must be relative");
    const std::string name = parts.back().name;
    parts.pop_back();
    auto parent = open_directory_beneath(root, join_components(parts));
    if (!parent) return parent.error().is_os(ENOENT) ? Result<void>() : Result<void>(parent.release_error());
    return remove_entry(parent->get(), name);
}

// The parent path serves as the root here, so links in it are followed. A path with a trailing
// slash has an empty filename() and is refused.
Result<void> remove_tree(const stdfs::path& path) { return remove_tree(path.parent_path(), path.filename()); }

Result<std::string> read_at_most(int fd, uint64_t count) {
    std::string out;
    char buffer[65536];
    size_t used = 0;  // how much of the buffer held bytes, wiped on every way out
    struct Wipe {
        char* buffer;
        size_t& used;
        ~Wipe() { ::explicit_bzero(buffer, used); }
    } wipe{buffer, used};
    while (out.size() < count) {
        if (int e = fault::check("fs.read")) return os_error(e);
        // Asks for no more than is still missing: a count of 100000 asks for 65536 bytes and, once
        // those are in, for 34464. A short read just leads to another round; a read of 0 bytes is
        // the end.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, count - out.size()));
        ssize_t n = ::read(fd, buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) break;
        // Keeps the highest fill seen, because a shorter later read leaves older bytes behind it
        // that need wiping as well.
        used = std::max(used, static_cast<size_t>(n));
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

Result<std::string> read_file(const stdfs::path& path, int open_flags) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | open_flags));
    if (!fd.valid()) return os_error(errno);
    return read_at_most(fd.get(), UINT64_MAX);
}

Result<std::string> read_limited(int fd, uint64_t limit, std::string_view too_large) {
    // One byte past the limit proves the content too large without reading the rest: a limit of 10
    // reads at most 11 bytes. UINT64_MAX is kept as it is, since adding 1 would wrap to 0.
    const uint64_t count = limit == UINT64_MAX ? limit : limit + 1;
    std::string out = TRY(read_at_most(fd, count));
    if (out.size() > limit) return Error(std::string(too_large));
    return out;
}

Result<std::string> read_beneath(const stdfs::path& root, const stdfs::path& file, uint64_t limit,
                                 std::string_view too_large, std::string_view linked) {
    RegularFile opened = TRY(open_regular_beneath(root, file, linked));
    return read_limited(opened.fd.get(), limit, too_large);
}

namespace {

// Writes all bytes at `offset`, or at the descriptor's position when there is none.
Result<void> write_all_from(int fd, std::string_view bytes, std::optional<uint64_t> offset) {
    size_t done = 0;
    while (done < bytes.size()) {
        if (int e = fault::check("fs.write")) return os_error(e);
        const char* data = bytes.data() + done;
        const size_t left = bytes.size() - done;
        // A partial write continues where it stopped: offset 100 with 30 bytes done goes on at
        // 130. pwrite leaves the descriptor's own position unchanged.
        ssize_t n = offset ? ::pwrite(fd, data, left, static_cast<off_t>(*offset + done)) : ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

}  // namespace

Result<void> write_all(int fd, std::string_view bytes) { return write_all_from(fd, bytes, std::nullopt); }

Result<void> write_all_at(int fd, std::string_view bytes, uint64_t offset) { return write_all_from(fd, bytes, offset); }

Result<void> sync_fd(int fd) {
    if (int e = fault::check("sync")) return os_error(e);
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return os_error(errno);
    }
    return {};
}

// Syncing a directory makes changes to its entries durable, such as a file renamed into it;
// syncing the file alone does not promise that.
Result<void> sync_dir(const stdfs::path& dir) {
    UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return os_error(errno);
    return sync_fd(fd.get());
}

Result<void> rename_noreplace_at(int from_dir, const stdfs::path& from, int to_dir, const stdfs::path& to) {
    // Tests make the file system lack the no-replace rename through this seam.
    int e = fault::check("rename_noreplace");
    if (e == 0) {
        if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return {};
        e = errno;
    }
    // These three errors say that the flag is not supported. Others, such as EEXIST for a taken
    // target, are the answer itself and must not reach the fallback.
    if (e != EINVAL && e != ENOSYS && e != ENOTSUP) return os_error(e);
    // No no-replace rename here: a hard link fails on an existing target just the same.
    if (::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) != 0) return os_error(errno);
    // The fallback takes two steps, so both names exist for a moment. If the old name cannot be
    // removed, the new one is taken back; the error was saved before that call could change errno.
    int unlink_error = fault::check("rename_noreplace.unlink");
    if (unlink_error == 0 && ::unlinkat(from_dir, from.c_str(), 0) != 0) unlink_error = errno;
    if (unlink_error != 0) {
        ::unlinkat(to_dir, to.c_str(), 0);
        return os_error(unlink_error);
    }
    return {};
}

Result<void> rename_noreplace(const stdfs::path& from, const stdfs::path& to) {
    return rename_noreplace_at(AT_FDCWD, from, AT_FDCWD, to);
}

Result<void> rename_exchange(const stdfs::path& a, const stdfs::path& b) {
    // Tests make the file system lack the exchange through this seam.
    if (int e = fault::check("rename_exchange")) return os_error(e);
    // Swaps the two names in one atomic step, so neither is missing at any moment; both must exist
    // beforehand.
    if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) return os_error(errno);
    return {};
}

Result<stdfs::path> real_path(const stdfs::path& path) {
    // Given no buffer, realpath allocates the result, which is freed below. It resolves links and
    // fails when the path does not exist.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return os_error(errno);
    stdfs::path out(resolved);
    std::free(resolved);
    return out;
}

// Makes `destination` share the source's blocks through FICLONE, which needs a file system with
// such clones. Answers false when no clone was made; a destination created by this call is then
// removed again.
bool clone_file(const stdfs::path& source, const stdfs::path& destination) {
    UniqueFd src(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!src.valid()) return false;
    struct stat st;
    if (::fstat(src.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // Mode 0600 keeps the content private until the source's own mode is applied after the clone.
    UniqueFd dst(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!dst.valid()) return false;  // an existing destination is never touched
    bool ok = fault::check("clone_file") == 0 && ::ioctl(dst.get(), FICLONE, src.get()) == 0 &&
              ::fchmod(dst.get(), st.st_mode & 07777) == 0;
    if (ok && dst.close().ok()) return true;
    (void)dst.close();
    ::unlink(destination.c_str());
    return false;
}

std::string uuid_v4() {
    unsigned char b[16];
    secure_random(b, sizeof b);
    // Sets the version nibble to 4 and the two variant bits to binary 10: 0xF7 in byte 6 becomes
    // 0x47, and 0xFF in byte 8 becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    // Holds 32 hex digits, 4 hyphens and the terminator.
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

// Splits by spelling alone, without touching the disk. "/a//b/./c/" gives the root, a, b and c,
// and "./a" keeps its leading dot. ".." is kept rather than folded, because after a link "a/.."
// need not be where a stands.
std::vector<Component> components(const stdfs::path& path) {
    const std::string& s = path.native();
    std::vector<Component> out;
    size_t i = 0;
    if (!s.empty() && s[0] == '/') {
        out.push_back({Component::Kind::Root, {}});
        i = 1;
    }
    bool first = true;
    while (i <= s.size()) {
        size_t end = s.find('/', i);
        if (end == std::string::npos) end = s.size();
        std::string_view part(s.data() + i, end - i);
        if (part.empty()) {
            // repeated or trailing separator
        } else if (part == ".") {
            if (first && out.empty()) out.push_back({Component::Kind::CurDir, {}});
        } else if (part == "..") {
            out.push_back({Component::Kind::ParentDir, {}});
        } else {
            out.push_back({Component::Kind::Normal, std::string(part)});
        }
        first = false;
        i = end + 1;
    }
    return out;
}

stdfs::path join_components(const std::vector<Component>& parts) {
    std::string out;
    for (const auto& c : parts) {
        // No separator follows the root, so the root and a give "/a" and not "//a". An empty list
        // gives an empty path, which the directory opens here take as the working directory.
        if (!out.empty() && out.back() != '/') out.push_back('/');
        switch (c.kind) {
            case Component::Kind::Root: out.push_back('/'); break;
            case Component::Kind::CurDir: out.append("."); break;
            case Component::Kind::ParentDir: out.append(".."); break;
            case Component::Kind::Normal: out.append(c.name); break;
        }
    }
    return stdfs::path(out);
}

// "a//b/" equals "a/b", but "./a" differs from "a", and links are not resolved.
bool same_path(const stdfs::path& a, const stdfs::path& b) { return components(a) == components(b); }

// Compares whole components, so "/ab" does not start with "/a". An empty prefix matches every
// path.
bool starts_with_path(const stdfs::path& path, const stdfs::path& prefix) {
    auto p = components(path);
    auto q = components(prefix);
    if (q.size() > p.size()) return false;
    for (size_t i = 0; i < q.size(); ++i)
        if (!(p[i] == q[i])) return false;
    return true;
}

}  // namespace corvane::fs
