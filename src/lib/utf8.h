#pragma once
// UTF-8 text: decoding one character, validation, lossy conversion, encoding, the Unicode
// White_Space property and character counts. Well-formed UTF-8 is RFC 3629's: no overlong form,
// no surrogate, nothing above U+10FFFF. Pure functions, safe from any thread.
//
// `decode` and `is_white_space` are defined here so that tokenising loops (the word diff) inline
// them.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::utf8 {

// The code `decode` answers for bytes that start no well-formed character; no white space.
inline constexpr char32_t k_invalid = 0xFFFFFFFF;
inline constexpr char32_t k_replacement = 0xFFFD;

struct Decoded {
    char32_t code;  // the code point, or k_invalid
    size_t length;  // bytes taken: the character's, or those of the ill-formed part (at least 1)
};

// The character at `pos` (< text.size()). An ill-formed sequence is one invalid character
// covering its maximal subpart: the longest prefix of a well-formed sequence, or else one byte.
// One replacement per such part is what `lossy` writes.
inline Decoded decode(std::string_view text, size_t pos) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) return {lead, 1};
    size_t length;
    char32_t value;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;   // overlong below U+10000
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return {k_invalid, 1};
    }
    const size_t available = text.size() - pos < length ? text.size() - pos : length;
    for (size_t i = 1; i < available; ++i) {
        const unsigned char c = byte(pos + i);
        if (i == 1 ? (c < low || c > high) : (c < 0x80 || c > 0xBF)) return {k_invalid, i};
        value = (value << 6) | (c & 0x3F);
    }
    if (available < length) return {k_invalid, available};
    return {value, length};
}

// The Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    if (c < 0x85) return false;
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// A byte that continues a character (10xxxxxx) and so never starts one.
constexpr bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

bool is_valid(std::string_view bytes);
// The bytes as text: each ill-formed part (see `decode`) becomes one U+FFFD.
std::string lossy(std::string_view bytes);
// Appends the UTF-8 form of a Unicode scalar value.
void append(std::string& out, char32_t code);

// The text without leading and trailing white space; ill-formed bytes are not white space.
std::string_view trim(std::string_view text);
// Empty or white space only.
bool is_blank(std::string_view text);

// Character counts by character starts (bytes that are not continuation bytes): on well-formed
// text, Unicode scalar values.
size_t count(std::string_view text);
// Offset of the first of the last `chars` characters; 0 when the text has no more than that.
size_t tail_start(std::string_view text, size_t chars);

}  // namespace corvane::utf8
