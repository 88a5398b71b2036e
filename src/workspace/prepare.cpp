/*
 * Checks a list of reviewed changes against the capture, the working copy and the user's source
 * files, and turns it into an ordered list of operations held in memory. For each change
 * prepare_changes validates and authorizes the path, reads the staged bytes and compares their
 * hash with the reviewed one, then checks the source side, using original_snapshot for files that
 * already existed. The first failure ends the whole preparation, so a caller gets either a
 * complete plan or an error. selection_candidate does the matching checks for a copied-text task,
 * whose result is one text instead of a plan.
 */
#include "workspace/prepare.h"

#include <cerrno>
#include <map>
#include <set>
#include <sys/stat.h>

#include "lib/fs.h"
#include "lib/message.h"
#include "lib/utf8.h"
#include "text_file/text_file.h"
#include "workspace/paths.h"

namespace stdfs = std::filesystem;

namespace corvane::workspace {

namespace {

using text_file::sha256_hex;

// Whether `path` lies under `root` (or is it), compared component by component.
bool lies_under(const stdfs::path& path, const stdfs::path& root) {
    auto p = path.begin();
    // Whole components are compared, so /a/b lies under /a while /ab does not. Nothing is resolved
    // here; a caller that cares about links must pass real paths.
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// Walks up from the created file's parent to the nearest existing directory, which must be a
// real directory inside the source root; the missing ones on the way are to be created.
Result<void> collect_missing_parents(const stdfs::path& root, const stdfs::path& target, std::set<stdfs::path>& directories) {
    const Error escapes("Agent file parent escapes the source workspace");
    stdfs::path current = target.parent_path();
    if (current.empty() || current == target) return Error("Agent file has no parent directory");
    std::vector<stdfs::path> missing;
    for (;;) {
        struct stat st;
        // lstat makes a link in the parent chain fail the directory test, even if it points to a
        // directory.
        if (::lstat(current.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return Error("Agent file parent is not a regular directory");
            // Links higher up are not visible to the lstat above, so the real paths are compared
            // before the walk accepts this directory.
            if (!lies_under(TRY(fs::real_path(current)), TRY(fs::real_path(root)))) return escapes;
            break;
        }
        if (errno != ENOENT) return fs::os_error(errno);
        // A missing source root is refused, not created: the walk may only collect directories
        // strictly below it.
        if (!lies_under(current, root) || current.lexically_normal() == root.lexically_normal()) return escapes;
        missing.push_back(current);
        stdfs::path parent = current.parent_path();
        if (parent.empty() || parent == current) return escapes;
        current = std::move(parent);
    }
    // The walk collects the deepest directory first. For target /src/a/b/c.txt with /src/a missing
    // it holds /src/a/b, then /src/a; the set puts /src/a first and merges directories shared by
    // several new files. An error return above leaves the set untouched.
    directories.insert(missing.begin(), missing.end());
    return {};
}

}  // namespace

Result<OriginalSnapshot> original_snapshot(const model::AgentWorkspaceCapture& capture,
                                           const model::AgentOriginalFile& original) {
    struct stat st;
    // lstat is used so that a link put in place of the captured file is refused, even when the
    // file it leads to has the same content.
    if (::lstat(original.source.c_str(), &st) != 0) return fs::os_error(errno);
    if (!S_ISREG(st.st_mode)) return Error(fill("{} is no longer the captured regular file", fs::display_path(original.source)));
    // Two copies must match the captured hash: the user's file, to show that an Apply would not
    // overwrite newer edits, and the baseline copy below, to show that an undo can restore the
    // original.
    std::string current = TRY(text_file::current_hash(original.source));
    if (current != original.hash)
        return Error(fill("{} changed outside Corvane. No Agent files were applied.", original.path));
    // The baseline copy holds exactly the captured size; anything longer is not the original.
    std::string bytes = TRY(read_task_file(capture, original.baseline, original.size,
                                           "The private Agent baseline failed integrity verification"));
    if (sha256_hex(bytes) != original.hash) return Error("The private Agent baseline failed integrity verification");
    return OriginalSnapshot{original.source, std::move(bytes), original.hash, original.mode, original.read_only};
}

Result<std::vector<PreparedAgentChange>> prepare_changes(const model::AgentWorkspaceCapture& capture,
                                                         const std::vector<model::AgentWorkspaceChange>& changes) {
    if (changes.empty() || changes.size() > k_max_apply_changes)
        return Error("The Agent must produce between 1 and 2,000 changed files");

    // The map holds pointers into capture.files, which stays unchanged for the whole call.
    std::map<std::string, const model::AgentOriginalFile*> originals;
    for (const auto& original : capture.files) originals.emplace(original.path, &original);
    std::set<std::string> seen;
    std::set<stdfs::path> directories;  // path order is component by component: parents first
    uint64_t total = 0;
    std::vector<PreparedAgentChange> records;

    for (const auto& change : changes) {
        // Interior "." components pass the guard; the file is named, looked up and counted once
        // without them.
        const stdfs::path relative = fs::join_components(fs::components(TRY(validate_relative_path(change.path))));
        const std::string key = portable_path(relative);
        // The key is the normalised text, so "a/./b" and "a/b" count as the same file. Two
        // operations on one file would make the source checks below wrong for the second.
        if (!seen.insert(key).second) return Error("The Agent proposed the same file more than once");
        // A change to an existing file needs the selection itself; only a created file may use the
        // allowance for files beside a selected one.
        if (change.kind == "modified" || change.kind == "deleted")
            TRY(authorize(capture, relative));
        else if (change.kind == "created")
            TRY(authorize_created_output(capture, relative));
        else
            return Error("The Agent proposed an unsupported file operation");

        const stdfs::path staged = capture.workspace / relative;
        if (change.kind == "deleted") {
            auto original = originals.find(key);
            if (original == originals.end()) return Error("A deleted Agent file is missing its capture snapshot");
            struct stat st;
            // The reviewed deletion is the absence of the staged file. lstat also finds a dangling
            // link, so that too counts as the file having come back.
            if (::lstat(staged.c_str(), &st) == 0) return Error("A reviewed deletion exists again in staging");
            if (errno != ENOENT) return fs::os_error(errno);
            records.push_back({PreparedAgentChange::Delete{TRY(original_snapshot(capture, *original->second))}});
            continue;
        }

        TRY(validate_sandbox_file(capture.workspace, staged));
        // The limit is shared by all changes: after 600 MiB have been read, the next file may have
        // at most 424 MiB. As no read exceeds what is left, total stays within the limit and the
        // subtraction cannot wrap.
        std::string bytes =
            TRY(read_task_file(capture, staged, k_max_apply_bytes - total, "The Agent changes exceed the 1 GiB Apply limit"));
        total += bytes.size();
        if (!change.proposed_hash) return Error("An Agent output is missing its staged Hash");
        // The hash is taken over the very bytes that go into the plan, so later edits in the
        // working copy do not alter what was checked.
        if (sha256_hex(bytes) != *change.proposed_hash)
            return Error(fill("{} changed after review. Apply was stopped.", change.path));

        if (change.kind == "created") {
            const stdfs::path target = capture.root / relative;
            struct stat st;
            // A created file must not replace something the user has put there since; a link of
            // that name counts as existing, whatever it points to.
            if (::lstat(target.c_str(), &st) == 0)
                return Error(fill("{} now exists. No files were applied.", change.path));
            if (errno != ENOENT) return fs::os_error(errno);
            TRY(collect_missing_parents(capture.root, target, directories));
            records.push_back({PreparedAgentChange::Create{target, std::move(bytes)}});
            continue;
        }

        // A modification needs its captured original, both to show that the source is unchanged
        // and to carry the old bytes for an undo.
        auto original = originals.find(key);
        if (original == originals.end()) return Error("A modified Agent file is missing its capture snapshot");
        records.push_back({PreparedAgentChange::Write{TRY(original_snapshot(capture, *original->second)), std::move(bytes)}});
    }

    std::vector<PreparedAgentChange> plan;
    plan.reserve(directories.size() + records.size());
    // Directories go ahead of the file records, as a new file can be written only once its parent
    // exists.
    for (const auto& directory : directories) plan.push_back({PreparedAgentChange::CreateDirectory{directory}});
    for (auto& record : records) plan.push_back(std::move(record));
    return plan;
}

Result<std::string> selection_candidate(const model::AgentWorkspaceCapture& capture,
                                        const std::vector<model::AgentWorkspaceChange>& changes) {
    if (!capture.apply_target) return Error("The Agent workspace is not a copied selection");
    if (changes.size() != 1) return Error("A copied-text Agent run must change only selection.txt");
    const auto& change = changes.front();
    // All three fields must match; creating or deleting selection.txt is refused just as a change
    // to another file is.
    if (change.path != "selection.txt" || change.kind != "modified" || change.content_kind != "text")
        return Error("The Agent must return the copied text by modifying selection.txt");
    const stdfs::path file = capture.workspace / "selection.txt";
    TRY(validate_sandbox_file(capture.workspace, file));
    std::string text =
        TRY(read_task_file(capture, file, k_max_selection_bytes, "The Agent selection result exceeds 128 KiB"));
    if (!change.proposed_hash) return Error("The Agent selection result is missing its Hash");
    // The hash is compared before the content checks, so text edited after the review is reported
    // as changed, not as invalid or empty.
    if (sha256_hex(text) != *change.proposed_hash) return Error("The Agent selection changed after Review");
    if (text.size() > k_max_selection_bytes) return Error("The Agent selection result exceeds 128 KiB");
    if (!utf8::is_valid(text)) return Error("The Agent selection result is not valid UTF-8");
    // An empty result is refused even when its hash matches the review, so an accepted result has
    // at least one byte.
    if (text.empty()) return Error("The Agent selection result is empty");
    return text;
}

}  // namespace corvane::workspace
