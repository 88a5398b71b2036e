/*
 * Lower-cases by a round trip through ICU's UTF-16 string, and finds control characters by
 * decoding the UTF-8 text one code point at a time.
 */
#include "ai/unicode_text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "lib/utf8.h"

namespace corvane::ai::text {

std::string lower(std::string_view text) {
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

bool has_control_character(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const utf8::Decoded d = utf8::decode(text, i);
        // Tab and line feed count as controls too; a space (0x20) does not.
        if (d.code <= 0x1F || (d.code >= 0x7F && d.code <= 0x9F)) return true;
        i += d.length;
    }
    return false;
}

}  // namespace corvane::ai::text
