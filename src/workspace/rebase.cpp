/*
 * Brings a task's baseline and working copy in line with what has been saved or undone. After an
 * Apply, rebase_applied_changes checks the user's files against the saved result, stages copies of
 * them, moves those into the baseline and rewrites capture.files; rebase_undone_changes runs the
 * same steps with each change reversed. reset builds a new working copy from the baseline, checks
 * it and swaps it in by renaming. Both paths prepare their files in a fresh directory under the
 * task root, which a RemoveTree guard deletes on return unless it has been disarmed.
 */
#include "workspace/rebase.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <map>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/fault.h"
#include "lib/random.h"
#include "storage/storage.h"
#include "lib/fs.h"
#include "lib/tree_walk.h"
#include "lib/message.h"
#include "text_file/text_file.h"
#include "workspace/image_versions.h"
#include "workspace/paths.h"

namespace stdfs = std::filesystem;

namespace corvane::workspace {

namespace {

// Clones the open file `source` into the new file `to` where the file system shares extents, else
// copies the bytes. The copy carries the source's permission bits either way.
Result<void> clone_or_copy(const fs::RegularFile& source, const stdfs::path& to) {
    // O_EXCL makes an existing name, link included, an error instead of a target to overwrite. The
    // file stays private to its owner until the final mode is set below.
    fs::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out.valid()) return fs::os_error(errno);
    // A failed clone is not reported, whatever its cause; the bytes are copied instead, and only a
    // failure of that copy ends the call.
    if (::ioctl(out.get(), FICLONE, source.fd.get()) != 0) TRY(copy_descriptor(source.fd.get(), out.get()));
    // fchmod sets the exact bits, whereas a mode passed to open would be reduced by the umask.
    if (::fchmod(out.get(), source.metadata.st_mode & 07777) != 0) return fs::os_error(errno);
    return {};
}

// Deletes a directory tree on every way out of a scope; errors are ignored.
struct RemoveTree {
    stdfs::path path;
    // An empty path disarms the guard, which is how a caller keeps a tree that has become
    // permanent.
    ~RemoveTree() {
        if (!path.empty()) (void)fs::remove_tree(path);
    }
};

bool normal_components_only(const std::string& path) {
    if (path.empty()) return false;
    // "a/b" passes, while "/a", "../a" and "a/./b" do not. A trailing separator shows up as an
    // empty last part and fails as well.
    for (const auto& part : stdfs::path(path)) {
        if (part.empty() || part == "." || part == ".." || part == "/") return false;
    }
    return !stdfs::path(path).is_absolute();
}

}  // namespace

