#pragma once
// Verification of minisign signatures (Ed25519; the BLAKE2b-prehashed and the legacy form).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace corvane::updater {

struct MinisignPublicKey {
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 32> key{};
};

// Reads the Base64 text of a whole minisign public-key file (comment line and key line).
Result<MinisignPublicKey> parse_public_key(std::string_view base64_file);

// Verifies `message` against the text of a .minisig file: the key id must match, the signature
// must verify (prehashed "ED" or legacy "Ed"), and so must the global signature over the
// signature and its trusted comment.
Result<void> verify_signature(const MinisignPublicKey& key, std::string_view message, std::string_view minisig_text);

// Base64 (standard alphabet, padding required); nullopt-like failure on bad input.
Result<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

}  // namespace corvane::updater
