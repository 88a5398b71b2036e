#include "storage/home_lock.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/fault.h"
#include "lib/utf8.h"
#include "storage/storage.h"

namespace corvane::storage {

namespace {

// How many times a lock file that changes between its open and its lock is tried again.
constexpr int k_attempts = 5;

std::atomic<HomeLock*> g_process_lock{nullptr};

std::string lock_path_text(const std::filesystem::path& home) {
    return utf8::lossy((home / HomeLock::k_file_name).native());
}

Error symlink_error(const std::filesystem::path& home) { return Error(lock_path_text(home) + " is a symbolic link"); }
Error not_regular_error(const std::filesystem::path& home) {
    return Error(lock_path_text(home) + " is not a regular file");
}

// Why the lock file could not be opened with `error_number`, naming what stands there when it is
// not a regular file.
Error open_error(const std::filesystem::path& home, int error_number) {
    struct stat st;
    if (::lstat((home / HomeLock::k_file_name).c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return symlink_error(home);
        if (!S_ISREG(st.st_mode)) return not_regular_error(home);
    }
    return fs::os_error(error_number).prefixed(lock_path_text(home) + " cannot be opened: ");
}

// Whether the file behind `held` is the regular file at <home>/corvane.lock now.
bool is_lock_file(const std::filesystem::path& home, const struct stat& held) {
    struct stat named;
    return ::lstat((home / HomeLock::k_file_name).c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
           named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// Whether two spellings name the same directory ("home" and "home/" do).
bool same_directory(std::filesystem::path a, std::filesystem::path b) {
    for (auto* p : {&a, &b}) {
        *p = p->lexically_normal();
        if (!p->has_filename() && p->has_relative_path()) *p = p->parent_path();
    }
    return a == b;
}

enum class Taken { Held, Changed };

// One attempt: opens the lock file (never through a link, never blocking on a FIFO), locks it, and
// answers Changed when the locked file is no longer the one at the path.
Result<Taken> try_lock(const std::filesystem::path& home, fs::UniqueFd& out) {
    const std::filesystem::path path = home / HomeLock::k_file_name;
    int fault_error = fault::check("home_lock.open");
    // Close-on-exec: an agent runtime or any other child never holds the home.
    fs::UniqueFd fd(fault_error ? -1
                                : ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd.valid()) return open_error(home, fault_error ? fault_error : errno);
    struct stat held;
    if (::fstat(fd.get(), &held) != 0) return open_error(home, errno);
    if (!S_ISREG(held.st_mode)) return not_regular_error(home);
    // A hard link would make the lock file another file's name too: nothing is written through it.
    if (held.st_nlink > 1) return Error(lock_path_text(home) + " has other links");
    if ((held.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0)
        return fs::os_error(errno).prefixed(lock_path_text(home) + " cannot be made private: ");

    if (int e = fault::check("home_lock.lock")) return fs::os_error(e).prefixed(lock_path_text(home) + " cannot be locked: ");
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // the whole file
    lock.l_pid = 0;  // required for open-file-description locks
    for (;;) {
        if (::fcntl(fd.get(), F_OFD_SETLK, &lock) == 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EACCES) return Error(home_in_use_text(home), ErrorKind::HomeInUse);
        return fs::os_error(errno).prefixed(lock_path_text(home) + " cannot be locked: ");
    }

    // The file may have been removed or replaced between the open and the lock; a lock on a file
    // that is no longer at the path guards nothing.
    if (!is_lock_file(home, held)) return Taken::Changed;
    out = std::move(fd);
    return Taken::Held;
}

Result<fs::UniqueFd> lock_file(const std::filesystem::path& home) {
    for (int attempt = 0; attempt < k_attempts; ++attempt) {
        fs::UniqueFd fd;
        if (TRY(try_lock(home, fd)) == Taken::Held) return fd;
    }
    return Error(lock_path_text(home) + " was replaced each time it was locked");
}

}  // namespace

std::string home_in_use_text(const std::filesystem::path& home) {
    return "Another Corvane is using the home directory " + utf8::lossy(home.native()) +
           ". Quit it before starting Corvane again on that directory.";
}

std::string home_lost_text(const std::filesystem::path& home) {
    return "Another Corvane took over the home directory " + utf8::lossy(home.native()) +
           " while this one was running. This one no longer uses it: quit it and go on in the other.";
}

Result<HomeLock> HomeLock::acquire(const std::filesystem::path& home) {
    auto held = std::make_unique<Held>();
    held->home = home;
    held->fd = TRY(lock_file(home));
    return HomeLock(std::move(held));
}

Result<void> HomeLock::verify() {
    std::lock_guard guard(m_held->mutex);
    const std::filesystem::path& home = m_held->home;
    if (m_held->lost) return Error(home_lost_text(home), ErrorKind::HomeLost);
    struct stat held;
    if (::fstat(m_held->fd.get(), &held) == 0 && is_lock_file(home, held)) return {};

    // The lock file is gone (with the home, which is made again first) or was replaced.
    TRY(make_home(home));
    auto again = lock_file(home);
    if (!again) {
        if (!again.error().is(ErrorKind::HomeInUse)) return again.error();
        // Another process owns the home now; what this one did there since may already be gone,
        // so it stops using the home for good rather than taking it back later.
        m_held->lost = true;
        std::fprintf(stderr, "%s\n", home_lost_text(home).c_str());
        std::fflush(stderr);
        return Error(home_lost_text(home), ErrorKind::HomeLost);
    }
    m_held->fd = std::move(*again);
    return {};
}

bool HomeLock::holds() const {
    std::lock_guard guard(m_held->mutex);
    struct stat held;
    return !m_held->lost && ::fstat(m_held->fd.get(), &held) == 0 && is_lock_file(m_held->home, held);
}

void set_process_home_lock(HomeLock* lock) { g_process_lock.store(lock); }

HomeLock* process_home_lock() { return g_process_lock.load(); }

Result<void> check_home_owner(const std::filesystem::path& home) {
    HomeLock* lock = g_process_lock.load();
    if (!lock || !same_directory(lock->home(), home)) return {};
    return lock->verify();
}

Result<void> check_home_owner() {
    HomeLock* lock = g_process_lock.load();
    if (!lock) return {};
    return lock->verify();
}

bool still_home_owner(const std::filesystem::path& home) {
    HomeLock* lock = g_process_lock.load();
    return !lock || !same_directory(lock->home(), home) || lock->holds();
}

}  // namespace corvane::storage
