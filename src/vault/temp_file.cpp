#include "vault/temp_file.h"

#include <cerrno>
#include <utility>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/fault.h"
#include "lib/random.h"
#include "storage/storage.h"

namespace corvane::vault {

Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (int e = fault::check("vault.rename")) return storage::io_error(e);
    // Tests make the file system lack the no-overwrite rename through this seam.
    int error = fault::check("vault.renameat2");
    if (!error) {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
        error = errno;
    }
    if (error != EINVAL && error != ENOSYS && error != ENOTSUP) return storage::io_error(error);
    // link() fails when the target exists, which gives the same guarantee.
    if (::link(from.c_str(), to.c_str()) != 0) return storage::io_error(errno);
    ::unlink(from.c_str());
    return {};
}

Result<TempFile> TempFile::create(const std::filesystem::path& dir, std::string_view prefix) {
    if (int e = fault::check("vault.temp_create")) return storage::io_error(e);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path path = dir / (std::string(prefix) + random_alnum(6) + ".tmp");
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) return TempFile(std::move(path), fd);
        if (errno != EEXIST) return storage::io_error(errno);
    }
    return storage::io_error(EEXIST);
}

TempFile::TempFile(TempFile&& other) noexcept
    : m_path(std::move(other.m_path)), m_fd(std::exchange(other.m_fd, -1)), m_placed(std::exchange(other.m_placed, true)) {}

TempFile::~TempFile() {
    if (m_fd >= 0) ::close(m_fd);
    if (!m_placed && !m_path.empty()) ::unlink(m_path.c_str());
}

Result<void> TempFile::write_and_sync(std::string_view bytes, std::optional<uint32_t> mode) {
    size_t done = 0;
    while (done < bytes.size()) {
        if (int e = fault::check("vault.temp_write")) return storage::io_error(e);
        ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return storage::io_error(errno);
        }
        done += static_cast<size_t>(n);
    }
    if (mode && ::fchmod(m_fd, *mode & 07777) != 0) return storage::io_error(errno);
    TRY(storage::sync_fd(m_fd));
    fault::step("vault.temp_synced");
    return {};
}

Result<void> TempFile::close_fd() {
    if (m_fd < 0) return {};
    int fd = std::exchange(m_fd, -1);
    if (::close(fd) != 0) return storage::io_error(errno);
    return {};
}

Result<void> TempFile::move_no_replace(const std::filesystem::path& target) {
    TRY(close_fd());
    TRY(rename_no_replace(m_path, target));
    m_placed = true;
    return {};
}

Result<void> TempFile::replace(const std::filesystem::path& target) {
    TRY(close_fd());
    if (int e = fault::check("vault.replace")) return storage::io_error(e);
    if (::rename(m_path.c_str(), target.c_str()) != 0) return storage::io_error(errno);
    m_placed = true;
    return {};
}

}  // namespace corvane::vault
