#include "capture_files/capture_files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <linux/openat2.h>
#include <mutex>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "lib/fault.h"
#include "lib/tree_walk.h"
#include "lib/utf8.h"
#include "platform/native_bridge.h"
#include "storage/storage.h"
#include "text_file/text_file.h"
#include "workspace/paths.h"
#include "workspace/task_cleanup.h"

namespace stdfs = std::filesystem;

namespace corvane::capture_files {

namespace {

std::string shown(const stdfs::path& path) { return fs::display_path(path); }

// A failure to reach `path`: a path that is not there says so in plain words, naming it; any other
// failure is the path and the system's text. The cause stays the system's error either way.
Error path_error(const stdfs::path& path, const Error& cause) {
    if (cause.is_os(ENOENT) || cause.is_os(ENOTDIR)) return Error::os(cause.os_errno, shown(path) + " does not exist");
    return cause.prefixed(shown(path) + ": ");
}

Error changed_after_scan(const stdfs::path& path) { return Error(shown(path) + " changed after the workspace was scanned"); }
Error changed_while_copied(const stdfs::path& path) {
    return Error(shown(path) + " changed while it was copied into the Agent sandbox");
}

// Whether an absolute path has no empty, "." or ".." component, so that the path is its own
// canonical path exactly when no component is a link.
bool plain_absolute(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    size_t start = 1;
    while (start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return path.size() == 1 || path.back() != '/';
}

// The status of `path` (a final link not followed) when one look-up that follows no link at all
// finds it: then no component is a link and the path is its own canonical path. None when that
// cannot be shown this way (a link on the way, any error, a kernel without openat2).
std::optional<struct stat> status_if_canonical(const stdfs::path& path) {
    if (!plain_absolute(path.native())) return std::nullopt;
    open_how how{};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    fs::UniqueFd fd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
    if (!fd.valid()) return std::nullopt;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    return st;
}

stdfs::path rel_path(const RelPath& parts) {
    stdfs::path out;
    for (const auto& p : parts) out /= p;
    return out;
}

// The components of `path` below `root`, or none when it is not under it.
std::optional<RelPath> strip_root(const stdfs::path& path, const stdfs::path& root) {
    auto full = fs::components(path);
    auto base = fs::components(root);
    if (full.size() < base.size() || !std::equal(base.begin(), base.end(), full.begin())) return std::nullopt;
    RelPath out;
    for (size_t i = base.size(); i < full.size(); ++i) {
        if (full[i].kind != fs::Component::Kind::Normal) return std::nullopt;
        out.push_back(full[i].name);
    }
    return out;
}

// Every directory enters the set with its ancestors, so one already there has them too.
void insert_with_ancestors(std::set<RelPath>& directories, RelPath path) {
    for (;;) {
        if (!directories.insert(path).second || path.empty()) return;
        path.pop_back();
    }
}

uint64_t elapsed_ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

}  // namespace

size_t worker_count(const std::optional<std::string>& value) {
    if (!value) return 2;
    std::string_view s(*value);
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return 2;
    uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 2;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        if (n > (UINT64_MAX - digit) / 10) return 2;
        n = n * 10 + digit;
    }
    if (n == 0) return 1;
    return static_cast<size_t>(std::min<uint64_t>(n, 4));
}

uint64_t required_space(uint64_t total_bytes) {
    unsigned __int128 wanted = static_cast<unsigned __int128>(total_bytes) * 2 + k_copy_margin;
    uint64_t capped = wanted > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(wanted);
    return std::max(capped, storage::k_free_space_reserve);
}

Result<struct stat> regular_metadata(const stdfs::path& path) {
    // The system would look up only the bytes before a NUL, which is another path.
    if (path.native().find('\0') != std::string::npos) return fs::os_error(EINVAL).prefixed(shown(path) + ": ");
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return path_error(path, fs::os_error(errno));
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
        return Error(shown(path) + " is not a regular file or directory (symbolic links are not supported)");
    return st;
}

Result<fs::UniqueFd> open_regular(const stdfs::path& path) {
    // O_NONBLOCK keeps a FIFO from blocking the open; reads of a regular file ignore it, so it stays.
    fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    const int open_error = errno;
    const std::string not_regular = shown(path) + " is not a regular file";
    if (!fd.valid()) return open_error == ELOOP ? Error(not_regular) : path_error(path, fs::os_error(open_error));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return fs::os_error(errno).prefixed(shown(path) + ": ");
    if (!S_ISREG(st.st_mode)) return Error(not_regular);
    return fd;
}

namespace {

// The status of `path` (as regular_metadata), refused with `changed` unless `expected` accepts it
// and the path is still its own canonical path. The status is read before the canonical path, so
// a status that `expected` refuses is reported as a change even when the path no longer resolves.
Result<struct stat> checked_status(const stdfs::path& path, const std::function<bool(const struct stat&)>& expected,
                                   Error (*changed)(const stdfs::path&)) {
    if (auto fast = status_if_canonical(path); fast && (S_ISDIR(fast->st_mode) || S_ISREG(fast->st_mode))) {
        if (!expected(*fast)) return changed(path);
        return *fast;
    }
    struct stat st = TRY(regular_metadata(path));
    if (!expected(st)) return changed(path);
    stdfs::path real = TRY(fs::real_path(path));
    if (!fs::same_path(real, path)) return changed(path);
    return st;
}

}  // namespace

Result<Manifest> preflight(const std::vector<std::string>& paths, CaptureControl& control) {
    if (paths.empty() || paths.size() > k_max_selected)
        return Error("Select between 1 and 100 files or directories for Agent mode");
    std::vector<stdfs::path> resolved;
    std::vector<bool> is_dir;
    for (const auto& text : paths) {
        TRY(control.check());
        stdfs::path path(text);
        if (fs::components(path).empty() || fs::components(path)[0].kind != fs::Component::Kind::Root)
            return Error("Agent workspace paths must be absolute");
        TRY(regular_metadata(path));
        stdfs::path real = TRY(fs::real_path(path));
        struct stat st;
        if (::stat(real.c_str(), &st) != 0) return fs::os_error(errno);
        resolved.push_back(real);
        is_dir.push_back(S_ISDIR(st.st_mode));
    }

    Manifest m;
    if (resolved.size() == 1 && is_dir[0]) {
        m.root = resolved[0];
    } else {
        auto ancestor = workspace::common_ancestor(resolved);
        if (!ancestor) return Error("The selected paths do not share a workspace root");
        m.root = *ancestor;
    }
    struct stat root_st;
    if (::stat(m.root.c_str(), &root_st) != 0 || !S_ISDIR(root_st.st_mode))
        return Error("The Agent workspace root must be a directory");
    for (size_t i = 0; i < resolved.size(); ++i) {
        auto rel = strip_root(resolved[i], m.root);
        if (!rel) return Error("A selected path is outside the workspace root");
        std::string portable = rel->empty() ? "." : workspace::portable_path(rel_path(*rel));
        m.selected_paths.push_back(portable);
        if (is_dir[i]) m.selected_directories.push_back(portable);
    }

    // Scan starts: a selected directory absorbs everything selected inside it.
    std::vector<std::pair<std::vector<fs::Component>, stdfs::path>> sorted;
    for (const auto& p : resolved) sorted.emplace_back(fs::components(p), p);
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
        return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
                                            [](const fs::Component& x, const fs::Component& y) {
                                                if (x.kind != y.kind) return x.kind < y.kind;
                                                return x.name < y.name;
                                            });
    });
    std::vector<stdfs::path> starts;
    for (const auto& [parts, path] : sorted) {
        bool covered = false;
        for (const auto& kept : starts)
            if (fs::starts_with_path(path, kept)) covered = true;
        if (!covered) starts.push_back(path);
    }

    std::vector<RelPath> file_keys;  // each file's relative path as components, for sorting
    m.directories.insert(RelPath{});
    // One entry of the walk, at `entry` (`rel` below the root); answers whether it is a directory.
    auto take = [&](const stdfs::path& entry, const std::optional<RelPath>& rel) -> Result<bool> {
        TRY(control.check());
        if (!rel) return Error("A selected path escaped its workspace");
        if (rel->size() > k_max_depth) return Error("CAPTURE_DEPTH_LIMIT");
        stdfs::path relative = rel_path(*rel);
        if (!utf8::is_valid(relative.native())) return Error("The selected path is not valid UTF-8");
        struct stat st = TRY(regular_metadata(entry));
        bool directory = S_ISDIR(st.st_mode);
        if (directory) {
            insert_with_ancestors(m.directories, *rel);
        } else {
            RelPath parent = *rel;
            if (!parent.empty()) parent.pop_back();
            insert_with_ancestors(m.directories, parent);
            uint64_t size = static_cast<uint64_t>(st.st_size);
            if (m.total_bytes > UINT64_MAX - size) return Error("Agent input size overflow");
            uint64_t total = m.total_bytes + size;
            if (total > k_max_bytes || m.files.size() >= k_max_files)
                return Error("The selected Agent input exceeds 20,000 files or 1 GiB");
            m.total_bytes = total;
            TRY(open_regular(entry));
            m.files.push_back(InputFile{entry, relative, size});
            file_keys.push_back(*rel);
        }
        if (m.directories.size() + m.files.size() > k_max_entries) return Error("CAPTURE_ENTRY_LIMIT");
        control.update(false, [&](CaptureProgress& p) {
            p.discovered_files = m.files.size();
            p.discovered_directories = m.directories.size();
            p.total_bytes = m.total_bytes;
            p.current_path = workspace::portable_path(relative);
        });
        return directory;
    };
    for (const auto& start : starts) {
        const std::optional<RelPath> start_rel = strip_root(start, m.root);
        if (!TRY(take(start, start_rel))) continue;
        // Below a selected directory every directory is opened from its parent, never through a
        // link; the depth limit ends the walk long before it holds many of them.
        fs::UniqueFd top(::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!top.valid()) return path_error(start, fs::os_error(errno));
        auto entry_path = [&](const fs::WalkEntry& entry) {
            stdfs::path path = start;
            for (const auto& name : entry.path) path /= name;
            return path;
        };
        fs::TreeWalk walk;
        walk.visit = [&](const fs::WalkEntry& entry) -> Result<bool> {
            RelPath rel = *start_rel;
            rel.insert(rel.end(), entry.path.begin(), entry.path.end());
            return take(entry_path(entry), rel);
        };
        walk.open_failed = [&](const fs::WalkEntry& entry, Error error) {
            return path_error(entry_path(entry), error);
        };
        TRY(fs::walk_below(top.get(), walk));
    }
    std::vector<size_t> order(m.files.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return file_keys[a] < file_keys[b]; });
    std::vector<InputFile> sorted_files;
    sorted_files.reserve(order.size());
    for (size_t i : order) sorted_files.push_back(std::move(m.files[i]));
    m.files = std::move(sorted_files);
    control.update(true, [&](CaptureProgress& p) {
        p.discovered_files = m.files.size();
        p.discovered_directories = m.directories.size();
        p.total_bytes = m.total_bytes;
        p.total_files = m.files.size();
    });
    return m;
}

