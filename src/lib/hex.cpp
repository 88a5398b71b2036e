/*
 * Turns bytes and numbers into hex text through one shared digit table; the string_view overload
 * forwards to the pointer one.
 */
#include "lib/hex.h"

namespace corvane::hex {

namespace {

constexpr char k_digits[] = "0123456789abcdef";

}  // namespace

std::string encode(const unsigned char* bytes, std::size_t length) {
    std::string out;
    out.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        out.push_back(k_digits[bytes[i] >> 4]);
        out.push_back(k_digits[bytes[i] & 0x0F]);
    }
    return out;
}

std::string encode(std::string_view bytes) {
    return encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string encode_number(uint64_t value) {
    char buffer[16];
    // Digits come out lowest first, so they are written backwards from the end: 0x1a puts 'a' at
    // index 15 and '1' at 14. Sixteen places hold all 64 bits.
    std::size_t start = sizeof buffer;
    do {
        buffer[--start] = k_digits[value & 0x0F];
        value >>= 4;
    } while (value != 0);
    return std::string(buffer + start, sizeof buffer - start);
}

}  // namespace corvane::hex
