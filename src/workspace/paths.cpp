/*
 * Turns paths into a comparable text form, decides which relative paths a task may change, and
 * opens the task's own files for reading. A proposed path first goes through
 * validate_relative_path, then through one of the authorize functions, which compare its portable
 * text with the selection held in the capture. Contents are reached through open_task_file, which
 * picks the baseline or the working copy as the starting directory; read_task_file and
 * image_mime_type build on it. Refusals come back as Error values, and their texts name
 * working-copy files by the path below the workspace where possible.
 */
#include "workspace/paths.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/fs.h"
#include "lib/utf8.h"

namespace stdfs = std::filesystem;

namespace corvane::workspace {

namespace {

constexpr const char* k_outside_scope = "The Agent produced a file outside the selected source scope";

// How a refusal names a file of the working copy: by its path below it, as the change list does.
std::string named_below(const stdfs::path& workspace, const stdfs::path& file) {
    // For workspace /t/w and file /t/w/a/b.txt the result is a/b.txt. A file elsewhere, or the
    // workspace itself, has nothing below the base to name and is shown by its full path.
    const auto base = fs::components(workspace);
    const auto full = fs::components(file);
    if (full.size() <= base.size() || !std::equal(base.begin(), base.end(), full.begin())) return fs::display_path(file);
    return portable_path(fs::join_components(std::vector<fs::Component>(full.begin() + static_cast<long>(base.size()), full.end())));
}

}  // namespace

std::string portable_path(const stdfs::path& path) {
    std::string out;
    for (const auto& c : fs::components(path)) {
        // Skipping the other kinds means "../a" and "a" give the same text, so callers run
        // validate_relative_path first when that difference matters.
        if (c.kind != fs::Component::Kind::Normal) continue;
        if (!out.empty()) out.push_back('/');
        out += utf8::lossy(c.name);
    }
    return out;
}

std::optional<stdfs::path> common_ancestor(const std::vector<stdfs::path>& paths) {
    if (paths.empty()) return std::nullopt;
    std::vector<std::vector<fs::Component>> split;
    split.reserve(paths.size());
    for (const auto& p : paths) split.push_back(fs::components(p));
    size_t n = split[0].size();
    // n can only shrink: it starts at the length of the first path and is cut to the prefix shared
    // with each path in turn. For /a/b/c and /a/b/d it goes from 4 (the root counts as one) to 3,
    // giving /a/b.
    for (const auto& s : split) {
        size_t k = 0;
        while (k < n && k < s.size() && s[k] == split[0][k]) ++k;
        n = k;
    }
    if (n == 0) return std::nullopt;
    std::vector<fs::Component> shared(split[0].begin(), split[0].begin() + static_cast<long>(n));
    for (;;) {
        stdfs::path candidate = fs::join_components(shared);
        struct stat st;
        // A single path, or the same file given twice, shares the file name too, so a regular file
        // is shortened to its parent. A candidate that stat cannot reach is returned as it is.
        if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return candidate;
        shared.pop_back();
        if (shared.empty()) return std::nullopt;
    }
}

std::optional<std::string> image_mime_type_of(std::string_view head) {
    const auto* b = reinterpret_cast<const unsigned char*>(head.data());
    const size_t n = head.size();
    static constexpr unsigned char k_png[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    // Each length test comes before its comparison, so a short or empty head falls through to no
    // type instead of being read past its end.
    if (n >= 8 && std::memcmp(b, k_png, 8) == 0) return "image/png";
    if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return "image/jpeg";
    if (n >= 6 && (std::memcmp(b, "GIF87a", 6) == 0 || std::memcmp(b, "GIF89a", 6) == 0)) return "image/gif";
    // Bytes 4 to 7 hold the RIFF chunk size, which varies by file, so they are left out of the
    // comparison.
    if (n >= 12 && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "WEBP", 4) == 0) return "image/webp";
    return std::nullopt;
}

Result<std::optional<std::string>> image_mime_type(const model::AgentWorkspaceCapture& capture,
                                                   const stdfs::path& file) {
    fs::RegularFile opened = TRY(open_task_file(capture, file));
    // Twelve bytes are enough for the longest signature tested, the WebP one.
    return image_mime_type_of(TRY(fs::read_at_most(opened.fd.get(), 12)));
}

Result<fs::RegularFile> open_task_file(const model::AgentWorkspaceCapture& capture, const stdfs::path& file) {
    // The baseline is a sibling of the working copy in the task directory, so its location is
    // derived from the workspace path.
    const stdfs::path baseline = capture.workspace.parent_path() / "baseline";
    if (fs::starts_with_path(file, baseline) && !fs::same_path(file, baseline))
        return fs::open_regular_beneath(baseline, file, k_baseline_link);
    return fs::open_regular_beneath(capture.workspace, file,
                                    std::string(k_sandbox_escape) + " at " + named_below(capture.workspace, file));
}

Result<std::string> read_task_file(const model::AgentWorkspaceCapture& capture, const stdfs::path& file,
                                   uint64_t limit, std::string_view too_large) {
    fs::RegularFile opened = TRY(open_task_file(capture, file));
    // The read uses the descriptor that was just checked, so swapping the name afterwards cannot
    // change which file is read.
    return fs::read_limited(opened.fd.get(), limit, too_large);
}

Result<void> check_path_text(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return Error("Agent change paths cannot leave the workspace");
    return {};
}

Result<stdfs::path> validate_relative_path(const stdfs::path& path) {
    TRY(check_path_text(path.native()));
    auto parts = fs::components(path);
    if (parts.empty() || parts[0].kind == fs::Component::Kind::Root)
        return Error("Agent change paths must be relative");
    // A ".." is refused wherever it stands, even in a/../b, which would end up inside again.
    for (const auto& c : parts)
        if (c.kind != fs::Component::Kind::Normal) return Error("Agent change paths cannot leave the workspace");
    // The path is returned unchanged; a caller that needs one spelling per file must rebuild it
    // from its components.
    return path;
}

Result<void> authorize(const model::AgentWorkspaceCapture& capture, const stdfs::path& path) {
    std::string p = portable_path(path);
    for (const auto& selected : capture.selected_paths)
        if (p == selected) return {};
    for (const auto& d : capture.selected_directories) {
        if (d == "." || d == p) return {};
        // The separator test keeps names that merely share a prefix apart: for directory "src",
        // "src/a.c" passes, but "srcx/a.c" has 'x' at index 3 and does not.
        if (p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/') return {};
    }
    return Error(k_outside_scope);
}

Result<void> authorize_created_output(const model::AgentWorkspaceCapture& capture, const stdfs::path& path) {
    if (authorize(capture, path)) return {};
    // A copied-text task has no neighbouring files to add to, so the wider rule for new files
    // below does not apply to it.
    if (capture.apply_target) return Error(k_outside_scope);
    auto parent_of = [](const stdfs::path& p) {
        auto parts = fs::components(p);
        if (!parts.empty()) parts.pop_back();
        return parts;
    };
    // A new file may also sit directly beside a selected file: selecting docs/a.md admits
    // docs/b.md but not docs/sub/b.md. Top-level files have an empty parent and so count as
    // neighbours of each other.
    auto parent = parent_of(path);
    for (const auto& selected : capture.selected_paths) {
        bool is_directory = false;
        for (const auto& d : capture.selected_directories)
            if (d == selected) is_directory = true;
        // A selected directory opens up its contents, which authorize has already tested, not the
        // entries beside it.
        if (is_directory) continue;
        if (parent_of(selected) == parent) return {};
    }
    return Error(k_outside_scope);
}

Result<void> authorize_proposed(const model::AgentWorkspaceCapture& capture, const stdfs::path& path) {
    std::string p = portable_path(path);
    // A path known from the capture must be in the selection itself; the allowance for neighbours
    // is kept for paths the capture does not list.
    for (const auto& f : capture.files)
        if (f.path == p) return authorize(capture, path);
    return authorize_created_output(capture, path);
}

Result<void> validate_sandbox_file(const stdfs::path& workspace, const stdfs::path& file) {
    // Both sides are resolved, so a workspace that is itself reached through a link still compares
    // correctly with its files.
    stdfs::path root = TRY(fs::real_path(workspace));
    stdfs::path target = TRY(fs::real_path(file));
    if (!fs::starts_with_path(target, root))
        return Error(std::string(k_sandbox_escape) + " at " + named_below(workspace, file));
    struct stat st;
    // lstat looks at the last component itself, so a link that points to a regular file inside the
    // workspace passes the test above and is refused here.
    if (::lstat(file.c_str(), &st) != 0) return fs::os_error(errno);
    if (!S_ISREG(st.st_mode)) return Error("Agent output is not a regular file at " + named_below(workspace, file));
    return {};
}

}  // namespace corvane::workspace
