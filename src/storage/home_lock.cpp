#include "storage/home_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/utf8.h"

namespace corvane::storage {

std::string home_in_use_text(const std::filesystem::path& home) {
    return "Another Corvane is using the home directory " + utf8::lossy(home.native()) +
           ". Quit it before starting Corvane again on that directory.";
}

Result<HomeLock> HomeLock::acquire(const std::filesystem::path& home) {
    const std::filesystem::path path = home / k_file_name;
    // Close-on-exec: an agent runtime or any other child never holds the home.
    fs::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return fs::os_error(errno);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fs::os_error(errno);
    if (!S_ISREG(st.st_mode)) return fs::os_error(EINVAL);
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) return fs::os_error(errno);

    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // the whole file
    lock.l_pid = 0;  // required for open-file-description locks
    for (;;) {
        if (::fcntl(fd.get(), F_OFD_SETLK, &lock) == 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EACCES) return Error(home_in_use_text(home));
        return fs::os_error(errno);
    }
    return HomeLock(std::move(fd));
}

}  // namespace corvane::storage
