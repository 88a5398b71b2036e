/*
 * Checks and normalises the paths an Agent produces, and supplies the hashing and UTF-8 helpers
 * around them. Relative paths pass validate_relative_path first, then a scope check that compares
 * their portable form with the capture's selected files and directories; validate_sandbox_file
 * finally looks at the file on disk. The UTF-8 functions all rest on one decoder, utf8_sequence,
 * which portable_path reaches through utf8_lossy. Nothing here keeps state between calls.
 */
#include "workspace/interim.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "storage/storage.h"
#include "text_file/text_file.h"

namespace fs = std::filesystem;

namespace corvane::workspace::interim {

namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Each byte gives its high half first, so 0xa7 becomes "a7" and a small value keeps its leading
// zero.
std::string to_hex(const unsigned char* digest, unsigned int length) {
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(k_hex[digest[i] >> 4]);
        out.push_back(k_hex[digest[i] & 0x0f]);
    }
    return out;
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t utf8_sequence(std::string_view s) {
    // `s` must not be empty, as the first byte is read at once; both callers loop only while bytes
    // are left.
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(0);
    if (c < 0x80) return 1;
    size_t n;
    uint32_t cp;
    // The lead byte tells the length and gives the first bits of the code point; each following
    // byte adds six more.
    if ((c & 0xe0) == 0xc0) { n = 2; cp = c & 0x1f; }
    else if ((c & 0xf0) == 0xe0) { n = 3; cp = c & 0x0f; }
    else if ((c & 0xf8) == 0xf0) { n = 4; cp = c & 0x07; }
    else return 0;
    if (s.size() < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (b(i) & 0x3f);
    }
    // Refuses values written longer than needed, surrogates, and anything past 0x10ffff. For
    // example, C0 AF decodes to 0x2f, which fits in one byte, so it is invalid.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return n;
}

bool is_normal(const fs::path& component) {
    return !component.empty() && component != "." && component != ".." && component != "/";
}

}  // namespace

// The digest has 32 bytes, so the answer has 64 lowercase characters.
std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return to_hex(digest, length);
}

Result<std::string> current_hash(const fs::path& path) { return text_file::current_hash(path); }

bool is_valid_utf8(std::string_view bytes) {
    // Each round removes at least one byte, so the loop ends; empty input is valid.
    while (!bytes.empty()) {
        size_t n = utf8_sequence(bytes);
        if (n == 0) return false;
        bytes.remove_prefix(n);
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        size_t n = utf8_sequence(bytes);
        if (n == 0) {
            // Only one byte is skipped, so decoding can resume at the next valid character. A
            // cut-off sequence E2 82 therefore gives two replacement characters.
            out += "\xEF\xBF\xBD";
            bytes.remove_prefix(1);
        } else {
            out.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        }
    }
    return out;
}

// Joins the normal components with single slashes: ./a//b/ becomes a/b. A ".." is dropped rather
// than resolved, so a path has to pass validate_relative_path before this form can stand for it.
std::string portable_path(const fs::path& path) {
    std::string out;
    for (const auto& part : path) {
        if (!is_normal(part)) continue;
        if (!out.empty()) out.push_back('/');
        out += utf8_lossy(part.native());
    }
    return out;
}

// Judges the text alone and touches no file. Both "." and ".." are refused as components, so ./a
// fails as well, and a good path is answered unchanged.
Result<fs::path> validate_relative_path(const fs::path& path) {
    if (path.empty() || path.is_absolute()) return Error("Agent change paths must be relative");
    for (const auto& part : path) {
        if (part.empty()) continue;  // a trailing separator
        if (!is_normal(part)) return Error("Agent change paths cannot leave the workspace");
    }
    return path;
}

Result<void> authorize(const model::AgentWorkspaceCapture& capture, const fs::path& path) {
    const std::string p = portable_path(path);
    for (const auto& selected : capture.selected_paths)
        if (selected == p) return {};
    // The slash after the prefix matters: a selected src covers src and src/a.c but not src2/a.c.
    // A selected "." covers the whole workspace.
    for (const auto& d : capture.selected_directories)
        if (d == "." || d == p || (p.size() > d.size() && p.compare(0, d.size(), d) == 0 && p[d.size()] == '/'))
            return {};
    return Error("The Agent produced a file outside the selected source scope");
}

// Wider than authorize: a new file may also lie beside a selected file. With src/a.c selected,
// src/new.c passes but src/sub/new.c does not.
Result<void> authorize_created_output(const model::AgentWorkspaceCapture& capture, const fs::path& path) {
    if (authorize(capture, path)) return {};
    const Error refused("The Agent produced a file outside the selected source scope");
    // With an apply target set, the neighbour rule does not apply and only the plain scope counts.
    if (capture.apply_target) return refused;
    const fs::path parent = fs::path(portable_path(path)).parent_path();
    for (const auto& selected : capture.selected_paths) {
        bool is_directory = false;
        for (const auto& d : capture.selected_directories) is_directory = is_directory || d == selected;
        // A selected directory already covers what is inside it; letting it count here would also
        // open the folder around it.
        if (is_directory) continue;
        if (fs::path(selected).parent_path() == parent) return {};
    }
    return refused;
}

// The file must exist, since canonical fails on a missing path.
Result<void> validate_sandbox_file(const fs::path& workspace, const fs::path& file) {
    std::error_code ec;
    fs::path root = fs::canonical(workspace, ec);
    if (ec) return storage::io_error(ec.value());
    fs::path canonical = fs::canonical(file, ec);
    if (ec) return storage::io_error(ec.value());
    auto r = root.begin();
    auto c = canonical.begin();
    // Compares whole components, so /w/task2 is not taken to be inside /w/task. The end is tested
    // before the component is read, as the file's path may be the shorter one.
    for (; r != root.end(); ++r, ++c)
        if (c == canonical.end() || *r != *c) return Error("Agent output escapes the private sandbox workspace");
    struct stat st;
    // Looks at the path as given, not the resolved one, so a final link is refused even when it
    // leads to a file inside the workspace.
    if (::lstat(file.c_str(), &st) != 0) return storage::io_error(errno);
    if (!S_ISREG(st.st_mode)) return Error("Agent output is not a regular file");
    return {};
}

}  // namespace corvane::workspace::interim
