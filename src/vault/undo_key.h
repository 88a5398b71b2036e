#pragma once
// The undo journal's AES-256 key: 32 raw bytes kept as one item in the credential store, never in
// a file. Runs on the caller's thread; the store itself is safe from any thread.
#include <filesystem>
#include <optional>
#include <string>

#include "lib/result.h"
#include "lib/secret.h"
#include "platform/credentials.h"

namespace corvane::vault {

// The item that holds the key.
platform::CredentialKey undo_key_item();
// The name earlier builds used; read once and moved to undo_key_item().
platform::CredentialKey earlier_undo_key_item();

// Reads the key from the store; else moves the key file an earlier version left in the home into
// the store; else creates a new key. A store that could not look is an error, never "no item", so
// an existing key is never replaced.
Result<SecretBytes> load_or_create_key(const std::filesystem::path& home, platform::CredentialStore& store);
// The first two steps of load_or_create_key: none when neither the store nor the home holds a key.
Result<std::optional<SecretBytes>> load_key(const std::filesystem::path& home, platform::CredentialStore& store);
// Makes a new key and stores it.
Result<SecretBytes> create_key(platform::CredentialStore& store);
// A name for a key that does not reveal it: which key sealed a journal entry.
std::string key_fingerprint(const SecretBytes& key);

}  // namespace corvane::vault
