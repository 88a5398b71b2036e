/*
 * Makes a private, checked copy of one side of a change and later writes that copy where the user
 * asks. prepare tests size and quota, copies the source, then hashes the copy rather than the
 * source, so the bytes checked are the bytes shown or saved. The ReviewCopy it returns owns the
 * copy's directory, which is how an error on any later step cleans up. The quota is counted from
 * disk on each call and nothing here locks it; the export command holds agent_lifecycle around
 * prepare.
 */
#include "review_export/review_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>

#include "lib/fs.h"
#include "lib/random.h"
#include "lib/utf8.h"
#include "storage/storage.h"
#include "text_file/text_file.h"
#include "workspace/image_versions.h"
#include "workspace/paths.h"

namespace stdfs = std::filesystem;

namespace corvane::review_export {

namespace {

// Lower case and without the dot, because can_open brings the extension into that form before it
// looks here.
constexpr std::array<std::string_view, 20> k_openable = {"pdf",  "docx", "xlsx", "pptx", "odt", "ods", "odp",
                                                          "txt",  "md",   "csv",  "tsv",  "json", "png", "jpg",
                                                          "jpeg", "webp", "gif",  "bmp",  "tif",  "tiff"};

// Stops at the maximum instead of wrapping, so that a huge sum still fails a limit check rather
// than looking small.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The last component of a path when it is a name.
std::optional<std::string> last_name(const std::string& path) {
    auto parts = fs::components(stdfs::path(path));
    if (parts.empty() || parts.back().kind != fs::Component::Kind::Normal) return std::nullopt;
    return parts.back().name;
}

struct ExistingCopies {
    uint64_t entries = 0;
    uint64_t bytes = 0;
};

// Every entry of `review-copies` is one copy; the bytes are the sizes of every entry inside each.
Result<ExistingCopies> existing_copies(const stdfs::path& copies) {
    ExistingCopies out;
    fs::DirectoryReader dir = TRY(fs::DirectoryReader::open(copies));
    while (auto name = TRY(dir.next())) {
        out.entries = saturating_add(out.entries, 1);
        // An entry that can't be opened ends the count with its error, and prepare then makes no
        // copy.
        fs::DirectoryReader copy = TRY(dir.open_child(*name));
        while (auto inner = TRY(copy.next()))
            out.bytes = saturating_add(out.bytes, static_cast<uint64_t>(TRY(copy.status(*inner)).st_size));
    }
    return out;
}

bool is_hex_hash(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// O_EXCL refuses a name that already exists, a symbolic link included. The result of close is
// passed on because a write error may only show up there.
Result<void> copy_into(const fs::RegularFile& input, const stdfs::path& to, uint64_t& copied) {
    fs::UniqueFd output(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!output.valid()) return fs::os_error(errno);
    copied = TRY(workspace::copy_descriptor(input.fd.get(), output.get(), k_file_limit));
    return output.close();
}

}  // namespace

ReviewCopy::ReviewCopy(ReviewCopy&& other) noexcept
    : m_directory(std::move(other.m_directory)), m_file(std::move(other.m_file)), m_keep(other.m_keep) {
    // The moved-from object must not delete the directory that now belongs to the new one, and a
    // moved-from path is not guaranteed to be empty.
    other.m_keep = true;
}

ReviewCopy::~ReviewCopy() {
    // A failed removal can't be reported from a destructor; a directory left behind goes on
    // counting in existing_copies.
    if (m_keep || m_directory.empty()) return;
    (void)fs::remove_tree(m_directory);
}

// "Report.PDF" gives ".PDF", then "pdf", and is accepted. "notes." has only the dot as its
// extension, and ".pdf" is a stem without one, so both are refused.
bool can_open(const std::string& path) {
    auto name = last_name(path);
    if (!name) return false;
    std::string extension = stdfs::path(*name).extension().string();
    if (extension.size() < 2 || !utf8::is_valid(extension)) return false;
    extension.erase(0, 1);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return std::find(k_openable.begin(), k_openable.end(), extension) != k_openable.end();
}

Result<ReviewCopy> prepare(const model::AgentWorkspaceCapture& capture, const std::string& path,
                           const std::string& source, const std::string& expected_hash) {
    const stdfs::path file = TRY(workspace::review_source_path(capture, path, source));
    if (!is_hex_hash(expected_hash)) return Error("REVIEW_STALE");
    struct stat st;
    // lstat doesn't follow a symbolic link, so a link in the source's place is refused as stale.
    if (::lstat(file.c_str(), &st) != 0) return fs::os_error(errno);
    if (!S_ISREG(st.st_mode)) return Error("REVIEW_STALE");
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > k_file_limit) return Error("REVIEW_TOO_LARGE");

