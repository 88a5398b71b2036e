#pragma once
// One owner per private home. The app and corvane-headless take this lock before start-up touches
// anything in the home (task clean-up, the journal's recovery), and hold it for the life of the
// process. It is an open-file-description lock on a private file in the home: a second process,
// or a second open in this one, cannot take it, and the kernel releases it when the owner dies,
// however it dies, so no stale lock is ever left behind. Any thread.
#include <filesystem>

#include "lib/fs.h"
#include "lib/result.h"

namespace corvane::storage {

class HomeLock {
public:
    // The name of the lock file in the home.
    static constexpr const char* k_file_name = "corvane.lock";

    // Takes the lock on `home`, which must exist. Another owner gives the text naming the home
    // and saying another Corvane is using it; other failures give the system's text.
    static Result<HomeLock> acquire(const std::filesystem::path& home);

    HomeLock(HomeLock&&) noexcept = default;
    HomeLock& operator=(HomeLock&&) noexcept = default;

private:
    explicit HomeLock(fs::UniqueFd fd) : m_fd(std::move(fd)) {}
    fs::UniqueFd m_fd;
};

// The text a process is refused with while another one owns `home`.
std::string home_in_use_text(const std::filesystem::path& home);

}  // namespace corvane::storage
