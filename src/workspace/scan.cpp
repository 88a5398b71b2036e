/*
 * Finds what the agent changed by hashing its working copy against the hashes kept at capture. The
 * walk first lists the regular files below the workspace; scan_changes then reads them one by one
 * under a shared byte budget, skips those whose hash is unchanged and describes the rest, taking
 * the old text from the baseline copy. Originals the walk did not meet become deletions. A link, a
 * special file or a passed limit ends the scan with an error, so a caller gets the whole sorted
 * list or none of it.
 */
#include "workspace/scan.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "lib/fs.h"
#include "lib/tree_walk.h"
#include "lib/utf8.h"
#include "text_file/text_file.h"
#include "workspace/paths.h"

namespace stdfs = std::filesystem;

namespace corvane::workspace {

namespace {

constexpr const char* k_review_limit = "The Agent sandbox output exceeds the 1 GiB review limit";

// What the scan needs of one file, from one read of it: its hash, its length and its first bytes
// (enough for the text preview and the image type). More than `budget` bytes are refused, so a
// file that grows while it is read ends the scan instead of holding it.
struct ReadBack {
    std::string hash;
    uint64_t size = 0;
    // Holds up to one byte more than the preview limit, so a file of exactly 1 MiB can be told
    // from a longer one.
    std::string head;
};

Result<ReadBack> read_back(const fs::RegularFile& file, uint64_t budget) {
    text_file::Sha256 hash;
    ReadBack out;
    for (;;) {
        const std::string chunk = TRY(fs::read_at_most(file.fd.get(), text_file::k_chunk_size));
        if (chunk.empty()) break;
        // out.size never passes budget, so the subtraction cannot wrap. With a budget of 10 and 8
        // bytes read, a chunk of 3 exceeds the remaining 2 and is refused before it is counted or
        // hashed.
        if (chunk.size() > budget - out.size) return Error(k_review_limit);
        out.size += chunk.size();
        hash.update(chunk);
        if (out.head.size() <= k_preview_bytes)
            out.head.append(chunk, 0, std::min<size_t>(chunk.size(), k_preview_bytes + 1 - out.head.size()));
    }
    out.hash = hash.finish_hex();
    return out;
}

// The first bytes of a captured original's baseline copy.
Result<ReadBack> baseline_head(const model::AgentWorkspaceCapture& capture, const model::AgentOriginalFile& original) {
    fs::RegularFile file = TRY(open_task_file(capture, original.baseline));
    ReadBack out;
    out.head = TRY(fs::read_at_most(file.fd.get(), k_preview_bytes + 1));
    // This is the length of the head, not of the file: a longer baseline shows as 1,048,577 bytes,
    // which is enough for preview_text to turn it down.
    out.size = out.head.size() > k_preview_bytes ? k_preview_bytes + 1 : out.head.size();
    return out;
}

std::optional<std::string> preview_text(const ReadBack& read) {
    if (read.size > k_preview_bytes || read.head.size() > k_preview_bytes) return std::nullopt;
    std::string content = read.head;
    // A zero byte is valid UTF-8, so the check further down would let it through.
    if (content.find('\0') != std::string::npos) return std::nullopt;
    if (content.size() >= 3 && content.compare(0, 3, "\xEF\xBB\xBF") == 0) content.erase(0, 3);
    if (!utf8::is_valid(content)) return std::nullopt;
    return content;
}

std::optional<std::string> mime_of(const ReadBack& read) {
    return image_mime_type_of(std::string_view(read.head).substr(0, 12));
}

}  // namespace

Result<void> collect_sandbox_files(const stdfs::path& root, const stdfs::path& directory,
                                   std::vector<SandboxFile>& list) {
    fs::UniqueFd dir(::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return fs::os_error(errno);
    const auto base = fs::components(root);
    fs::TreeWalk walk;
    // Directories are entered but not listed, so an empty one the agent made is no change.
    walk.visit = [&](const fs::WalkEntry& entry) -> Result<bool> {
        const struct stat st = TRY(entry.status());
        if (S_ISDIR(st.st_mode)) return true;
        stdfs::path path = directory;
        for (const auto& name : entry.path) path /= name;
        if (S_ISLNK(st.st_mode)) return Error("Agent output contains a symbolic link at " + fs::display_path(path));
        if (!S_ISREG(st.st_mode))
            return Error("Agent output contains an unsupported special file at " + fs::display_path(path));
        auto full = fs::components(path);
        // Whole components are compared, not text: with root /t/work, the path /t/work/a/b gives
        // a/b, while /t/work2/a does not match.
        if (full.size() < base.size() || !std::equal(base.begin(), base.end(), full.begin()))
            return Error("Agent output escaped the sandbox workspace");
        std::vector<fs::Component> rest(full.begin() + static_cast<long>(base.size()), full.end());
        const stdfs::path relative = fs::join_components(rest);
        // A change is applied by its path text, which names no file unless the name is UTF-8.
        if (!utf8::is_valid(relative.native()))
            return Error("Agent output has a file name that is not valid UTF-8 at " + fs::display_path(path));
        list.push_back(SandboxFile{portable_path(relative), path, st});
        return false;
    };
    return fs::walk_below(dir.get(), walk);
}

Result<std::optional<std::string>> text_preview(const model::AgentWorkspaceCapture& capture, const stdfs::path& path,
                                                uint64_t size) {
    // The caller's size only saves opening the file; one that has grown since is caught by reading
    // one byte past the limit.
    if (size > k_preview_bytes) return std::optional<std::string>();
    fs::RegularFile file = TRY(open_task_file(capture, path));
    ReadBack read;
    read.head = TRY(fs::read_at_most(file.fd.get(), k_preview_bytes + 1));
    read.size = read.head.size();
    return preview_text(read);
}

Result<std::vector<model::AgentWorkspaceChange>> scan_changes(const model::AgentWorkspaceCapture& capture) {
    std::unordered_map<std::string, const model::AgentOriginalFile*> originals;
    // The map points into capture.files, which stays untouched during the scan.
    for (const auto& f : capture.files) originals.emplace(f.path, &f);
    std::unordered_set<std::string> seen;

    std::vector<SandboxFile> walk;
    TRY(collect_sandbox_files(capture.workspace, capture.workspace, walk));
    if (walk.size() > capture.files.size() + k_scan_extra_files)
        return Error("The Agent sandbox produced too many files to review safely");

    std::vector<model::AgentWorkspaceChange> changes;
    uint64_t total = 0;
    for (const auto& file : walk) {
        // Noted before the hash test, or unchanged files would be reported as deleted below.
        seen.insert(file.path);
        uint64_t listed = static_cast<uint64_t>(file.metadata.st_size);
        // With 900 MiB read and a listed size of 200 MiB, only 124 MiB remain and the scan stops
        // before opening the file. The total that follows adds the bytes really read, and
        // unchanged files count too.
        if (listed > k_scan_total_bytes - total) return Error(k_review_limit);
        const ReadBack proposed = TRY(read_back(TRY(open_task_file(capture, file.absolute)), k_scan_total_bytes - total));
        total += proposed.size;
        const uint64_t size = proposed.size;
        const std::string& hash = proposed.hash;
        auto it = originals.find(file.path);
        const model::AgentOriginalFile* original = it == originals.end() ? nullptr : it->second;
        if (original && original->hash == hash) continue;

        auto proposed_text = preview_text(proposed);
        std::optional<std::string> original_text;
        auto proposed_mime = mime_of(proposed);
        std::optional<std::string> original_mime;
        if (original) {
            const ReadBack head = TRY(baseline_head(capture, *original));
            original_text = preview_text(head);
            original_mime = mime_of(head);
        }

        model::AgentWorkspaceChange change;
        change.path = file.path;
        change.kind = original ? "modified" : "created";
        // Both sides must be images for an image comparison. A text file replaced by a PNG is
        // "binary": the old side has no image type, and the PNG's first byte, 0x89, cannot start a
        // UTF-8 character, so there is no new text either.
        if (proposed_mime && (!original || original_mime))
            change.content_kind = "image";
        else if (!proposed_text || (original && !original_text))
            change.content_kind = "binary";
        else
            change.content_kind = "text";
        if (original) change.original_hash = original->hash;
        change.proposed_hash = hash;
        change.original_text = std::move(original_text);
        change.proposed_text = std::move(proposed_text);
        change.byte_length = size;
        changes.push_back(std::move(change));
    }

    for (const auto& original : capture.files) {
        if (seen.count(original.path)) continue;
        const ReadBack head = TRY(baseline_head(capture, original));
        auto mime = mime_of(head);
        auto text = preview_text(head);
        model::AgentWorkspaceChange change;
        change.path = original.path;
        change.kind = "deleted";
        change.content_kind = mime ? "image" : text ? "text" : "binary";
        change.original_hash = original.hash;
        change.original_text = std::move(text);
        change.byte_length = 0;
        changes.push_back(std::move(change));
    }

    // Deletions count too; exactly 2,000 changes still pass.
    if (changes.size() > k_scan_max_changes) return Error("The Agent sandbox changed more than 2,000 files");
    std::stable_sort(changes.begin(), changes.end(),
                     [](const auto& a, const auto& b) { return a.path < b.path; });
    return changes;
}

}  // namespace corvane::workspace
