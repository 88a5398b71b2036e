#pragma once
// Pure helpers for selection contents: file lists and text encodings.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::native_x11 {

// ISO 8859-1 bytes as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);
// Texts equal under canonical equivalence (both normalised to NFC).
bool canonically_equal(std::string_view a, std::string_view b);

// Local file paths (raw bytes) of a text/uri-list body: `file:` URLs with an empty or
// "localhost" host; comments, other schemes and other hosts are skipped.
std::vector<std::string> paths_from_uri_list(std::string_view body);
// The same for an x-special/gnome-copied-files body ("copy" or "cut", then one URL per line).
std::vector<std::string> paths_from_gnome_copied_files(std::string_view body);
// A `file://` URL of an absolute path (percent-encoded), or nullopt.
std::optional<std::string> file_uri(const std::string& path);

// UTF-8 text cut at a character offset: the first `chars` characters, or what follows them.
std::string utf8_head(std::string_view text, long chars);
std::string utf8_tail(std::string_view text, long chars);

}  // namespace corvane::native_x11