Result<void> read_checked(int fd, const stdfs::path& path, uint64_t size, CaptureControl& control,
                          const std::function<Result<void>(std::string_view)>& chunk) {
    char buffer[text_file::k_chunk_size];
    uint64_t total = 0;
    for (;;) {
        TRY(control.check());
        if (int e = fault::check("capture.read")) return fs::os_error(e);
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fs::os_error(errno);
        }
        if (n == 0) {
            if (total != size) return Error(shown(path) + " changed size during capture");
            return control.check();
        }
        total += static_cast<uint64_t>(n);
        if (total > size) return Error(shown(path) + " grew during capture");
        TRY(chunk(std::string_view(buffer, static_cast<size_t>(n))));
        control.update(false, nullptr);
    }
}

Result<void> checked_copy(const stdfs::path& source, const stdfs::path& destination, uint64_t size,
                          CaptureControl& control) {
    fs::UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!out.valid()) return fs::os_error(errno);
    TRY(control.check());
    fs::UniqueFd in = TRY(open_regular(source));
    TRY(read_checked(in.get(), source, size, control,
                     [&](std::string_view bytes) { return fs::write_all(out.get(), bytes); }));
    TRY(in.close());
    struct stat st;
    if (::stat(source.c_str(), &st) != 0) return fs::os_error(errno);
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) return fs::os_error(errno);
    return out.close();
}