// The directory `to` must already exist, as only the entries below it are created. An entry
// already present in it makes the copy fail, so callers pass a new, empty directory.
Result<void> copy_baseline_tree(const stdfs::path& from, const stdfs::path& to) {
    fs::UniqueFd dir(::open(from.empty() ? "." : from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return fs::os_error(errno);
    // Files and subdirectories are opened from their own directory without following a link.
    fs::TreeWalk walk;
    walk.visit = [&](const fs::WalkEntry& entry) -> Result<bool> {
        const struct stat st = TRY(entry.status());
        if (S_ISLNK(st.st_mode)) return Error(k_baseline_link);
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            return Error("The private Agent baseline contains an unsupported entry");
        stdfs::path source = from;
        stdfs::path target = to;
        // The walk gives names relative to its start, so the same names are appended to both roots
        // to get the matching source and target.
        for (const auto& name : entry.path) {
            source /= name;
            target /= name;
        }
        if (S_ISREG(st.st_mode)) {
            TRY(clone_or_copy(TRY(fs::open_regular_at(entry.parent, entry.name, source)), target));
            return false;
        }
        // The directory is made when it is visited, because the files inside it are created by
        // path and need their parent.
        if (::mkdir(target.c_str(), 0777) != 0) return fs::os_error(errno);
        return true;
    };
    return fs::walk_below(dir.get(), walk);
}

Result<void> rebase_applied_changes(model::AgentWorkspaceCapture& capture,
                                    const std::vector<model::AgentWorkspaceChange>& applied) {
    // A copied-text task has no source files to follow, so there is nothing to rebase and the call
    // succeeds.
    if (capture.apply_target) return {};
    const stdfs::path task_root = capture.workspace.parent_path();
    if (task_root.empty() || task_root == capture.workspace) return Error("Agent workspace has no task root");
    const stdfs::path baseline = task_root / "baseline";
    std::error_code ec;
    if (!stdfs::is_directory(baseline, ec)) return Error("The private Agent baseline is unavailable");

    // Staging sits beside the baseline, so the renames below stay within the task directory and
    // need not copy data. The first loop writes only here: if it fails, the baseline and
    // capture.files are as they were.
    const stdfs::path staging = task_root / ("baseline-rebase-" + uuid_v4());
    if (::mkdir(staging.c_str(), 0777) != 0) return fs::os_error(errno);
    RemoveTree remove_staging{staging};

    std::map<std::string, model::AgentOriginalFile> lookup;
    for (const auto& original : capture.files) lookup.emplace(original.path, original);
    std::vector<model::AgentOriginalFile> staged;
    std::vector<std::string> removed;

    for (const auto& change : applied) {
        const stdfs::path relative = fs::join_components(fs::components(TRY(validate_relative_path(change.path))));
        const std::string key = portable_path(relative);
        auto known = lookup.find(key);
        // A file in the capture must be within the selection, while one new to it is judged by the
        // rule for created files.
        if (known != lookup.end())
            TRY(authorize(capture, relative));
        else
            TRY(authorize_created_output(capture, relative));
        const stdfs::path user_file = known != lookup.end() ? known->second.source : capture.root / relative;

        struct stat st;
        // The user's file on disk decides the case: one that exists must match the proposed hash
        // and becomes a new original, whatever the kind says; one that is missing must belong to a
        // deletion.
        if (::lstat(user_file.c_str(), &st) == 0) {
            if (!S_ISREG(st.st_mode)) return Error(fill("{} is no longer a regular file", change.path));
            std::string current = TRY(text_file::current_hash(user_file));
            if (!change.proposed_hash || current != *change.proposed_hash)
                return Error(fill("{} did not match the saved Agent result", change.path));
            const stdfs::path copy = staging / relative;
            stdfs::create_directories(copy.parent_path(), ec);
            if (ec) return fs::os_error(ec.value());
            TRY(clone_or_copy(TRY(fs::open_regular_beneath(capture.root, user_file)), copy));
            // The user's file could change between hashing and cloning, so the copy is hashed
            // again before it may become the baseline.
            if (TRY(text_file::current_hash(copy)) != current)
                return Error("The saved Agent baseline failed integrity verification");
            model::AgentOriginalFile original;
            original.path = key;
            original.source = user_file;
            // This points into staging for now and is corrected once the file has been moved.
            original.baseline = copy;
            original.hash = current;
            original.size = static_cast<uint64_t>(st.st_size);
            original.mode = st.st_mode & 0xffff;
            // Read-only means that no write bit is set for anyone: 0444 gives true, while 0644
            // still has 0200 and gives false.
            original.read_only = (st.st_mode & 0222) == 0;
            staged.push_back(std::move(original));
        } else if (errno == ENOENT) {
            // A missing file is accepted only for a deletion without a proposed hash; otherwise
            // the expected content never reached the disk or has gone since.
            if (change.kind != "deleted" || change.proposed_hash)
                return Error(fill("{} was not saved", change.path));
            removed.push_back(key);
        } else {
            return fs::os_error(errno);
        }
    }

    for (const auto& path : removed) {
        lookup.erase(path);
        const stdfs::path relative = TRY(validate_relative_path(path));
        // A baseline copy that is already gone is fine, as its absence is the wanted result.
        if (::unlink((baseline / relative).c_str()) != 0 && errno != ENOENT) return fs::os_error(errno);
    }
    for (auto& original : staged) {
        const stdfs::path relative = TRY(validate_relative_path(original.path));
        const stdfs::path target = baseline / relative;
        stdfs::create_directories(target.parent_path(), ec);
        if (ec) return fs::os_error(ec.value());
        // A rename replaces an existing baseline copy atomically, and moves a new one into place.
        if (int e = fault::check("workspace.rebase_rename")) return fs::os_error(e);
        if (::rename(original.baseline.c_str(), target.c_str()) != 0) return fs::os_error(errno);
        original.baseline = target;
        // This replaces the entry of a known file or adds one for a new file, so later changes are
        // compared with the saved content.
        lookup[original.path] = original;
    }

    std::vector<model::AgentOriginalFile> files;
    files.reserve(lookup.size());
    for (auto& [path, original] : lookup) files.push_back(std::move(original));  // std::map: byte order
    // The list is replaced only after the last move, so an error on the way leaves capture.files
    // with its old entries.
    capture.files = std::move(files);
    return {};
}

// Swaps the before and after sides. Undoing a creation gives "deleted" with no proposed hash,
// which the rebase takes to mean that the file must be absent. Undoing a deletion gives "modified"
// with the old hash, and the rebase then expects the restored file with that content.
model::AgentWorkspaceChange inverse_change(const model::AgentWorkspaceChange& change) {
    model::AgentWorkspaceChange inverse;
    inverse.path = change.path;
    inverse.content_kind = change.content_kind;
    inverse.original_hash = change.proposed_hash;
    inverse.proposed_hash = change.original_hash;
    inverse.original_text = change.proposed_text;
    inverse.proposed_text = change.original_text;
    inverse.byte_length = 0;
    inverse.kind = change.original_hash ? "modified" : "deleted";
    return inverse;
}

Result<void> rebase_undone_changes(model::AgentWorkspaceCapture& capture,
                                   const std::vector<model::AgentWorkspaceChange>& undone) {
    std::vector<model::AgentWorkspaceChange> inverses;
    inverses.reserve(undone.size());
    // After an undo the user's files hold the original side of each change, so the reversed change
    // describes what should now be on disk.
    for (const auto& change : undone) inverses.push_back(inverse_change(change));
    return rebase_applied_changes(capture, inverses);
}

Result<void> reset(const model::AgentWorkspaceCapture& capture) {
    const stdfs::path workspace = capture.workspace;
    const stdfs::path task_root = workspace.parent_path();
    if (task_root.empty() || task_root == workspace) return Error("Agent workspace has no task root");
    const stdfs::path home = TRY(storage::app_home());
    const std::string name = task_root.filename().native();
    // The calls below rename and delete whole trees, so the task directory must first prove to be
    // a "task-" directory directly under the application's workspaces directory.
    if (name.rfind("task-", 0) != 0 || task_root.parent_path().lexically_normal() != (home / "workspaces").lexically_normal())
        return Error("Agent workspace is outside Corvane storage");
    std::error_code ec;
    if (!stdfs::is_directory(task_root / "baseline", ec)) return Error("The private Agent baseline is unavailable");

    const stdfs::path fresh = task_root / ("workspace-reset-" + uuid_v4());
    const stdfs::path previous = task_root / ("workspace-previous-" + uuid_v4());
    if (::mkdir(fresh.c_str(), 0777) != 0) return fs::os_error(errno);
    RemoveTree remove_fresh{fresh};

    // The new tree is completed and checked before the current workspace is touched; a damaged
    // baseline therefore ends the reset with the old working copy still in place.
    TRY(copy_baseline_tree(task_root / "baseline", fresh));
    for (const auto& original : capture.files) {
        // The path is joined to the new tree just below, so it must not be absolute or lead
        // upwards.
        if (!normal_components_only(original.path)) return Error("The private Agent baseline contains an invalid path");
        if (TRY(text_file::current_hash(fresh / original.path)) != original.hash)
            return Error("The private Agent baseline failed integrity verification");
    }

    if (int e = fault::check("workspace.reset_aside")) return fs::os_error(e);
    // The old workspace is moved aside, not deleted, so that it can be put back if the second
    // rename fails.
    if (::rename(workspace.c_str(), previous.c_str()) != 0) return fs::os_error(errno);
    int swap_error = fault::check("workspace.reset_swap");
    if (swap_error == 0 && ::rename(fresh.c_str(), workspace.c_str()) != 0) swap_error = errno;
    if (swap_error != 0) {
        // Between the two renames the workspace name does not exist, so a failed swap moves the
        // old tree back. If that fails too, both errors are reported and the old tree remains
        // under its workspace-previous name.
        if (::rename(previous.c_str(), workspace.c_str()) != 0) {
            const std::string rollback = fs::io_error_message(errno);
            return Error(fill("Agent workspace reset failed ({}); rollback failed ({})",
                              fs::io_error_message(swap_error), rollback));
        }
        return fs::os_error(swap_error);
    }
    // The new tree now carries the workspace name, so the guard is disarmed. The removals that
    // follow are tidying up: the reset has already taken effect, and their failure does not turn
    // it into an error.
    remove_fresh.path.clear();
    (void)fs::remove_tree(task_root, previous.filename());
    (void)fs::remove_tree(task_root, "review-copies");
    return {};
}

}  // namespace corvane::workspace
