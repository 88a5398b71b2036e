/*
 * Parses minisign public keys and checks signature files against them with libsodium. A key
 * arrives as Base64 around a text whose second line is Base64 again, while a signature file is
 * plain text of at least four lines. Verification first rejects malformed input and a foreign key
 * id, then checks the signature over the message, and last the global signature that covers the
 * trusted comment.
 */
#include "updater/minisign.h"

#include <cstring>
#include <sodium.h>
#include <vector>

namespace corvane::updater {

namespace {

const char* const k_verification_failed = "The signature verification failed";

// Drops one trailing carriage return per line and the empty lines at the end, so "a\r\nb\n\n"
// gives "a" and "b". The views point into `text`, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

bool ensure_sodium() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

Result<std::string> base64_decode(std::string_view text) {
    // Four characters give at most 3 bytes, and the extra 3 cover the division's remainder: 56
    // characters reserve 45 bytes for 42 decoded ones.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t length = 0;
    const char* end = nullptr;
    if (!ensure_sodium()) return Error("minisign: the crypto library could not start");
    // Given an end pointer, libsodium stops at the first character outside the alphabet without
    // failing, so the comparison with the text's end is what rejects trailing characters such as a
    // newline.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return Error("invalid Base64 text");
    out.resize(length);
    return out;
}

std::string base64_encode(std::string_view bytes) {
    ensure_sodium();
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts a terminating zero, which must not stay in the string.
    out.resize(std::strlen(out.c_str()));
    return out;
}

Result<MinisignPublicKey> parse_public_key(std::string_view base64_file) {
    auto file = base64_decode(base64_file);
    if (!file) return Error("minisign: the update key is not valid Base64");
    auto lines = split_lines(*file);
    if (lines.size() < 2 || lines[0].rfind("untrusted comment:", 0) != 0)
        return Error("minisign: the update key is not a public key file");
    auto blob = base64_decode(lines[1]);
    // Two algorithm bytes, 8 of key id and 32 of key make 42. The size is tested first so that the
    // indexing and the copies below stay in bounds.
    if (!blob || blob->size() != 42 || (*blob)[0] != 'E' || (*blob)[1] != 'd')
        return Error("minisign: the update key is not an Ed25519 public key");
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), blob->data() + 2, 8);
    std::memcpy(key.key.data(), blob->data() + 10, 32);
    return key;
}

Result<void> verify_signature(const MinisignPublicKey& key, std::string_view message, std::string_view minisig_text) {
    if (!ensure_sodium()) return Error("minisign: the crypto library could not start");
    auto lines = split_lines(minisig_text);
    if (lines.size() < 4 || lines[0].rfind("untrusted comment:", 0) != 0)
        return Error("minisign: invalid signature file");
    auto sig = base64_decode(lines[1]);
    // Two algorithm bytes, 8 of key id and a 64-byte signature make 74.
    if (!sig || sig->size() != 74) return Error("minisign: invalid signature");
    const std::string_view trusted_prefix = "trusted comment: ";
    if (lines[2].rfind(trusted_prefix, 0) != 0) return Error("minisign: invalid trusted comment");
    std::string_view trusted = lines[2].substr(trusted_prefix.size());
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != crypto_sign_BYTES) return Error("minisign: invalid global signature");

    const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
    const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
    if (!prehashed && !legacy) return Error("minisign: unsupported signature algorithm");
    if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
        return Error("minisign: the signature was made with a different key (invalid signature)");
    const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);

    int verified;
    if (prehashed) {
        // The "ED" form signs the 64-byte BLAKE2b hash of the message, the "Ed" form the message
        // itself.
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size(), nullptr, 0);
        verified = crypto_sign_verify_detached(signature, digest, sizeof digest, key.key.data());
    } else {
        verified = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(message.data()),
                                               message.size(), key.key.data());
    }
    if (verified != 0) return Error(k_verification_failed);

    // The signed text is the 64 raw signature bytes followed by the trusted comment without its
    // prefix, so an altered comment, or one taken from another signature, fails here.
    std::string global_message(reinterpret_cast<const char*>(signature), crypto_sign_BYTES);
    global_message.append(trusted);
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(global_message.data()),
                                    global_message.size(), key.key.data()) != 0)
        return Error(k_verification_failed);
    return {};
}

}  // namespace corvane::updater
