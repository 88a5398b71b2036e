#include "ai/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace corvane::ai::text {

namespace {

// Decodes the code point at `at` (advancing it); malformed bytes decode as a negative value.
UChar32 next(std::string_view text, int32_t& at) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), at, static_cast<int32_t>(text.size()), c);
    return c;
}

}  // namespace

std::string_view trim(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = static_cast<int32_t>(text.size());
    int32_t start = 0;
    while (start < length) {
        int32_t at = start;
        UChar32 c;
        U8_NEXT(bytes, at, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        start = at;
    }
    int32_t end = length;
    while (end > start) {
        int32_t at = end;
        UChar32 c;
        U8_PREV(bytes, start, at, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = at;
    }
    return text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

std::string lower(std::string_view text) {
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

std::size_t scalar_count(std::string_view text) {
    std::size_t count = 0;
    for (int32_t at = 0; at < static_cast<int32_t>(text.size());) {
        next(text, at);
        ++count;
    }
    return count;
}

bool has_control_character(std::string_view text) {
    for (int32_t at = 0; at < static_cast<int32_t>(text.size());) {
        UChar32 c = next(text, at);
        if ((c >= 0 && c <= 0x1f) || (c >= 0x7f && c <= 0x9f)) return true;
    }
    return false;
}

}  // namespace corvane::ai::text
