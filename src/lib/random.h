#pragma once
#include <cstddef>
#include <string>

namespace corvane {
// Bytes from the system's secure random source (getrandom); aborts only if the kernel refuses.
void secure_random(void* buffer, std::size_t length);
// n random characters from [A-Za-z0-9].
std::string random_alnum(std::size_t n);
}  // namespace corvane

namespace corvane {
// A random UUID version 4 in its hyphenated lower-case form (36 characters).
std::string uuid_v4();
}  // namespace corvane
