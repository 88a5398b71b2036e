#include "storage/storage.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "lib/fault.h"
#include "lib/random.h"

namespace fs = std::filesystem;

namespace corvane::storage {

namespace {

std::atomic<int64_t> g_free_bytes_override{-1};

constexpr uint64_t k_max = UINT64_MAX;

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > k_max - b ? k_max : a + b; }

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    ~Fd() { if (fd >= 0) ::close(fd); }
    int release() { int f = fd; fd = -1; return f; }
};

Result<void> make_dirs(const fs::path& path) {
    if (int e = fault::check("ensure_private_dir")) return io_error(e);
    std::error_code ec;
    if (path.empty()) return io_error(ENOENT);
    fs::create_directories(path, ec);
    if (ec) return io_error(ec.value());
    return {};
}

// Follows symbolic links from `path` to the file they finally name (which may not exist yet).
fs::path resolve_links(fs::path path) {
    for (int i = 0; i < 40; ++i) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        char buf[4096];
        ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
        if (n < 0) return path;
        fs::path target(std::string(buf, static_cast<size_t>(n)));
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path;
}

const char* classify(const std::string& name) {
    static const char* const cache[] = {"workspaces", "undo", "logs", "history.sqlite3",
                                        "history.sqlite3-wal", "history.sqlite3-shm"};
    static const char* const persistent[] = {"undo.key", "settings.json", "auth.json", "installation.json"};
    for (const char* c : cache)
        if (name == c) return "cache";
    for (const char* p : persistent)
        if (name == p) return "persistent";
    return nullptr;
}

}  // namespace

std::string io_error_message(int error_number) {
    char buffer[256];
    const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

Json to_json(const StorageUsage& v) {
    Json j = Json::object();
    j["cacheBytes"] = v.cache_bytes;
    j["persistentBytes"] = v.persistent_bytes;
    j["totalBytes"] = v.total_bytes;
    return j;
}

Json to_json(const StorageReadiness& v) {
    Json j = Json::object();
    j["availableBytes"] = v.available_bytes;
    j["requiredBytes"] = v.required_bytes;
    j["sufficient"] = v.sufficient;
    return j;
}

std::optional<fs::path> user_home() {
    const char* base = std::getenv("USERPROFILE");
    if (!base) base = std::getenv("HOME");
    if (!base) return std::nullopt;
    return fs::path(base);
}

Result<fs::path> app_home() {
    const char* corvane_home = std::getenv("CORVANE_HOME");
    const std::optional<fs::path> base = user_home();
    fs::path home;
    if (corvane_home) {
        home = fs::path(corvane_home);
    } else if (base) {
        home = *base / ".corvane";
    } else {
        return Error("The user home directory is unavailable");
    }
    TRY(ensure_private_dir(home));
    return home;
}

Result<void> ensure_private_dir(const fs::path& path) {
    TRY(make_dirs(path));
    if (::chmod(path.c_str(), 0700) != 0) return io_error(errno);
    return {};
}

Result<void> sync_fd(int fd) {
    if (int e = fault::check("sync")) return io_error(e);
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return io_error(errno);
    }
    return {};
}

Result<void> sync_dir(const fs::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return io_error(errno);
    Fd guard(fd);
    return sync_fd(fd);
}

Result<std::string> read_private(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) return io_error(errno);
    std::string out;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_error(errno);
        }
        if (n == 0) return out;
        out.append(buffer, static_cast<size_t>(n));
    }
}

