#include "lib/tree_walk.h"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <unistd.h>
#include <utility>

#include "lib/fault.h"
#include "lib/fs.h"

namespace corvane::fs {

Result<struct stat> WalkEntry::status() const {
    struct stat st;
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno);
    return st;
}

namespace {

// One directory of the walk's path: its listing, how far it was visited, and its descriptor while
// it is held.
struct Level {
    UniqueFd owned;       // none once let go (or for the start, which the caller holds)
    int borrowed = -1;    // the caller's descriptor at the start
    dev_t device = 0;
    ino_t inode = 0;
    std::vector<std::string> names;
    size_t next = 0;

    int fd() const { return borrowed >= 0 ? borrowed : owned.get(); }
};

// The names of the open directory `dir`, read through a descriptor of its own so that the held
// one keeps no position and any earlier reading of it does not matter.
Result<std::vector<std::string>> listing(int dir) {
    UniqueFd own(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own.valid()) return os_error(errno);
    DirectoryReader reader = TRY(DirectoryReader::adopt(std::move(own)));
    std::vector<std::string> names;
    while (auto name = TRY(reader.next())) names.push_back(std::move(*name));
    return names;
}

Result<void> identify(Level& level) {
    struct stat st;
    if (::fstat(level.fd(), &st) != 0) return os_error(errno);
    level.device = st.st_dev;
    level.inode = st.st_ino;
    return {};
}

std::string shown(const std::vector<std::string>& path) {
    std::string out;
    for (const auto& name : path) out += (out.empty() ? "" : "/") + name;
    return display_path(out);
}

// Holds `parent` again, which was let go, through the ".." of its child `child` (at `path`): refused
// unless it is the same directory that was walked, so a folder moved out of it meanwhile leads
// nowhere outside.
Result<void> hold_again(Level& parent, int child, const std::vector<std::string>& path) {
    if (int e = fault::check("fs.walk_reopen")) return os_error(e);
    UniqueFd up(::openat(child, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up.valid()) return os_error(errno);
    struct stat st;
    if (::fstat(up.get(), &st) != 0) return os_error(errno);
    if (st.st_dev != parent.device || st.st_ino != parent.inode)
        return Error(shown(path) + " was moved while its tree was walked");
    parent.owned = std::move(up);
    return {};
}

Result<void> run(Level start, const TreeWalk& walk) {
    TRY(identify(start));
    std::vector<Level> stack;
    stack.push_back(std::move(start));
    std::vector<std::string> path;
    for (;;) {
        if (stack.back().next == stack.back().names.size()) {
            if (stack.size() == 1) return {};
            // The directory on top is done: its parent is held again before it is let go, then
            // told of it.
            Level done = std::move(stack.back());
            stack.pop_back();
            Level& parent = stack.back();
            if (parent.fd() < 0) TRY(hold_again(parent, done.fd(), path));
            (void)done.owned.close();
            if (walk.leave) TRY(walk.leave(WalkEntry{parent.fd(), path.back(), path}));
            path.pop_back();
            continue;
        }
        Level& top = stack.back();
        path.push_back(top.names[top.next++]);
        const std::string& name = path.back();
        if (!TRY(walk.visit(WalkEntry{top.fd(), name, path}))) {
            path.pop_back();
            continue;
        }
        Level child;
        int error = fault::check("fs.walk_open");
        if (!error) {
            child.owned = UniqueFd(::openat(top.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child.owned.valid()) error = errno;
        }
        if (error == ENOENT && walk.vanished_ok) {
            path.pop_back();
            continue;
        }
        if (error) return walk.open_failed ? walk.open_failed(WalkEntry{top.fd(), name, path}, os_error(error))
                                           : os_error(error);
        TRY(identify(child));
        child.names = TRY(listing(child.fd()));
        stack.push_back(std::move(child));
        // The level that falls out of the window lets its descriptor go; the start never does.
        if (stack.size() > k_held_levels + 1) (void)stack[stack.size() - 1 - k_held_levels].owned.close();
    }
}

}  // namespace

Result<void> walk_below(int dir, const TreeWalk& walk) {
    Level start;
    start.borrowed = dir;
    start.names = TRY(listing(dir));
    return run(std::move(start), walk);
}

Result<void> walk_entry(int parent, const std::string& name, const TreeWalk& walk) {
    Level start;
    start.borrowed = parent;
    start.names = {name};
    return run(std::move(start), walk);
}

}  // namespace corvane::fs
