#pragma once
// The one content hash of the system: SHA-256 as 64 lowercase hexadecimal digits. No state: safe
// from any thread.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace corvane::text_file {

// Files are hashed and copied in reads of at most this many bytes.
inline constexpr std::size_t k_chunk_size = 16384;

// Incremental SHA-256 (libcrypto EVP).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view bytes);
    // The digest as lowercase hexadecimal; the object is spent afterwards.
    std::string finish_hex();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

std::string sha256_hex(std::string_view bytes);

// The hash of a file (opened without following a final link or blocking on a FIFO, and required
// to be a regular file), read in chunks of at most 16,384 bytes until a read answers 0. Any open or
// read error (an interrupted read included) is the system's text. `before_read`, when given, runs
// before every read and may stop the hash with its error.
Result<std::string> current_hash(const std::filesystem::path& path);
Result<std::string> hash_file(const std::filesystem::path& path, const std::function<Result<void>()>& before_read);
// The same over an open descriptor, from its current position.
Result<std::string> hash_fd(int fd, const std::function<Result<void>()>& before_read);

}  // namespace corvane::text_file
