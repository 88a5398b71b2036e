/*
 * Creates and deletes task directories in the home's workspaces. Deleting is narrowed first: the
 * name must start with task- and the directory must lie directly in workspaces. Only then is the
 * tree removed, and the result of that is ignored.
 */
#include "workspace/task_cleanup.h"

#include <cerrno>
#include <sys/stat.h>

#include "lib/fault.h"
#include "lib/fs.h"
#include "lib/utf8.h"
#include "storage/storage.h"

namespace stdfs = std::filesystem;

namespace corvane::workspace {

namespace {

bool is_task_name(const std::string& name) { return name.size() >= 5 && name.compare(0, 5, "task-") == 0; }

void remove_tree(const stdfs::path& path) { (void)fs::remove_tree(path); }

}  // namespace

Result<stdfs::path> create_task_root() {
    stdfs::path home = TRY(storage::app_home());
    stdfs::path workspaces = home / "workspaces";
    TRY(storage::ensure_private_dir(workspaces));
    stdfs::path root = workspaces / ("task-" + fs::uuid_v4());
    if (int e = fault::check("create_task_root")) return fs::os_error(e);
    if (::mkdir(root.c_str(), 0777) != 0) return fs::os_error(errno);
    // The umask can narrow the mode given to mkdir but not the one given to chmod, so this makes
    // it exactly 0700.
    if (::chmod(root.c_str(), 0700) != 0) return fs::os_error(errno);
    return root;
}

void cleanup(const model::AgentWorkspaceCapture& capture) {
    auto parts = fs::components(capture.workspace);
    if (parts.size() < 2) return;
    // For workspaces/task-1/workspace the first pop leaves task-1 as the name to test, the second
    // leaves workspaces to compare with the home's.
    parts.pop_back();
    const fs::Component& last = parts.back();
    if (last.kind != fs::Component::Kind::Normal || !utf8::is_valid(last.name) || !is_task_name(last.name)) return;
    stdfs::path root = fs::join_components(parts);
    parts.pop_back();
    auto home = storage::app_home();
    if (!home) return;
    if (!fs::same_path(fs::join_components(parts), home.value() / "workspaces")) return;
    remove_tree(root);
}

void cleanup_orphaned_tasks_except(const std::optional<stdfs::path>& keep) {
    auto home = storage::app_home();
    if (!home) return;
    stdfs::path workspaces = home.value() / "workspaces";
    auto dir = fs::DirectoryReader::open(workspaces);
    if (!dir) return;
    // Paths are gathered first and removed afterwards, so the directory does not change while it
    // is being read.
    std::vector<stdfs::path> doomed;
    for (;;) {
        auto name = dir->next();
        if (!name || !*name) break;
        if (!is_task_name(utf8::lossy(**name))) continue;
        stdfs::path path = workspaces / **name;
        if (keep && fs::same_path(*keep, path)) continue;
        auto st = dir->status(**name);
        if (!st || !S_ISDIR(st->st_mode)) continue;
        doomed.push_back(path);
    }
    for (const auto& path : doomed) remove_tree(path);
}

}  // namespace corvane::workspace
