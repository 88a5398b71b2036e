#pragma once
// Lowercase hexadecimal text of bytes and numbers. No state: safe from any thread.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::hex {

// Each byte as two digits from "0123456789abcdef", high half first. The text is reserved whole
// before it is written, so no shorter copy of it is left behind in freed memory (it may hold a
// secret).
std::string encode(const unsigned char* bytes, std::size_t length);
std::string encode(std::string_view bytes);
// The digits of a number, without leading zeros ("0" for zero).
std::string encode_number(uint64_t value);

}  // namespace corvane::hex
