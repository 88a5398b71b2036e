#pragma once
// The one walk of a directory tree that every area uses (sizing, removing, scanning, copying).
// It recurses on no stack but its own, on the heap, and holds at most k_held_levels directories
// open however deep the tree goes: a level that falls out of that window lets its descriptor go
// and is opened again from its child's ".." when the walk climbs back to it, and only when it is
// still the very directory that was walked (same device and inode). Every directory is entered
// from its parent's descriptor with O_NOFOLLOW|O_DIRECTORY, so a link is never followed and a
// folder swapped for a link is refused. Each directory's names are read whole when it is entered
// and visited in the order the file system listed them, a directory before its contents.
// No state: safe from any thread.
#include <cstddef>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "lib/result.h"

namespace corvane::fs {

// Directories a walk holds open at once, below the one it started from (which its caller holds).
inline constexpr size_t k_held_levels = 32;

// One entry met by a walk, valid for the call it is passed to.
struct WalkEntry {
    int parent;                             // the held descriptor of the directory that lists it
    const std::string& name;                // its name there
    const std::vector<std::string>& path;   // the names from where the walk started down to it
    // Its metadata, a link not followed.
    Result<struct stat> status() const;
};

struct TreeWalk {
    // Every entry, before the contents of a directory; answers true to walk into it (it must be a
    // directory, opened without following a link). An error ends the walk and is its answer.
    std::function<Result<bool>(const WalkEntry&)> visit;
    // A directory that was walked into, once its last entry was visited, its parent held again.
    std::function<Result<void>(const WalkEntry&)> leave = {};
    // A directory that is gone when it is to be walked into is passed over instead of failing.
    bool vanished_ok = false;
    // How the failure to open a directory that was to be walked into is told; as it is without one.
    std::function<Error(const WalkEntry&, Error)> open_failed = {};
};

// Walks every entry below the open directory `dir` (not `dir` itself, which stays the caller's).
Result<void> walk_below(int dir, const TreeWalk& walk);
// Walks the entry `name` of the open directory `parent` and, when it is walked into, below it.
Result<void> walk_entry(int parent, const std::string& name, const TreeWalk& walk);

}  // namespace corvane::fs
