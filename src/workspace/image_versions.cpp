/*
 * Reads task images into previews and writes a chosen image back into the working copy. A preview
 * goes from review_source_path, which maps a side of a change to a file, through read_image, which
 * bounds the size and finds the type, to preview_of, which packs the bytes into a data URL.
 * Writing back goes down from the workspace one directory descriptor at a time and ends in a
 * temporary file that replaces the target. The functions share no state; what they need arrives as
 * arguments.
 */
#include "workspace/image_versions.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "lib/fs.h"
#include "workspace/paths.h"

namespace stdfs = std::filesystem;

namespace corvane::workspace {

namespace {

constexpr const char* k_not_regular = "Agent output is not a regular file";

// Stops at the maximum instead of wrapping round, so a huge sum still compares as over a limit.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Opens the directory `name` inside `parent` without following a link, creating it when missing.
Result<fs::UniqueFd> open_or_make_directory(int parent, const std::string& name) {
    // Two rounds are enough: the first finds the name missing and makes it, the second opens it. A
    // directory that vanishes again in between ends in ENOENT rather than an endless loop.
    for (int attempt = 0; attempt < 2; ++attempt) {
        fs::UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.valid()) return fd;
        // Saved at once, because the calls below may overwrite errno.
        const int error = errno;
        if (error == ENOENT) {
            // EEXIST means someone else made the name first; the next round opens it under the
            // same no-link rule.
            if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) return fs::os_error(errno);
            continue;
        }
        // Either error can stand for a link or, with ENOTDIR, for a plain file. The entry itself
        // is examined so that only a link is told as an escape.
        if (error == ELOOP || error == ENOTDIR) {
            struct stat st;
            if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                return Error(k_sandbox_escape);
        }
        return fs::os_error(error);
    }
    return fs::os_error(ENOENT);
}

}  // namespace

// The original side is answered from the capture's own list, as the baseline path kept there. The
// proposed side is the live file in the workspace, so it must exist and pass the sandbox check.
// Any other source text is an error.
Result<stdfs::path> review_source_path(const model::AgentWorkspaceCapture& capture, const std::string& path,
                                       const std::string& source) {
    const stdfs::path relative = TRY(validate_relative_path(stdfs::path(path)));
    if (source == "original") {
        TRY(authorize(capture, relative));
        const std::string portable = portable_path(relative);
        for (const auto& file : capture.files)
            if (file.path == portable) return file.baseline;
        return Error("The original image is not available");
    }
    if (source == "proposed") {
        TRY(authorize_proposed(capture, relative));
        stdfs::path file = capture.workspace / relative;
        TRY(validate_sandbox_file(capture.workspace, file));
        return file;
    }
    return Error("Image preview source is invalid");
}

// An answer above `limit` is how the caller learns that the source was too long; it is not an
// error here. With a limit of 10 and a longer source, 11 bytes are written and 11 is answered.
Result<uint64_t> copy_descriptor(int from, int to, uint64_t limit) {
    std::vector<char> buffer(65536);
    uint64_t copied = 0;
    for (;;) {
        ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0) {
            // A read interrupted by a signal has moved no data and is simply tried again.
            if (errno == EINTR) continue;
            return fs::os_error(errno);
        }
        if (got == 0) return copied;
        size_t take = static_cast<size_t>(got);
        // Never write more than limit + 1 bytes: one byte past the limit is enough to refuse.
        if (limit != std::numeric_limits<uint64_t>::max() && copied + take > limit + 1)
            take = static_cast<size_t>(limit + 1 - copied);
        TRY(fs::write_all(to, std::string_view(buffer.data(), take)));
        copied += take;
        if (limit != std::numeric_limits<uint64_t>::max() && copied > limit) return copied;
    }
}

std::string base64(std::string_view bytes) {
    std::string out;
    // Each started group of three bytes gives four characters: 4 bytes make 2 groups, so 8
    // characters. Empty input gives an empty text.
    out.resize(4 * ((bytes.size() + 2) / 3));
    // EVP_EncodeBlock takes an int length; encode in whole groups of three bytes.
    constexpr size_t k_block = 3 * (1 << 20);
    size_t written = 0;
    // Since k_block is a multiple of three, padding can appear only in the last block.
    // EVP_EncodeBlock also writes a closing NUL, which the next block overwrites or which falls on
    // the string's own terminator.
    for (size_t offset = 0; offset < bytes.size(); offset += k_block) {
        const size_t n = std::min(k_block, bytes.size() - offset);
        written += static_cast<size_t>(
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                            reinterpret_cast<const unsigned char*>(bytes.data() + offset), static_cast<int>(n)));
    }
    out.resize(written);
    return out;
}