Result<std::string> checked_hash(const stdfs::path& path, uint64_t size, CaptureControl& control) {
    TRY(control.check());
    fs::UniqueFd in = TRY(open_regular(path));
    text_file::Sha256 hash;
    TRY(read_checked(in.get(), path, size, control, [&](std::string_view bytes) -> Result<void> {
        hash.update(bytes);
        return {};
    }));
    return hash.finish_hex();
}

namespace {

// Files from this size on are verified by one thread per hash, and their copies are written in
// blocks by the copy threads beside a thread that hashes the source; below it, starting a thread
// costs more than it saves.
constexpr uint64_t k_parallel_hash_bytes = 4 << 20;
// The share of a large file one copy thread takes at a time.
constexpr uint64_t k_copy_block_bytes = 1 << 20;

// Creates a streamed copy, failing if it exists; it stays open so that it is hashed back from the
// very file that was written.
Result<fs::UniqueFd> create_copy(const stdfs::path& path) {
    fs::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd.valid()) return fs::os_error(errno);
    return fd;
}

// The first failure among threads working on one file; the others stop at their next chunk.
class FirstFailure {
public:
    void set(Error error) {
        std::lock_guard lock(m_mutex);
        if (!m_error) m_error = std::move(error);
        m_failed.store(true, std::memory_order_release);
    }
    // Records a failed result.
    template <typename T>
    void keep(const Result<T>& result) {
        if (!result) set(result.error());
    }
    bool failed() const { return m_failed.load(std::memory_order_acquire); }
    std::optional<Error> take() {
        std::lock_guard lock(m_mutex);
        return std::move(m_error);
    }

private:
    std::mutex m_mutex;
    std::optional<Error> m_error;
    std::atomic<bool> m_failed{false};
};

