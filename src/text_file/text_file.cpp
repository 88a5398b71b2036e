/*
 * Computes SHA-256 digests over memory, descriptors and files, with one libcrypto context per
 * hash. A path is opened as a regular file and handed to the descriptor loop, which feeds each
 * chunk to the incremental hash and finishes it at end of file. Read errors travel back as
 * results, while a failing libcrypto digest call aborts the process.
 */
#include "text_file/text_file.h"

#include <cerrno>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "lib/fault.h"
#include "lib/fs.h"
#include "lib/hex.h"

namespace corvane::text_file {

struct Sha256::Impl {
    EVP_MD_CTX* ctx = nullptr;
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

namespace {

// Looked up once: an init with EVP_sha256() looks the implementation up again, under a lock shared
// by every thread, each time a hash starts.
const EVP_MD* sha256_md() {
    // A function-local static is initialised once even when threads race for it, and the fetched
    // object is kept for the life of the process. If the fetch fails, EVP_sha256() serves instead.
    static EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
}

}  // namespace

Sha256::Sha256() : m_impl(std::make_unique<Impl>()) {
    m_impl->ctx = EVP_MD_CTX_new();
    if (!m_impl->ctx || EVP_DigestInit_ex(m_impl->ctx, sha256_md(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    if (EVP_DigestUpdate(m_impl->ctx, bytes.data(), bytes.size()) != 1) std::abort();
}

std::string Sha256::finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_impl->ctx, digest, &length) != 1) std::abort();
    return hex::encode(digest, length);
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finish_hex();
}

Result<std::string> hash_fd(int fd, const std::function<Result<void>()>& before_read) {
    Sha256 hash;
    char buffer[k_chunk_size];
    for (;;) {
        // Runs before the read that finds the end too: a 20,000-byte file read in full chunks
        // calls it three times, for 16,384 bytes, 3,616 bytes and 0.
        if (before_read) TRY(before_read());
        if (int e = fault::check("hash.read")) return fs::os_error(e);
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) return fs::os_error(errno);
        if (n == 0) break;
        hash.update(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    return hash.finish_hex();
}

Result<std::string> hash_file(const std::filesystem::path& path, const std::function<Result<void>()>& before_read) {
    fs::RegularFile file = TRY(fs::open_regular_beneath(path.parent_path(), path));
    return hash_fd(file.fd.get(), before_read);
}

Result<std::string> current_hash(const std::filesystem::path& path) { return hash_file(path, nullptr); }

}  // namespace corvane::text_file
