#include "lib/random.h"

#include <cerrno>
#include <cstdlib>
#include <sys/random.h>

namespace corvane {

void secure_random(void* buffer, std::size_t length) {
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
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
            if (b >= 248) continue;  // 248 = 62 * 4: keep the choice uniform
            out.push_back(k_alphabet[b % 62]);
            if (out.size() == n) break;
        }
    }
    return out;
}

}  // namespace corvane
