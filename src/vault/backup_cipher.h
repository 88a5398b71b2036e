#pragma once
// The layout of an encrypted backup: a 12-byte nonce, the AES-256-GCM ciphertext and its 16-byte
// tag, no associated data. Pure functions, safe from any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "lib/secret.h"

namespace corvane::vault {

inline constexpr size_t k_key_bytes = 32;
inline constexpr size_t k_nonce_bytes = 12;
inline constexpr size_t k_tag_bytes = 16;
// AES-GCM encrypts at most 2^36 - 32 bytes under one nonce.
inline constexpr uint64_t k_max_plain_bytes = (uint64_t{1} << 36) - 32;

// Fills the buffer from getentropy, at most 256 bytes per call; false when a call fails.
bool fill_entropy(uint8_t* buffer, size_t length);

// nonce ‖ ciphertext ‖ tag of the content, with a fresh nonce.
Result<std::vector<uint8_t>> seal_backup(const SecretBytes& key, std::string_view content);
// The content of a sealed backup; fails closed on anything that does not authenticate.
Result<std::vector<uint8_t>> open_backup(const SecretBytes& key, const std::vector<uint8_t>& sealed);

}  // namespace corvane::vault