// Expects a type that image_mime_type_of accepted; whatever is not one of the three named here
// becomes webp.
std::string image_extension(const std::string& mime_type) {
    if (mime_type == "image/png") return "png";
    if (mime_type == "image/jpeg") return "jpg";
    if (mime_type == "image/gif") return "gif";
    return "webp";
}

// The listed size refuses a large file before any of it is read. The limit on the read itself
// catches a file that grew after fstat.
Result<ImageFile> read_image(int fd, uint64_t listed_size) {
    if (listed_size > k_preview_limit) return Error("Image preview exceeds the 48 MiB safety limit");
    ImageFile image;
    image.bytes = TRY(fs::read_limited(fd, k_preview_limit, "Image preview exceeds the 48 MiB safety limit"));
    // A file shorter than 12 bytes, even an empty one, just gives a shorter prefix.
    auto mime = image_mime_type_of(std::string_view(image.bytes).substr(0, 12));
    if (!mime) return Error("This file is not a supported image preview");
    image.mime_type = *mime;
    return image;
}

// The data URL is about a third longer than the image, so a file at the 48 MiB limit gives about
// 64 MiB of text; byte_length counts the image itself.
model::ImagePreview preview_of(const ImageFile& image, const std::string& path) {
    model::ImagePreview preview;
    preview.path = path;
    preview.mime_type = image.mime_type;
    preview.data_url = "data:" + image.mime_type + ";base64," + base64(image.bytes);
    preview.byte_length = image.bytes.size();
    return preview;
}

Result<model::ImagePreview> preview_from_path(const model::AgentWorkspaceCapture& capture, const stdfs::path& file,
                                             const std::string& path) {
    fs::RegularFile opened = TRY(open_task_file(capture, file));
    return preview_of(TRY(read_image(opened.fd.get(), static_cast<uint64_t>(opened.metadata.st_size))), path);
}

Result<std::pair<uint64_t, uint64_t>> directory_file_budget(const stdfs::path& directory) {
    auto opened = fs::DirectoryReader::open(directory);
    if (!opened) {
        // A task without stored versions has no such directory yet, which counts as empty. Other
        // errors are passed on, so an unreadable directory is not taken for an empty one.
        if (opened.error().is_os(ENOENT)) return std::pair<uint64_t, uint64_t>(0, 0);
        return opened.release_error();
    }
    fs::DirectoryReader& dir = *opened;
    uint64_t count = 0, bytes = 0;
    while (auto name = TRY(dir.next())) {
        const struct stat st = TRY(dir.status(*name));
        if (!S_ISREG(st.st_mode)) continue;
        count = saturating_add(count, 1);
        bytes = saturating_add(bytes, static_cast<uint64_t>(st.st_size));
    }
    return std::pair<uint64_t, uint64_t>(count, bytes);
}

Result<void> write_into_workspace(const stdfs::path& workspace, const stdfs::path& relative, int source) {
    // The empty case must be refused here, since parts.back() below needs at least one component.
    const auto parts = fs::components(relative);
    if (parts.empty()) return Error("Agent change paths must be relative");
    for (const auto& part : parts)
        if (part.kind != fs::Component::Kind::Normal) return Error("Agent change paths cannot leave the workspace");

    fs::UniqueFd opened(::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!opened.valid()) return fs::os_error(errno);
    // Grows in step with the descriptor and serves only as the path given to the temporary file;
    // the walk itself goes by descriptor.
    stdfs::path shown = workspace;
    // Stops before the last component, which is the file name: for a/b/c.png it enters a, then b.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        opened = TRY(open_or_make_directory(opened.get(), parts[i].name));
        shown /= parts[i].name;
    }
    // Shared because the temporary file is created in this directory and the final replace needs
    // the same descriptor.
    const auto directory = std::make_shared<const fs::UniqueFd>(std::move(opened));

    const std::string& name = parts.back().name;
    // For a new file; an existing target hands on its own permission bits instead.
    mode_t mode = 0666;
    bool existed = false;
    struct stat st;
    if (::fstatat(directory->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(st.st_mode)) return Error(k_not_regular);
        existed = true;
        mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        return fs::os_error(errno);
    }

    // Until the replace at the end the target keeps its old content, so a failed copy does not
    // leave it half written.
    fs::TempFile output = TRY(fs::TempFile::create(directory, shown, ".corvane-", mode));
    TRY(copy_descriptor(source, output.fd()));
    if (existed) TRY(output.set_mode(mode));
    return output.replace(directory->get(), name);
}

}  // namespace corvane::workspace
