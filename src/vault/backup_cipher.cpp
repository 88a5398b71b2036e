/*
 * Seals undo backups with AES-256-GCM and opens them again through OpenSSL's EVP interface.
 * seal_backup draws a nonce with fill_entropy and builds the whole record in one buffer;
 * open_backup splits such a record at the same fixed offsets and returns the content only once the
 * tag has verified. Both must agree on that layout, since the record carries no version or length
 * field.
 */
#include "vault/backup_cipher.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <unistd.h>

#include <openssl/evp.h>

#include "lib/fault.h"

namespace corvane::vault {

namespace {

// Ties the context to scope, so each early error return releases it; freeing also clears the key
// material it holds.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

constexpr char k_encrypt_failed[] = "Undo encryption failed";
constexpr char k_auth_failed[] = "Undo backup authentication failed";

// EVP takes int lengths; larger inputs go through in pieces.
constexpr size_t k_chunk = size_t{1} << 30;

}  // namespace

bool fill_entropy(uint8_t* buffer, size_t length) {
    if (fault::check("vault.entropy")) return false;
    size_t done = 0;
    while (done < length) {
        // getentropy rejects requests above 256 bytes, so 600 bytes are drawn as 256, 256 and 88.
        size_t n = std::min<size_t>(256, length - done);
        if (::getentropy(buffer + done, n) != 0) return false;
        done += n;
    }
    return true;
}

Result<std::vector<uint8_t>> seal_backup(const SecretBytes& key, std::string_view content) {
    if (key.size() != k_key_bytes || content.size() > k_max_plain_bytes) return Error(k_encrypt_failed);
    // For 100 bytes of content this is 128 bytes: nonce at 0, ciphertext at 12, tag at 112. Empty
    // content still gives a 28-byte record.
    std::vector<uint8_t> out(k_nonce_bytes + content.size() + k_tag_bytes);
    // A nonce repeated under the same key would break GCM's secrecy and authentication, so sealing
    // stops when no fresh one can be drawn.
    if (!fill_entropy(out.data(), k_nonce_bytes))
        return Error("The operating system could not generate an encryption nonce");

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    // The cipher comes first, then the nonce length, and only then key and nonce, because loading
    // the nonce reads that many bytes.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(k_nonce_bytes), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), out.data()) != 1)
        return Error(k_encrypt_failed);

    const auto* in = reinterpret_cast<const uint8_t*>(content.data());
    uint8_t* cipher = out.data() + k_nonce_bytes;
    size_t done = 0;
    while (done < content.size()) {
        size_t n = std::min(k_chunk, content.size() - done);
        int written = 0;
        if (EVP_EncryptUpdate(ctx.get(), cipher + done, &written, in + done, static_cast<int>(n)) != 1 ||
            static_cast<size_t>(written) != n)
            return Error(k_encrypt_failed);
        done += n;
    }
    int final_len = 0;
    // GCM adds no padding, so the final call must yield no bytes; the tag exists only after it and
    // goes right behind the ciphertext.
    if (EVP_EncryptFinal_ex(ctx.get(), cipher + done, &final_len) != 1 || final_len != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(k_tag_bytes), cipher + done) != 1)
        return Error(k_encrypt_failed);
    return out;
}

Result<std::vector<uint8_t>> open_backup(const SecretBytes& key, const std::vector<uint8_t>& sealed) {
    if (sealed.size() < k_nonce_bytes + 1) return Error("The encrypted undo backup is invalid");
    // Records of 13 to 27 bytes end here, which keeps the subtraction below from wrapping; 28
    // bytes mean empty content.
    if (sealed.size() < k_nonce_bytes + k_tag_bytes || sealed.size() > k_max_plain_bytes + k_nonce_bytes + k_tag_bytes ||
        key.size() != k_key_bytes)
        return Error(k_auth_failed);

    const size_t length = sealed.size() - k_nonce_bytes - k_tag_bytes;
    const uint8_t* cipher = sealed.data() + k_nonce_bytes;
    std::vector<uint8_t> tag(cipher + length, cipher + length + k_tag_bytes);

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(k_nonce_bytes), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), sealed.data()) != 1)
        return Error(k_auth_failed);

    std::vector<uint8_t> plain(length);
    size_t done = 0;
    while (done < length) {
        size_t n = std::min(k_chunk, length - done);
        int written = 0;
        if (EVP_DecryptUpdate(ctx.get(), plain.data() + done, &written, cipher + done, static_cast<int>(n)) != 1 ||
            static_cast<size_t>(written) != n)
            return Error(k_auth_failed);
        done += n;
    }
    int final_len = 0;
    // The final call compares this tag, so it must be set before; until then the bytes in plain
    // are unverified.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(k_tag_bytes), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.data() + done, &final_len) != 1) {
        // Nothing of an unauthenticated plaintext leaves this function.
        if (!plain.empty()) OPENSSL_cleanse(plain.data(), plain.size());
        return Error(k_auth_failed);
    }
    return plain;
}

}  // namespace corvane::vault
