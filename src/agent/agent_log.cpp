/*
 * Keeps a small failure log in the home: a failure is appended as one timestamped line, after
 * stale or unusable entries have been removed and a full current log has been renamed to the
 * previous one. The start-up clean-up and the append share one routine. It takes no lock itself,
 * so both callers here hold the storage log lock around it.
 */
#include "agent/agent_log.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/fs.h"
#include "lib/utf8.h"
#include "storage/storage.h"

namespace stdfs = std::filesystem;

namespace corvane::agent {

namespace {

// Removes the entry when the predicate says so; a missing entry is fine.
Result<void> expire(const stdfs::path& path, std::chrono::system_clock::time_point now, bool check_size) {
    // lstat judges the entry itself, so a symbolic link is seen as a link and not as the file it
    // points to.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return fs::os_error(errno);
    }
    // Anything but a regular file goes whatever its age, so the later append does not write
    // through a link found under the log's name. A directory makes unlink fail, and that error
    // ends the clean-up.
    bool remove = !S_ISREG(st.st_mode);
    const int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const int64_t age = now_s - static_cast<int64_t>(st.st_mtime);
    if (static_cast<int64_t>(st.st_mtime) <= now_s && age >= k_expiry_seconds) remove = true;
    if (check_size && static_cast<uint64_t>(st.st_size) > k_max_previous_bytes) remove = true;
    if (remove && ::unlink(path.c_str()) != 0) return fs::os_error(errno);
    return {};
}

}  // namespace

std::string format_log_line(const std::string& message, std::chrono::system_clock::time_point now) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    time_t seconds = static_cast<time_t>(ms / 1000);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
    // A message over the limit loses its beginning and keeps its end.
    return "[" + std::string(stamp) + "] " + message.substr(utf8::tail_start(message, k_max_message_chars)) + "\n";
}

Result<void> cleanup_agent_logs_in(const stdfs::path& dir, std::chrono::system_clock::time_point now) {
    const stdfs::path current = dir / "agent.log";
    const stdfs::path previous = dir / "agent.previous.log";
    TRY(expire(current, now, false));
    TRY(expire(previous, now, true));
    struct stat st;
    // Rotation comes after expiry, so a current log that was just removed is not found here and
    // nothing is renamed. The rename keeps the modification time, so the previous log's age still
    // counts from its last write.
    if (::stat(current.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= k_rotate_bytes) {
        struct stat prev;
        if (::lstat(previous.c_str(), &prev) == 0 && ::unlink(previous.c_str()) != 0) return fs::os_error(errno);
        if (::rename(current.c_str(), previous.c_str()) != 0) return fs::os_error(errno);
    }
    return {};
}

Result<void> cleanup_agent_logs() {
    stdfs::path home = TRY(storage::app_home());
    std::lock_guard lock(storage::logs_lock());
    return cleanup_agent_logs_in(home / "logs", std::chrono::system_clock::now());
}

Result<void> persist_agent_failure(const std::string& message) {
    stdfs::path home = TRY(storage::app_home());
    const stdfs::path logs = home / "logs";
    std::lock_guard lock(storage::logs_lock());
    TRY(storage::ensure_private_dir(logs));
    const auto now = std::chrono::system_clock::now();
    TRY(cleanup_agent_logs_in(logs, now));
    // Opened only after the clean-up: a descriptor taken earlier would follow the renamed file and
    // append to the previous log.
    fs::UniqueFd fd(::open((logs / "agent.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (!fd.valid()) return fs::os_error(errno);
    TRY(fs::write_all(fd.get(), format_log_line(message, now)));
    return {};
}

std::string record_agent_failure(const std::string& message) {
    (void)persist_agent_failure(message);
    return message;
}

}  // namespace corvane::agent
