/*
 * Lists, reads, writes and deletes files beneath one root directory, which is held as an open
 * descriptor. `open` has to succeed first, because later lookups start from that descriptor. A
 * tool call has its path argument checked and normalised as text, then the kernel resolves it with
 * openat2 and refuses whatever leaves the root, symlinks included. Both are needed: the text check
 * gives clear messages, while only the kernel sees what the names lead to at the moment of
 * opening. Failures come back as Error results passed up through TRY.
 */
#include "working_copy.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace corvane::agent_standin {

namespace {

// A file of exactly 1048576 bytes still passes the size check.
constexpr std::size_t k_max_read_bytes = 1 << 20;

std::string system_error(int error) { return std::strerror(error); }

// The `path` argument as a clean relative path ("." for the root when allowed).
Result<std::string> relative_path(const FreeJson& args, bool root_allowed) {
    if (!args.is_object() || !args.contains("path") || !args["path"].is_string())
        return Error("path must be a string");
    const std::string& path = args["path"].get_ref<const std::string&>();
    // System calls take the path as a C string and would stop at the NUL, opening another path
    // than the one checked here.
    if (path.find('\0') != std::string::npos) return Error("path must not contain NUL");
    if (!path.empty() && path[0] == '/') return Error("Absolute paths are not allowed: use a path relative to the working copy");
    std::string clean;
    std::size_t start = 0;
    // Splits at slashes and drops empty and "." parts, so "src//./a.txt" becomes "src/a.txt". The
    // last part sets `start` to size + 1, which ends the loop.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        // Refused even where it would stay inside, as in "a/../b". A name that merely begins with
        // dots, such as "..a", passes.
        if (part == "..") return Error("Paths must stay inside the working copy: `..` is not allowed");
        if (!clean.empty()) clean += '/';
        clean += part;
    }
    // Reached for "", "." and "./", which all mean the root.
    if (clean.empty()) {
        if (!root_allowed) return Error("path must name a file");
        return std::string(".");
    }
    return clean;
}

}  // namespace

Result<void> WorkingCopy::open(const std::string& root) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error("The working copy cannot be opened: " + system_error(errno));
    // Holding the descriptor ties later calls to this directory, even if its path is renamed or
    // replaced meanwhile.
    m_root = fs::UniqueFd(fd);
    return {};
}

Result<std::string> WorkingCopy::list_files(const FreeJson& args) {
    auto rel = TRY(relative_path(args, true));
    auto dir = fs::DirectoryReader::adopt(TRY(open_beneath(rel, O_RDONLY | O_DIRECTORY, 0)));
    if (!dir) return dir.release_error();
    std::vector<std::string> names;
    for (;;) {
        auto entry = dir->next();
        if (!entry || !*entry) break;
        std::string name = std::move(**entry);
        auto st = dir->status(name);
        // An entry whose status cannot be read is still listed, just without the slash. The slash
        // takes part in the sort, so "lib.h" comes before "lib/".
        if (st && S_ISDIR(st->st_mode)) name += "/";
        names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& name : names) out += name + "\n";
    return out.empty() ? std::string("(empty directory)") : out;
}

Result<std::string> WorkingCopy::read_file(const FreeJson& args) {
    auto rel = TRY(relative_path(args, false));
    fs::UniqueFd file = TRY(open_beneath(rel, O_RDONLY, 0));
    struct stat st;
    // The open descriptor is examined, not the path, so type and size belong to the very file that
    // is read below.
    if (::fstat(file.get(), &st) != 0) return Error(system_error(errno));
    if (!S_ISREG(st.st_mode)) return Error(rel + " is not a file");
    if (static_cast<std::size_t>(st.st_size) > k_max_read_bytes)
        return Error(rel + " is too large to read (" + std::to_string(st.st_size) + " bytes)");
    // The limit applies again because the file may have grown since fstat.
    return fs::read_limited(file.get(), k_max_read_bytes, rel + " is too large to read");
}

Result<std::string> WorkingCopy::write_file(const FreeJson& args) {
    auto rel = TRY(relative_path(args, false));
    // Checked before make_parents, so a call with bad content leaves no directories behind.
    if (!args.contains("content") || !args["content"].is_string()) return Error("content must be a string");
    const std::string& content = args["content"].get_ref<const std::string&>();
    // O_CREAT creates only the last component, so the directories above it must exist first.
    TRY(make_parents(rel));
    fs::UniqueFd file = TRY(open_beneath(rel, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    TRY(fs::write_all(file.get(), content));
    return "Wrote " + std::to_string(content.size()) + " bytes to " + rel;
}

Result<std::string> WorkingCopy::delete_file(const FreeJson& args) {
    auto rel = TRY(relative_path(args, false));
    // "a/b/c.txt" splits into "a/b" and "c.txt", and a bare "c.txt" has "." as its parent. Only
    // the parent is resolved through open_beneath, so a symlink as the last name is deleted itself
    // and its target stays.
    auto slash = rel.rfind('/');
    std::string parent = slash == std::string::npos ? "." : rel.substr(0, slash);
    std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    fs::UniqueFd dir = TRY(open_beneath(parent, O_RDONLY | O_DIRECTORY, 0));
    struct stat st;
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Error(system_error(errno));
    if (S_ISDIR(st.st_mode)) return Error(rel + " is a directory");
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return Error(system_error(errno));
    return "Deleted " + rel;
}

Result<fs::UniqueFd> WorkingCopy::open_beneath(const std::string& rel, int flags, unsigned mode) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // openat2 rejects a non-zero mode when nothing is to be created.
    how.mode = (flags & O_CREAT) ? mode : 0;
    // Symlinks that stay below the root are followed. Absolute ones, and those climbing above it,
    // fail.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    // The kernel answers EAGAIN when a concurrent rename keeps it from proving that the lookup
    // stayed beneath the root, and a retry can succeed.
    do {
        fd = ::syscall(SYS_openat2, m_root.get(), rel.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    if (fd < 0) {
        if (errno == EXDEV || errno == ELOOP) return Error(rel + " leads outside the working copy");
        return Error(rel + ": " + system_error(errno));
    }
    return fs::UniqueFd(static_cast<int>(fd));
}

// For "a/b/c.txt" this ensures "a", then "a/b". The last name has no slash after it and is left to
// the caller.
Result<void> WorkingCopy::make_parents(const std::string& rel) {
    std::size_t slash = 0;
    while ((slash = rel.find('/', slash)) != std::string::npos) {
        std::string dir = rel.substr(0, slash);
        auto opened = open_beneath(dir, O_RDONLY | O_DIRECTORY, 0);
        if (!opened) {
            auto cut = dir.rfind('/');
            std::string parent = cut == std::string::npos ? "." : dir.substr(0, cut);
            std::string name = cut == std::string::npos ? dir : dir.substr(cut + 1);
            // mkdirat has no beneath rule of its own, so it gets a checked parent descriptor and a
            // single name.
            fs::UniqueFd above = TRY(open_beneath(parent, O_RDONLY | O_DIRECTORY, 0));
            if (::mkdirat(above.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
                return Error(dir + ": " + system_error(errno));
            // EEXIST may mean that another process made the directory, or that a plain file holds
            // the name. Opening it again tells the two apart.
            TRY(open_beneath(dir, O_RDONLY | O_DIRECTORY, 0));
        }
        // Steps past this slash, or find would return it forever.
        ++slash;
    }
    return {};
}

}  // namespace corvane::agent_standin