Result<void> write_private(const fs::path& path, std::string_view bytes) {
    if (path.has_parent_path()) TRY(ensure_private_dir(path.parent_path()));
    const fs::path target = resolve_links(path);
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");

    // An existing document that cannot be opened for writing fails as an in-place write would.
    if (int e = fault::check("write_private.open")) return io_error(e);
    struct stat st;
    if (::stat(target.c_str(), &st) == 0) {
        int probe = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
        if (probe < 0) return io_error(errno);
        ::close(probe);
    }

    fs::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = dir / (".corvane-" + random_alnum(6) + ".tmp");
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return io_error(errno);
    }
    if (fd < 0) return io_error(EEXIST);
    Fd guard(fd);
    auto fail = [&](int e) -> Result<void> {
        ::unlink(temp.c_str());
        return io_error(e);
    };

    size_t done = 0;
    while (done < bytes.size()) {
        if (int e = fault::check("write_private.write")) return fail(e);
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<size_t>(n);
    }
    if (auto synced = sync_fd(fd); !synced) {
        ::unlink(temp.c_str());
        return synced;
    }
    if (::fchmod(fd, 0600) != 0) return fail(errno);
    ::close(guard.release());
    if (int e = fault::check("write_private.rename")) return fail(e);
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
    // The document is in place; a directory that cannot be synced is reported.
    return sync_dir(dir);
}

Result<uint64_t> directory_size(const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return uint64_t{0};
        return io_error(errno);
    }
    if (S_ISREG(st.st_mode)) {
        uint64_t blocks = static_cast<uint64_t>(st.st_blocks);
        if (blocks >= (uint64_t{1} << 55)) return k_max;
        return blocks * 512;
    }
    if (!S_ISDIR(st.st_mode)) return uint64_t{0};
    DIR* d = ::opendir(path.c_str());
    if (!d) return io_error(errno);
    uint64_t total = 0;
    for (;;) {
        errno = 0;
        struct dirent* entry = ::readdir(d);
        if (!entry) {
            int e = errno;
            ::closedir(d);
            if (e != 0) return io_error(e);
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        auto child = directory_size(path / entry->d_name);
        if (!child) {
            ::closedir(d);
            return child.release_error();
        }
        total = saturating_add(total, *child);
    }
    return total;
}

Result<StorageUsage> usage(const fs::path& home) {
    StorageUsage result;
    DIR* d = ::opendir(home.c_str());
    if (!d) {
        if (errno == ENOENT) return result;
        return io_error(errno);
    }
    for (;;) {
        errno = 0;
        struct dirent* entry = ::readdir(d);
        if (!entry) {
            int e = errno;
            ::closedir(d);
            if (e != 0) return io_error(e);
            break;
        }
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        auto size = directory_size(home / name);
        if (!size) {
            ::closedir(d);
            return size.release_error();
        }
        result.total_bytes = saturating_add(result.total_bytes, *size);
        if (const char* cls = classify(name)) {
            if (std::strcmp(cls, "cache") == 0)
                result.cache_bytes = saturating_add(result.cache_bytes, *size);
            else
                result.persistent_bytes = saturating_add(result.persistent_bytes, *size);
        }
    }
    return result;
}

Result<StorageReadiness> readiness(const fs::path& path) {
    StorageReadiness r;
    int64_t forced = g_free_bytes_override.load();
    if (forced >= 0) {
        r.available_bytes = static_cast<uint64_t>(forced);
    } else {
        struct statvfs st;
        if (::statvfs(path.c_str(), &st) != 0) return io_error(errno);
        unsigned __int128 bytes = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
        r.available_bytes = bytes > k_max ? k_max : static_cast<uint64_t>(bytes);
    }
    r.required_bytes = k_free_space_reserve;
    r.sufficient = r.available_bytes >= r.required_bytes;
    return r;
}

std::mutex& logs_lock() {
    static std::mutex lock;
    return lock;
}

Result<void> clear_logs(const fs::path& home) {
    std::lock_guard lock(logs_lock());
    fs::path logs = home / "logs";
    struct stat st;
    if (::lstat(logs.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return io_error(errno);
    }
    std::error_code ec;
    if (S_ISDIR(st.st_mode)) {
        fs::remove_all(logs, ec);
    } else {
        fs::remove(logs, ec);
    }
    if (ec) return io_error(ec.value());
    return {};
}

void set_free_bytes_override(int64_t bytes) { g_free_bytes_override.store(bytes); }

}  // namespace corvane::storage
