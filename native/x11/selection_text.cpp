/*
 * Converts between raw selection bytes and the paths and UTF-8 text the rest of the module works
 * with. Both file-list parsers split the body with lines_of and pass the remaining lines to
 * local_path_of, which rejects whatever is not a local file. A bad entry is skipped rather than
 * failing the whole list, and no state is kept between calls.
 */
#include "selection_text.h"

#include <glib.h>

#include "lib/utf8.h"

namespace corvane::native_x11 {

// A Latin-1 byte equals its code point, so 0xE9 is appended as U+00E9 and becomes the two bytes C3
// A9.
std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) utf8::append(out, c);
    return out;
}

bool canonically_equal(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // g_utf8_normalize returns null for invalid UTF-8, so such texts count as equal only when
    // their bytes already matched above.
    gchar* na = g_utf8_normalize(a.data(), static_cast<gssize>(a.size()), G_NORMALIZE_NFC);
    gchar* nb = g_utf8_normalize(b.data(), static_cast<gssize>(b.size()), G_NORMALIZE_NFC);
    bool equal = na && nb && std::string_view(na) == std::string_view(nb);
    g_free(na);
    g_free(nb);
    return equal;
}

namespace {

std::optional<std::string> local_path_of(std::string_view uri) {
    std::string text(uri);
    gchar* host = nullptr;
    GError* error = nullptr;
    gchar* path = g_filename_from_uri(text.c_str(), &host, &error);
    if (!path) {
        g_clear_error(&error);
        return std::nullopt;
    }
    bool local = host == nullptr || host[0] == '\0' || g_ascii_strcasecmp(host, "localhost") == 0;
    std::string out(path);
    g_free(path);
    g_free(host);
    if (!local) return std::nullopt;
    return out;
}

// Splits at '\n' and trims trailing CRs and NULs, so "a\r\nb\n" gives "a", "b" and a final empty
// line that callers skip.
std::vector<std::string_view> lines_of(std::string_view body) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start <= body.size()) {
        size_t end = body.find('\n', start);
        if (end == std::string_view::npos) end = body.size();
        std::string_view line = body.substr(start, end - start);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\0')) line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

}  // namespace

std::vector<std::string> paths_from_uri_list(std::string_view body) {
    std::vector<std::string> paths;
    for (std::string_view line : lines_of(body)) {
        if (line.empty() || line.front() == '#') continue;
        if (auto path = local_path_of(line)) paths.push_back(std::move(*path));
    }
    return paths;
}

std::vector<std::string> paths_from_gnome_copied_files(std::string_view body) {
    std::vector<std::string> paths;
    bool first = true;
    for (std::string_view line : lines_of(body)) {
        // Only the first line can be the verb; if it is something else it is read as a URL like
        // the rest.
        if (first) {
            first = false;
            if (line == "copy" || line == "cut") continue;
        }
        if (line.empty()) continue;
        if (auto path = local_path_of(line)) paths.push_back(std::move(*path));
    }
    return paths;
}

std::optional<std::string> file_uri(const std::string& path) {
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    if (!uri) {
        g_clear_error(&error);
        return std::nullopt;
    }
    std::string out(uri);
    g_free(uri);
    return out;
}

std::string utf8_head(std::string_view text, long chars) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    const char* p = begin;
    for (long i = 0; i < chars && p < end; ++i) p = g_utf8_next_char(p);
    // The step length comes from the lead byte alone, so a character cut short at the end of the
    // text can carry p past it.
    if (p > end) p = end;
    return std::string(begin, p);
}

// For "aéb" and 2 the head is 3 bytes long, which leaves "b".
std::string utf8_tail(std::string_view text, long chars) {
    std::string head = utf8_head(text, chars);
    return std::string(text.substr(head.size()));
}

}  // namespace corvane::native_x11