// The hash of an open file read from its start; stops early once `others` failed.
Result<std::string> hash_from_start(int fd, const stdfs::path& path, uint64_t size, CaptureControl& control,
                                    const FirstFailure* others = nullptr) {
    TRY(control.check());
    if (::lseek(fd, 0, SEEK_SET) != 0) return fs::os_error(errno);
    text_file::Sha256 hash;
    TRY(read_checked(fd, path, size, control, [&](std::string_view bytes) -> Result<void> {
        if (others && others->failed()) return Error("Capture worker stopped");
        hash.update(bytes);
        return {};
    }));
    return hash.finish_hex();
}

// Runs `job` on a new thread, or answers false when no thread can be started.
template <typename Job>
bool start_thread(std::vector<std::thread>& threads, Job job) {
    try {
        threads.emplace_back(std::move(job));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// Copies the source's blocks into both copies, each block from one read; several threads may run
// it at once, each taking the next block from `next`.
Result<void> copy_blocks(int in, const stdfs::path& source, int one, int two, uint64_t size, std::atomic<uint64_t>& next,
                         CaptureControl& control, const FirstFailure& others) {
    char buffer[text_file::k_chunk_size];
    for (;;) {
        const uint64_t start = next.fetch_add(k_copy_block_bytes, std::memory_order_relaxed);
        if (start >= size) return {};
        const uint64_t end = std::min(size, start + k_copy_block_bytes);
        for (uint64_t at = start; at < end;) {
            TRY(control.check());
            if (others.failed()) return Error("Capture worker stopped");
            if (int e = fault::check("capture.read")) return fs::os_error(e);
            ssize_t n = ::pread(in, buffer, static_cast<size_t>(std::min<uint64_t>(sizeof buffer, end - at)),
                                static_cast<off_t>(at));
            if (n < 0) {
                if (errno == EINTR) continue;
                return fs::os_error(errno);
            }
            if (n == 0) return Error(shown(source) + " changed size during capture");
            std::string_view bytes(buffer, static_cast<size_t>(n));
            TRY(fs::write_all_at(one, bytes, at));
            TRY(fs::write_all_at(two, bytes, at));
            at += static_cast<uint64_t>(n);
            control.update(false, nullptr);
        }
    }
}

// Writes both copies of a large file with `copiers` threads while another thread hashes the
// source from its own read, and answers that hash: the source's hash before the copies are
// verified (a source changed meanwhile leaves a copy or the later hash of the source different).
Result<std::string> split_double_copy(int in, const stdfs::path& source, int one, int two, uint64_t size,
                                      CaptureControl& control, size_t copiers) {
    FirstFailure failure;
    std::optional<Result<std::string>> hashed;
    auto hash_source = [&] {
        hashed = [&]() -> Result<std::string> {
            TRY(control.check());
            fs::UniqueFd own = TRY(open_regular(source));
            return hash_from_start(own.get(), source, size, control, &failure);
        }();
        failure.keep(*hashed);
    };
    std::atomic<uint64_t> next{0};
    auto copy = [&] { failure.keep(copy_blocks(in, source, one, two, size, next, control, failure)); };
    auto guarded = [&](auto job) {
        return [&failure, job] {
            try {
                job();
            } catch (...) {
                failure.set(Error("Capture worker failed"));
            }
        };
    };
    std::vector<std::thread> helpers;
    const bool hashing = start_thread(helpers, guarded(hash_source));
    for (size_t k = 1; k < copiers; ++k)
        if (!start_thread(helpers, guarded(copy))) break;
    guarded(copy)();
    for (auto& t : helpers) t.join();
    if (!hashing && !failure.failed()) hash_source();
    if (auto error = failure.take()) return std::move(*error);
    return hashed->release_value();
}

// Writes both copies from one read of the source (large files: see split_double_copy) and answers
// the hash of the source before the copies are verified; for a small file it is taken from exactly
// the bytes that were copied.
Result<std::string> hashed_double_copy(const stdfs::path& source, int one, int two, uint64_t size,
                                       CaptureControl& control, size_t copiers) {
    TRY(control.check());
    fs::UniqueFd in = TRY(open_regular(source));
    std::string hash;
    if (size >= k_parallel_hash_bytes) {
        hash = TRY(split_double_copy(in.get(), source, one, two, size, control, copiers));
    } else {
        text_file::Sha256 sha;
        TRY(read_checked(in.get(), source, size, control, [&](std::string_view bytes) -> Result<void> {
            sha.update(bytes);
            TRY(fs::write_all(one, bytes));
            return fs::write_all(two, bytes);
        }));
        hash = sha.finish_hex();
    }
    struct stat st;
    if (::fstat(in.get(), &st) != 0) return fs::os_error(errno);
    TRY(in.close());
    for (int out : {one, two})
        if (::fchmod(out, st.st_mode & 07777) != 0) return fs::os_error(errno);
    return hash;
}

using HashJob = std::function<Result<std::string>()>;

// Takes the given hashes of one file, at once when the file is large, and answers true when every
// hash equals `expected`; the first failed hash in the given order is the error.
Result<bool> all_hash_to(const std::vector<HashJob>& jobs, uint64_t size, const std::string& expected) {
    std::vector<std::optional<Result<std::string>>> hashes(jobs.size());
    std::vector<std::thread> helpers;
    for (size_t k = 1; size >= k_parallel_hash_bytes && k < jobs.size(); ++k) {
        // Without a helper thread the remaining hashes run here, one after another.
        if (!start_thread(helpers, [&, k] {
                try {
                    hashes[k] = jobs[k]();
                } catch (...) {
                    hashes[k] = Result<std::string>(Error("Capture worker failed"));
                }
            }))
            break;
    }
    if (!jobs.empty()) hashes[0] = jobs[0]();
    for (auto& t : helpers) t.join();
    for (size_t k = helpers.size() + 1; k < jobs.size(); ++k) hashes[k] = jobs[k]();
    bool same = true;
    for (auto& h : hashes) {
        if (!*h) return h->error();
        if (h->value() != expected) same = false;
    }
    return same;
}

}  // namespace

bool clones_supported(const stdfs::path& source, const stdfs::path& task_root) {
    const stdfs::path probe = task_root / ".clone-probe";
    if (!fs::clone_file(source, probe)) return false;
    ::unlink(probe.c_str());
    return true;
}

Result<model::AgentOriginalFile> copy_file(const InputFile& file, const stdfs::path& workspace_dir,
                                           const stdfs::path& baseline_dir, CaptureControl& control, bool try_clones,
                                           size_t copiers) {
    TRY(control.check());
    std::string portable = workspace::portable_path(file.relative);
    control.update(false, [&](CaptureProgress& p) { p.current_path = portable; });
    auto as_scanned = [&](const struct stat& st) {
        return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == file.size;
    };
    struct stat st = TRY(checked_status(file.source, as_scanned, changed_after_scan));
    uint32_t mode = static_cast<uint32_t>(st.st_mode & 0xFFFF);

    stdfs::path ws = workspace_dir / file.relative;
    stdfs::path bl = baseline_dir / file.relative;
    // The source is hashed before the copies are made and again after, and every copy that was
    // written (not cloned) is hashed after writing; all must agree. The later hashes run at once.
    std::string hash;
    std::vector<HashJob> verify{[&] { return checked_hash(file.source, file.size, control); }};
    fs::UniqueFd ws_fd, bl_fd;
    if (try_clones) {
        hash = TRY(checked_hash(file.source, file.size, control));
        TRY(control.check());
        bool ws_cloned = TRY(platform::desktop::try_cheap_snapshot(file.source, ws));
        if (!ws_cloned) TRY(checked_copy(file.source, ws, file.size, control));
        TRY(control.check());
        bool bl_cloned = TRY(platform::desktop::try_cheap_snapshot(file.source, bl));
        if (!bl_cloned) TRY(checked_copy(file.source, bl, file.size, control));
        if (!ws_cloned) verify.push_back([&] { return checked_hash(ws, file.size, control); });
        if (!bl_cloned) verify.push_back([&] { return checked_hash(bl, file.size, control); });
    } else {
        ws_fd = TRY(create_copy(ws));
        bl_fd = TRY(create_copy(bl));
        hash = TRY(hashed_double_copy(file.source, ws_fd.get(), bl_fd.get(), file.size, control, copiers));
        verify.push_back([&] { return hash_from_start(ws_fd.get(), ws, file.size, control); });
        verify.push_back([&] { return hash_from_start(bl_fd.get(), bl, file.size, control); });
    }
    TRY(control.check());
    if (!TRY(all_hash_to(verify, file.size, hash))) return changed_while_copied(file.source);
    for (fs::UniqueFd* copy : {&ws_fd, &bl_fd})
        if (copy->valid()) TRY(copy->close());
    TRY(checked_status(file.source, as_scanned, changed_while_copied));

    model::AgentOriginalFile record;
    record.path = portable;
    record.source = file.source;
    record.baseline = bl;
    record.hash = hash;
    record.size = file.size;
    record.mode = mode;
    record.read_only = (mode & 0222) == 0;
    return record;
}

Result<model::AgentWorkspaceCapture> materialize(const Manifest& manifest, const stdfs::path& task_root,
                                                 CaptureControl& control, size_t workers) {
    const stdfs::path workspace_dir = task_root / "workspace";
    const stdfs::path baseline_dir = task_root / "baseline";
    control.phase("preparing");
    for (const RelPath& r : manifest.directories) {
        TRY(control.check());
        stdfs::path rel = rel_path(r);
        stdfs::path src = r.empty() ? manifest.root : manifest.root / rel;
        TRY(checked_status(src, [](const struct stat& st) { return S_ISDIR(st.st_mode); }, changed_after_scan));
        for (const stdfs::path& base : {workspace_dir, baseline_dir}) {
            stdfs::path target = r.empty() ? base : base / rel;
            if (::mkdir(target.c_str(), 0777) != 0) return fs::os_error(errno);
        }
    }
    control.phase("copying");

    const size_t count = manifest.files.size();
    // Where the task's file system cannot clone, both copies are written from one read.
    const bool try_clones = count > 0 && clones_supported(manifest.files[0].source, task_root);
    const size_t threads = std::min(count, std::clamp<size_t>(workers, 1, 4));
    // Copy threads left without a file of their own share the large files of the others.
    const size_t copiers = threads == 0 ? 1 : std::clamp<size_t>(workers, 1, 4) / threads;
    std::atomic<uint64_t> next{0};
    std::mutex error_mutex;
    std::optional<Error> first_error;
    std::vector<std::vector<model::AgentOriginalFile>> results(threads);
    for (auto& list : results) list.reserve(count / threads + 1);
    auto fail = [&](Error error, bool replace) {
        std::lock_guard lock(error_mutex);
        if (replace || !first_error) first_error = std::move(error);
        control.stop();
    };
    auto work = [&](size_t slot) {
        try {
            for (;;) {
                if (control.cancelled() || control.stopped()) return;
                uint64_t i = next.fetch_add(1, std::memory_order_relaxed);
                if (i >= count) return;
                auto copied = copy_file(manifest.files[i], workspace_dir, baseline_dir, control, try_clones, copiers);
                if (!copied) {
                    fail(copied.error(), false);
                    return;
                }
                uint64_t size = copied->size;
                control.update(false, [&](CaptureProgress& p) {
                    p.completed_files += 1;
                    p.completed_bytes += size;
                });
                results[slot].push_back(copied.release_value());
            }
        } catch (...) {
            fail(Error("Capture worker failed"), true);
        }
    };
    std::vector<std::thread> started;
    for (size_t t = 0; t < threads; ++t) {
        try {
            if (int e = fault::check("capture.spawn_thread"); e && t > 0)
                throw std::system_error(e, std::generic_category());
            started.emplace_back(work, t);
        } catch (const std::system_error& e) {
            // The threads already running stop at their next chunk; the capture still ends.
            fail(fs::os_error(e.code().value()), false);
            break;
        }
    }
    for (auto& t : started) t.join();

    if (first_error) return *first_error;
    TRY(control.check());
    std::vector<model::AgentOriginalFile> files;
    for (auto& list : results)
        for (auto& f : list) files.push_back(std::move(f));
    if (files.size() != count) return Error("Capture did not finish every file");
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    control.update(true, nullptr);

    model::AgentWorkspaceCapture capture;
    capture.root = manifest.root;
    capture.workspace = workspace_dir;
    capture.selected_paths = manifest.selected_paths;
    capture.selected_directories = manifest.selected_directories;
    capture.files = std::move(files);
    return capture;
}

Result<model::AgentWorkspaceCapture> capture(const std::vector<std::string>& paths, CaptureControl& control) {
    auto started = std::chrono::steady_clock::now();
    control.phase("scanning");
    Manifest manifest = TRY(preflight(paths, control));
    auto scanned = std::chrono::steady_clock::now();
    TRY(control.check());
    stdfs::path home = TRY(storage::app_home());
    storage::StorageReadiness space = TRY(storage::readiness(home));
    uint64_t required = required_space(manifest.total_bytes);
    if (space.available_bytes < required)
        return Error("Insufficient storage: " + std::to_string(required) + " bytes required, " +
                     std::to_string(space.available_bytes) + " bytes available");
    stdfs::path root = TRY(workspace::create_task_root());
    const char* env = std::getenv("CORVANE_CAPTURE_WORKERS");
    size_t workers = worker_count(env ? std::optional<std::string>(env) : std::nullopt);
    auto outcome = materialize(manifest, root, control, workers);
    if (!outcome) {
        control.phase("cleaning");
        Result<void> removed = fs::remove_tree(root);
        if (int e = fault::check("capture.cleanup")) removed = fs::os_error(e);
        if (!removed) std::fprintf(stderr, "Capture scratch cleanup failed: %s\n", removed.error_text().c_str());
    }
    auto now = std::chrono::steady_clock::now();
    std::fprintf(stderr, "Capture %llu: files=%zu, bytes=%llu, workers=%zu, preflight_ms=%llu, snapshot_ms=%llu, success=%s\n",
                 static_cast<unsigned long long>(control.id()), manifest.files.size(),
                 static_cast<unsigned long long>(manifest.total_bytes), workers,
                 static_cast<unsigned long long>(elapsed_ms(started, scanned)),
                 static_cast<unsigned long long>(elapsed_ms(scanned, now)), outcome.ok() ? "true" : "false");
    std::fflush(stderr);
    return outcome;
}

}  // namespace corvane::capture_files
