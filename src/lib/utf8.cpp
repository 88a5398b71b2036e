/*
 * Checks, repairs, encodes and measures UTF-8 held in plain byte strings. Validation, lossy
 * conversion and trimming step forward with `decode`, whose length is at least 1 even for
 * ill-formed input, so their loops always advance. Counting and the tail search look only at the
 * continuation bits and decode nothing, which lets the tail search run backwards.
 */
#include "lib/utf8.h"

namespace corvane::utf8 {

bool is_valid(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size();) {
        // Plain ASCII, the common case, needs no decoding.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const Decoded d = decode(bytes, i);
        if (d.code == k_invalid) return false;
        i += d.length;
    }
    return true;
}

std::string lossy(std::string_view bytes) {
    std::string out;
    // A first estimate only: one ill-formed byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const Decoded d = decode(bytes, i);
        if (d.code == k_invalid) append(out, k_replacement);
        else out.append(bytes.substr(i, d.length));
        i += d.length;
    }
    return out;
}

void append(std::string& out, char32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        // U+20AC becomes 0xE2 0x82 0xAC: its top 4 bits, middle 6 and low 6.
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

std::string_view trim(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        const Decoded d = decode(text, begin);
        if (!is_white_space(d.code)) break;
        begin += d.length;
    }
    // Scanning forward, the end moves past each character that is not white space, so inner spaces
    // survive: " a b " gives begin 1, end 4. Blank text leaves it at begin.
    size_t end = begin;
    for (size_t i = begin; i < text.size();) {
        const Decoded d = decode(text, i);
        i += d.length;
        if (!is_white_space(d.code)) end = i;
    }
    return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

size_t count(std::string_view text) {
    size_t n = 0;
    for (char c : text)
        if (!is_continuation(c)) ++n;
    return n;
}

size_t tail_start(std::string_view text, size_t chars) {
    // The loop below compares `seen` from 1 upwards, so 0 would never match and would select the
    // whole text.
    if (chars == 0) return text.size();
    size_t seen = 0;
    for (size_t pos = text.size(); pos > 0;) {
        --pos;
        if (!is_continuation(text[pos]) && ++seen == chars) return pos;
    }
    return 0;
}

}  // namespace corvane::utf8
