#pragma once
// One owner per private home. The app and corvane-headless take this lock before start-up touches
// anything in the home (task clean-up, the journal's recovery), and hold it for the life of the
// process. It is an open-file-description lock on a private file in the home: a second process,
// or a second open in this one, cannot take it, and the kernel releases it when the owner dies,
// however it dies, so no stale lock is ever left behind.
//
// A lock only counts while the file it holds is the one at <home>/corvane.lock: a lock file
// removed with the home, or replaced, would let another process lock a new file and own the same
// home. So the lock is checked against the path after it is taken, and again whenever the owner
// resolves its home (`app_home`) or is about to install a task or apply changes; a lock file that
// is gone is taken again, and one that another process now holds ends this process's ownership.
// Any thread.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/fs.h"
#include "lib/result.h"

namespace corvane::storage {

class HomeLock {
public:
    // The name of the lock file in the home.
    static constexpr const char* k_file_name = "corvane.lock";

    // Takes the lock on `home`, which must exist. Another owner gives home_in_use_text(home), of the
    // kind ErrorKind::HomeInUse; every other refusal names the lock file and what is wrong with it.
    static Result<HomeLock> acquire(const std::filesystem::path& home);

    // Whether this lock still holds the file at <home>/corvane.lock. A lock file that is gone or
    // was replaced is locked again (a home deleted with it is made again first); when another
    // process holds it now, this process has lost the home: the answer is home_lost_text(home),
    // of the kind ErrorKind::HomeLost, now and on every later call, and nothing is made or
    // changed in the home any more.
    Result<void> verify();
    // Whether this lock still holds the file at <home>/corvane.lock, with nothing made, taken or
    // told: false once the home was lost, or its lock file is gone or replaced.
    bool holds() const;

    const std::filesystem::path& home() const { return m_held->home; }

    HomeLock(HomeLock&&) noexcept = default;
    HomeLock& operator=(HomeLock&&) noexcept = default;

private:
    struct Held {
        std::mutex mutex;
        std::filesystem::path home;
        fs::UniqueFd fd;
        bool lost = false;
    };
    explicit HomeLock(std::unique_ptr<Held> held) : m_held(std::move(held)) {}
    std::unique_ptr<Held> m_held;
};

// The text a process is refused with while another one owns `home`.
std::string home_in_use_text(const std::filesystem::path& home);
// The text every home operation answers once another process has taken over `home`.
std::string home_lost_text(const std::filesystem::path& home);

// The lock this process holds on its home (the App registers it for as long as it holds it), or
// null. `app_home` and the points that install a task or apply changes check it.
void set_process_home_lock(HomeLock* lock);
HomeLock* process_home_lock();
// Verifies the process's lock when it guards `home` (nothing to check otherwise).
Result<void> check_home_owner(const std::filesystem::path& home);
// The same for the home the process holds, whatever it is.
Result<void> check_home_owner();
// Whether this process still provably owns `home` (HomeLock::holds), changing nothing; true when
// it holds no lock on that home.
bool still_home_owner(const std::filesystem::path& home);

}  // namespace corvane::storage
