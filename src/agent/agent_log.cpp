#include "agent/agent_log.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/storage.h"

namespace fs = std::filesystem;

namespace corvane::agent {

namespace {

constexpr const char* k_current = "agent.log";
constexpr const char* k_previous = "agent.previous.log";

bool expired(const struct stat& st, LogClock::time_point now) {
    auto modified = LogClock::time_point(std::chrono::duration_cast<LogClock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (modified > now) return false;
    return std::chrono::duration_cast<std::chrono::seconds>(now - modified).count() >= k_log_max_age_seconds;
}

Result<void> unlink_or_error(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) return storage::io_error(errno);
    return {};
}

// Deletes the file when it is not a regular file, has expired, or (for the previous log) is
// larger than its limit. A missing file is nothing to do.
Result<void> expire(const fs::path& path, LogClock::time_point now, std::optional<uint64_t> max_size) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return storage::io_error(errno);
    }
    bool remove = !S_ISREG(st.st_mode) || expired(st, now) ||
                  (max_size && static_cast<uint64_t>(st.st_size) > *max_size);
    if (remove) return unlink_or_error(path);
    return {};
}

// The last `limit` Unicode scalar values of the message.
std::string_view tail_chars(std::string_view message, size_t limit) {
    size_t count = 0;
    for (size_t i = message.size(); i > 0; --i) {
        if ((static_cast<unsigned char>(message[i - 1]) & 0xC0) != 0x80) {
            if (++count == limit) return message.substr(i - 1);
        }
    }
    return message;
}

Result<void> cleanup_locked(const fs::path& directory, LogClock::time_point now) {
    TRY(expire(directory / k_current, now, std::nullopt));
    TRY(expire(directory / k_previous, now, k_previous_log_max_bytes));
    struct stat st;
    if (::stat((directory / k_current).c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= k_log_rotate_bytes) {
        struct stat previous;
        if (::lstat((directory / k_previous).c_str(), &previous) == 0) TRY(unlink_or_error(directory / k_previous));
        if (::rename((directory / k_current).c_str(), (directory / k_previous).c_str()) != 0)
            return storage::io_error(errno);
    }
    return {};
}

}  // namespace

std::string log_timestamp(LogClock::time_point time) {
    auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    long long seconds = millis / 1000, ms = millis % 1000;
    if (ms < 0) {
        ms += 1000;
        --seconds;
    }
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return buffer;
}

Result<void> cleanup_agent_logs_in(const fs::path& directory, LogClock::time_point now) {
    std::lock_guard lock(storage::logs_mutex());
    return cleanup_locked(directory, now);
}

Result<void> cleanup_agent_logs() {
    fs::path home = TRY(storage::app_home());
    return cleanup_agent_logs_in(home / "logs", LogClock::now());
}

Result<void> persist_agent_failure_at(const fs::path& home, std::string_view message, LogClock::time_point now) {
    std::lock_guard lock(storage::logs_mutex());
    const fs::path logs = home / "logs";
    TRY(storage::ensure_private_dir(logs));
    TRY(cleanup_locked(logs, now));
    int fd = ::open((logs / k_current).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return storage::io_error(errno);
    std::string line = "[" + log_timestamp(now) + "] ";
    line += tail_chars(message, k_log_message_chars);
    line += '\n';
    size_t written = 0;
    while (written < line.size()) {
        ssize_t n = ::write(fd, line.data() + written, line.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return storage::io_error(e);
        }
        written += static_cast<size_t>(n);
    }
    ::close(fd);
    return {};
}

Result<void> persist_agent_failure(std::string_view message) {
    fs::path home = TRY(storage::app_home());
    return persist_agent_failure_at(home, message, LogClock::now());
}

std::string record_agent_failure(std::string message) {
    (void)persist_agent_failure(message);
    return message;
}

}  // namespace corvane::agent