    const stdfs::path root = capture.workspace.parent_path();
    // The root directory is its own parent and a bare relative name has an empty one; neither
    // leaves a place beside the workspace for the copies.
    if (root.empty() || root == capture.workspace) return Error("Missing task root");
    const stdfs::path copies = root / "review-copies";
    std::error_code ec;
    stdfs::create_directories(copies, ec);
    if (ec) return fs::os_error(ec.value());

    const ExistingCopies existing = TRY(existing_copies(copies));
    // This copy adds one entry, hence >=: with 31 present it may go ahead, with 32 it may not.
    // Bytes may reach the limit exactly: 500 MiB present plus 12 MiB passes.
    if (existing.entries >= k_copy_entries_limit || saturating_add(existing.bytes, size) > k_copies_bytes_limit)
        return Error("REVIEW_COPY_LIMIT");

    const auto name = last_name(path);
    if (!name) return Error("Missing file name");
    stdfs::path directory;
    // mkdir itself decides whether the name is free, so two callers can't get the same directory.
    // Only a taken name is tried again, with new random letters.
    for (int attempt = 0; attempt < 32 && directory.empty(); ++attempt) {
        stdfs::path candidate = copies / ("copy-" + random_alnum(6));
        if (::mkdir(candidate.c_str(), 0777) == 0) directory = candidate;
        else if (errno != EEXIST) return fs::os_error(errno);
    }
    if (directory.empty()) return fs::os_error(EEXIST);
    // From here on the copy's directory goes with every failure.
    ReviewCopy named(directory, directory / *name);

    uint64_t copied = 0;
    TRY(copy_into(TRY(workspace::open_task_file(capture, file)), named.file(), copied));
    // The size and quota checks are repeated on the bytes really copied, since the source may have
    // grown after lstat. existing was counted before this directory was made, so the copy isn't
    // counted twice.
    if (copied > k_file_limit) return Error("REVIEW_TOO_LARGE");
    if (saturating_add(existing.bytes, copied) > k_copies_bytes_limit) return Error("REVIEW_COPY_LIMIT");
    if (TRY(text_file::current_hash(named.file())) != expected_hash) return Error("REVIEW_STALE");
    return named;
}

std::optional<stdfs::path> save_folder(const model::AgentWorkspaceCapture& capture, const std::string& path) {
    if (!capture.apply_target) {
        stdfs::path folder = (capture.root / path).parent_path();
        // A captured file's own source folder takes precedence over the place worked out from the
        // root.
        for (const auto& file : capture.files)
            if (file.path == path) folder = file.source.parent_path();
        std::error_code error;
        if (stdfs::is_directory(folder, error)) return folder;
    }
    return storage::user_home();
}

// Only the last extension is split off: "data.tar.gz" becomes "data.tar-copy.gz", and ".env"
// becomes ".env-copy".
Result<std::string> suggested_name(const ReviewCopy& copy) {
    const stdfs::path name = copy.file().filename();
    const std::string stem = name.stem().string();
    if (stem.empty()) return Error("Missing file name");
    std::string extension = name.extension().string();
    if (extension.empty()) return utf8::lossy(stem) + "-copy";
    extension.erase(0, 1);
    return utf8::lossy(stem) + "-copy." + utf8::lossy(extension);
}

Result<void> save_new(const ReviewCopy& copy, const stdfs::path& destination) {
    const stdfs::path parent = destination.parent_path();
    struct stat st;
    if (parent.empty() || ::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Error("REVIEW_SAVE_FAILED");

    // The temporary file is made in the destination's folder so that the last step is a move
    // within one directory. Content, mode and sync come before it, so the chosen name doesn't
    // appear with half the data.
    fs::TempFile output = TRY(fs::TempFile::create(parent, ".corvane-copy-"));
    fs::UniqueFd input(::open(copy.file().c_str(), O_RDONLY | O_CLOEXEC));
    if (!input.valid()) return fs::os_error(errno);
    TRY(workspace::copy_descriptor(input.get(), output.fd()));
    // The mode stays 0600 whatever the process's umask made of the creation mode.
    TRY(output.set_mode(0600));
    TRY(output.sync());
    // The move itself detects an existing destination, which also covers a file created while the
    // copy was being written.
    if (auto moved = output.move_no_replace(destination); !moved) {
        if (moved.error().is_os(EEXIST)) return Error("REVIEW_DESTINATION_EXISTS");
        return moved;
    }
    return {};
}

}  // namespace corvane::review_export
