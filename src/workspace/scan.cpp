#include "workspace/scan.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "lib/fs.h"
#include "text_file/text_file.h"
#include "workspace/paths.h"

namespace stdfs = std::filesystem;

namespace corvane::workspace {

namespace {

struct DirCloser {
    DIR* dir;
    ~DirCloser() { if (dir) ::closedir(dir); }
};

Result<std::string> read_whole(const stdfs::path& path) {
    fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fs::os_error(errno);
    std::string out;
    char buffer[text_file::k_chunk_size];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fs::os_error(errno);
        }
        if (n == 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}


}  // namespace

Result<void> collect_sandbox_files(const stdfs::path& root, const stdfs::path& directory,
                                   std::vector<SandboxFile>& list) {
    DirCloser dir{::opendir(directory.c_str())};
    if (!dir.dir) return fs::os_error(errno);
    for (;;) {
        errno = 0;
        struct dirent* entry = ::readdir(dir.dir);
        if (!entry) {
            if (errno != 0) return fs::os_error(errno);
            break;
        }
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        stdfs::path path = directory / entry->d_name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) return fs::os_error(errno);
        if (S_ISDIR(st.st_mode)) {
            TRY(collect_sandbox_files(root, path, list));
        } else if (S_ISREG(st.st_mode)) {
            auto full = fs::components(path);
            auto base = fs::components(root);
            if (full.size() < base.size() || !std::equal(base.begin(), base.end(), full.begin()))
                return Error("Agent output escaped the sandbox workspace");
            std::vector<fs::Component> rest(full.begin() + static_cast<long>(base.size()), full.end());
            list.push_back(SandboxFile{portable_path(fs::join_components(rest)), path, st});
        } else if (S_ISLNK(st.st_mode)) {
            return Error("Agent output contains a symbolic link at " + fs::lossy_utf8(path.native()));
        } else {
            return Error("Agent output contains an unsupported special file at " + fs::lossy_utf8(path.native()));
        }
    }
    return {};
}

Result<std::optional<std::string>> text_preview(const stdfs::path& path, uint64_t size) {
    if (size > k_preview_bytes) return std::optional<std::string>();
    std::string content = TRY(read_whole(path));
    if (content.find('\0') != std::string::npos) return std::optional<std::string>();
    if (content.size() >= 3 && content.compare(0, 3, "\xEF\xBB\xBF") == 0) content.erase(0, 3);
    if (!fs::is_valid_utf8(content)) return std::optional<std::string>();
    return std::optional<std::string>(std::move(content));
}

Result<std::vector<model::AgentWorkspaceChange>> scan_changes(const model::AgentWorkspaceCapture& capture) {
    std::unordered_map<std::string, const model::AgentOriginalFile*> originals;
    for (const auto& f : capture.files) originals.emplace(f.path, &f);
    std::unordered_set<std::string> seen;

    std::vector<SandboxFile> walk;
    TRY(collect_sandbox_files(capture.workspace, capture.workspace, walk));
    if (walk.size() > capture.files.size() + k_scan_extra_files)
        return Error("The Agent sandbox produced too many files to review safely");

    std::vector<model::AgentWorkspaceChange> changes;
    uint64_t total = 0;
    for (const auto& file : walk) {
        seen.insert(file.path);
        uint64_t size = static_cast<uint64_t>(file.metadata.st_size);
        if (total > UINT64_MAX - size) return Error("Agent output size overflow");
        total += size;
        if (total > k_scan_total_bytes) return Error("The Agent sandbox output exceeds the 1 GiB review limit");
        std::string hash = TRY(text_file::current_hash(file.absolute));
        auto it = originals.find(file.path);
        const model::AgentOriginalFile* original = it == originals.end() ? nullptr : it->second;
        if (original && original->hash == hash) continue;

        auto proposed_text = TRY(text_preview(file.absolute, size));
        std::optional<std::string> original_text;
        if (original) original_text = TRY(text_preview(original->baseline, original->size));
        auto proposed_mime = TRY(image_mime_type(file.absolute));
        std::optional<std::string> original_mime;
        if (original) original_mime = TRY(image_mime_type(original->baseline));

        model::AgentWorkspaceChange change;
        change.path = file.path;
        change.kind = original ? "modified" : "created";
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
        auto mime = TRY(image_mime_type(original.baseline));
        auto text = TRY(text_preview(original.baseline, original.size));
        model::AgentWorkspaceChange change;
        change.path = original.path;
        change.kind = "deleted";
        change.content_kind = mime ? "image" : text ? "text" : "binary";
        change.original_hash = original.hash;
        change.original_text = std::move(text);
        change.byte_length = 0;
        changes.push_back(std::move(change));
    }

    if (changes.size() > k_scan_max_changes) return Error("The Agent sandbox changed more than 2,000 files");
    std::stable_sort(changes.begin(), changes.end(),
                     [](const auto& a, const auto& b) { return a.path < b.path; });
    return changes;
}

}  // namespace corvane::workspace
