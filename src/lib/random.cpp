/*
 * Draws bytes from the kernel and shapes them into alphanumeric text or a UUID. Both text
 * functions take their bytes from secure_random, which returns only once the whole buffer is
 * filled.
 */
#include "lib/random.h"

#include <cerrno>
#include <cstdlib>
#include <sys/random.h>

namespace corvane {

void secure_random(void* buffer, std::size_t length) {
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    // A signal may interrupt the call, and it may deliver fewer bytes than asked; the loop covers
    // both.
    while (done < length) {
        ssize_t n = ::getrandom(out + done, length - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string random_alnum(std::size_t n) {
    static constexpr char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    out.reserve(n);
    while (out.size() < n) {
        unsigned char bytes[32];
        secure_random(bytes, sizeof bytes);
        for (unsigned char b : bytes) {
            // Without the skip, 248 to 255 would map to 0 to 7 once more and favour A to H.
            if (b >= 248) continue;  // 248 = 62 * 4: keep the choice uniform
            out.push_back(k_alphabet[b % 62]);
            if (out.size() == n) break;
        }
    }
    return out;
}

}  // namespace corvane

namespace corvane {

std::string uuid_v4() {
    unsigned char b[16];
    secure_random(b, sizeof b);
    // The high half of byte 6 becomes the version, 4; below, the top two bits of byte 8 become the
    // variant, binary 10.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    static constexpr char k_hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(k_hex[b[i] >> 4]);
        out.push_back(k_hex[b[i] & 0x0f]);
    }
    return out;
}

}  // namespace corvane
