/*
 * Locates and prepares the private home directory, writes private files and measures storage.
 * app_home picks the path and passes it to enter_home, which proves ownership before make_home
 * creates anything; write_private sends its parent directory through the same gate. The size
 * functions walk directories through open descriptors, count entries that vanish meanwhile as
 * nothing, and stop at the largest value instead of wrapping round. readiness compares free space,
 * real or overridden, with a fixed reserve.
 */
#include "storage/storage.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "lib/fault.h"
#include "lib/fs.h"
#include "lib/tree_walk.h"
#include "storage/home_lock.h"

namespace stdfs = std::filesystem;

namespace corvane::storage {

namespace {

// A negative value means no override. Zero is a real setting and stands for a full disk.
std::atomic<int64_t> g_free_bytes_override{-1};

constexpr uint64_t k_max = UINT64_MAX;

// The test comes before the sum because a + b would wrap. With b = 10, an a above UINT64_MAX - 10
// gives UINT64_MAX.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > k_max - b ? k_max : a + b; }

Result<void> make_dirs(const stdfs::path& path) {
    if (int e = fault::check("ensure_private_dir")) return fs::os_error(e);
    std::error_code ec;
    if (path.empty()) return fs::os_error(ENOENT);
    stdfs::create_directories(path, ec);
    if (ec) return fs::os_error(ec.value());
    return {};
}

// Follows symbolic links from `path` to the file they finally name (which may not exist yet).
stdfs::path resolve_links(stdfs::path path) {
    // The limit ends a cycle such as a -> b -> a; the path reached by then is answered.
    for (int i = 0; i < 40; ++i) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        char buf[4096];
        ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
        if (n < 0) return path;
        // readlink adds no terminating zero, so the text is built from the returned length.
        stdfs::path target(std::string(buf, static_cast<size_t>(n)));
        // A relative target counts from the directory of the link, not from the working directory:
        // /h/settings.json pointing to data/s.json gives /h/data/s.json.
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path;
}

// Compares the entry's whole name. Null means neither class: usage then counts the entry in the
// total alone, so the total can exceed the two parts together.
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

std::optional<stdfs::path> user_home() {
    const char* base = std::getenv("USERPROFILE");
    if (!base) base = std::getenv("HOME");
    if (!base) return std::nullopt;
    return stdfs::path(base);
}

Result<stdfs::path> app_home() {
    const char* corvane_home = std::getenv("CORVANE_HOME");
    const std::optional<stdfs::path> base = user_home();
    stdfs::path home;
    if (corvane_home) {
        // The variable names the home itself; `.corvane` is added only to the user's home
        // directory.
        home = stdfs::path(corvane_home);
    } else if (base) {
        home = *base / ".corvane";
    } else {
        return Error("The user home directory is unavailable");
    }
    TRY(enter_home(home));
    return home;
}

Result<void> enter_home(const stdfs::path& home) {
    // The owner is proved first: a home removed while this process owns it is made again there,
    // and its lock file taken again before anything is kept in it, or another process may own the
    // home by now; a process that lost the home makes nothing there.
    TRY(check_home_owner(home));
    return make_home(home);
}

Result<void> make_home(const stdfs::path& home) {
    const std::string named = "Corvane's home directory " + fs::display_path(home);
    struct stat st;
    // Checked ahead of make_dirs so the error can say what stands in the way. stat follows links,
    // so a link to a directory is accepted as the home.
    if (!home.empty() && ::stat(home.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return Error::os(ENOTDIR, "Corvane's home directory " + fs::not_a_directory(AT_FDCWD, home.native(), home));
    if (auto made = make_dirs(home); !made) return made.error().prefixed(named + " cannot be made: ");
    if (::chmod(home.c_str(), 0700) != 0) return fs::os_error(errno).prefixed(named + " cannot be made private: ");
    return {};
}

// Joins an error and its consequence into two sentences: "disk full" with "Nothing was saved."
// becomes "disk full. Nothing was saved." The text for a lost home already tells the user what to
// do, so it passes unchanged.
Error with_meaning(Error error, std::string_view meaning) {
    if (error.is(ErrorKind::HomeLost)) return error;
    if (!error.text.ends_with('.')) error.text += '.';
    error.text += ' ';
    error.text += meaning;
    return error;
}

Result<void> ensure_private_dir(const stdfs::path& path) {
    TRY(make_dirs(path));
    // create_directories leaves the mode of a new directory to the umask and does not alter an
    // existing one, so the mode is set here for both. Parents made on the way keep theirs.
    if (::chmod(path.c_str(), 0700) != 0) return fs::os_error(errno);
    return {};
}

Result<void> write_private(const stdfs::path& path, std::string_view bytes) {
    if (path.has_parent_path()) TRY(enter_home(path.parent_path()));
    // With links resolved first, the file behind a link is replaced and the link itself survives.
    const stdfs::path target = resolve_links(path);
    const stdfs::path dir = target.has_parent_path() ? target.parent_path() : stdfs::path(".");

    // An existing document that cannot be opened for writing fails as an in-place write would.
    if (int e = fault::check("write_private.open")) return fs::os_error(e);
    struct stat st;
    if (::stat(target.c_str(), &st) == 0) {
        // Replacing a file takes rights on its directory, not on the file, so without this probe a
        // read-only document would be overwritten. The open does not truncate, so the old content
        // stays whole.
        fs::UniqueFd probe(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
        if (!probe.valid()) return fs::os_error(errno);
    }

    // The temporary file is made beside the target because a rename cannot cross file systems.
    fs::TempFile temp = TRY(fs::TempFile::create(dir, ".corvane-"));
    // The bytes are synced before the swap, so a crash should not leave a half-written document
    // under the final name.
    TRY(temp.write_and_sync(bytes, 0600));
    TRY(temp.replace(target));
    // The document is in place; a directory that cannot be synced is reported.
    return fs::sync_dir(dir);
}

namespace {

uint64_t allocated_bytes(const struct stat& st) {
    uint64_t blocks = static_cast<uint64_t>(st.st_blocks);
    // 2^55 blocks of 512 bytes make 2^64, one more than the type holds. An ordinary count of 8
    // blocks gives 4096 bytes.
    if (blocks >= (uint64_t{1} << 55)) return k_max;
    return blocks * 512;
}

// What an entry that is gone counts: nothing. Any other failure is answered.
Result<uint64_t> nothing_if_gone(Error error) {
    if (error.is_os(ENOENT)) return uint64_t{0};
    return error;
}

// The bytes allocated to the entry `name` of the open directory `parent` and everything below it,
// each entry examined relative to its own directory, no link followed; an entry gone meanwhile
// counts nothing.
Result<uint64_t> entry_size(int parent, const std::string& name) {
    uint64_t total = 0;
    fs::TreeWalk walk;
    walk.vanished_ok = true;
    walk.visit = [&](const fs::WalkEntry& entry) -> Result<bool> {
        auto st = entry.status();
        if (!st) return st.error().is_os(ENOENT) ? Result<bool>(false) : Result<bool>(st.release_error());
        // Only regular files add to the total; directories are entered but their own blocks are
        // not counted. The answer false keeps the walk from descending.
        if (S_ISREG(st->st_mode)) total = saturating_add(total, allocated_bytes(*st));
        return S_ISDIR(st->st_mode);
    };
    TRY(fs::walk_entry(parent, name, walk));
    return total;
}

}  // namespace

Result<uint64_t> directory_size(const stdfs::path& path) {
    // Opens the parent, so that `path` is measured as an entry whether it is a file or a
    // directory. A missing parent gives zero.
    auto parent = fs::DirectoryReader::open(path.parent_path());
    if (!parent) return nothing_if_gone(parent.release_error());
    return entry_size(parent->fd(), path.filename());
}

Result<StorageUsage> usage(const stdfs::path& home) {
    StorageUsage result;
    auto opened = fs::DirectoryReader::open(home);
    if (!opened) {
        // A home that does not exist yet uses no space, so the zeroed record is the answer.
        if (opened.error().is_os(ENOENT)) return result;
        return opened.release_error();
    }
    while (auto name = TRY(opened->next())) {
        const uint64_t size = TRY(entry_size(opened->fd(), *name));
        result.total_bytes = saturating_add(result.total_bytes, size);
        if (const char* cls = classify(*name)) {
            if (std::strcmp(cls, "cache") == 0)
                result.cache_bytes = saturating_add(result.cache_bytes, size);
            else
                result.persistent_bytes = saturating_add(result.persistent_bytes, size);
        }
    }
    return result;
}

Result<StorageReadiness> readiness(const stdfs::path& path) {
    StorageReadiness r;
    int64_t forced = g_free_bytes_override.load();
    if (forced >= 0) {
        r.available_bytes = static_cast<uint64_t>(forced);
    } else {
        struct statvfs st;
        if (::statvfs(path.c_str(), &st) != 0) return fs::os_error(errno);
        // The product of blocks and block size is formed in 128 bits, where it cannot overflow,
        // and is then capped. f_bavail counts the blocks open to unprivileged users, which can be
        // fewer than all free ones.
        unsigned __int128 bytes = static_cast<unsigned __int128>(st.f_bavail) * st.f_frsize;
        r.available_bytes = bytes > k_max ? k_max : static_cast<uint64_t>(bytes);
    }
    r.required_bytes = k_free_space_reserve;
    // Having exactly the reserve is enough.
    r.sufficient = r.available_bytes >= r.required_bytes;
    return r;
}

std::mutex& logs_lock() {
    // One mutex for the whole process, made on first use. Code that must not overlap with
    // clear_logs has to hold it, and must let it go before calling clear_logs, since the mutex is
    // not recursive.
    static std::mutex lock;
    return lock;
}

Result<void> clear_logs(const stdfs::path& home) {
    std::lock_guard lock(logs_lock());
    return fs::remove_tree(home, "logs");
}

void set_free_bytes_override(int64_t bytes) { g_free_bytes_override.store(bytes); }

}  // namespace corvane::storage
