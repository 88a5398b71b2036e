#include "vault/undo_key.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/fs.h"
#include "text_file/text_file.h"
#include "vault/backup_cipher.h"

namespace corvane::vault {

namespace {

constexpr char k_invalid_length[] = "Invalid undo key length";

// Reads the legacy key file: one byte more than a key, so a longer file is seen as such without
// reading it all. The text read is wiped once the key holds it.
Result<SecretBytes> read_key_file(const std::filesystem::path& path) {
    fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fs::os_error(errno);
    std::string read = TRY(fs::read_at_most(fd.get(), k_key_bytes + 1));
    SecretBytes key(reinterpret_cast<const uint8_t*>(read.data()), read.size());
    OPENSSL_cleanse(read.data(), read.size());
    if (key.size() != k_key_bytes) return Error(k_invalid_length);
    return key;
}

}  // namespace

platform::CredentialKey undo_key_item() { return {"corvane-undo-key", "undo"}; }

platform::CredentialKey earlier_undo_key_item() { return {"corvane-undo-journal", "undo-key"}; }

Result<SecretBytes> load_or_create_key(const std::filesystem::path& home, platform::CredentialStore& store) {
    std::optional<SecretBytes> found = TRY(load_key(home, store));
    if (found) return std::move(*found);
    return create_key(store);
}

Result<std::optional<SecretBytes>> load_key(const std::filesystem::path& home, platform::CredentialStore& store) {
    const platform::CredentialKey item = undo_key_item();
    platform::CredentialLookup lookup = store.get(item);
    switch (lookup.status) {
    case platform::LookupStatus::Found:
        if (lookup.secret.size() != k_key_bytes) return Error(k_invalid_length);
        return std::optional<SecretBytes>(std::move(lookup.secret));
    case platform::LookupStatus::Failure:
        return Error(lookup.error);
    case platform::LookupStatus::NoItem:
        break;
    }

    // An item under the name earlier builds used moves to the current name; existing backups
    // were sealed with it.
    platform::CredentialLookup earlier = store.get(earlier_undo_key_item());
    switch (earlier.status) {
    case platform::LookupStatus::Found:
        if (earlier.secret.size() != k_key_bytes) return Error(k_invalid_length);
        TRY(store.put(item, earlier.secret));
        (void)store.remove(earlier_undo_key_item());
        return std::optional<SecretBytes>(std::move(earlier.secret));
    case platform::LookupStatus::Failure:
        return Error(earlier.error);
    case platform::LookupStatus::NoItem:
        break;
    }

    const std::filesystem::path legacy = home / "undo.key";
    struct stat st;
    if (::stat(legacy.c_str(), &st) == 0) {
        SecretBytes key = TRY(read_key_file(legacy));
        TRY(store.put(item, key));
        ::unlink(legacy.c_str());
        return std::optional<SecretBytes>(std::move(key));
    }
    // Only a file that is really absent lets a new key be made; a key file that exists but cannot
    // be inspected must not be silently superseded.
    if (errno != ENOENT && errno != ENOTDIR) return fs::os_error(errno);
    return std::optional<SecretBytes>();
}

Result<SecretBytes> create_key(platform::CredentialStore& store) {
    uint8_t fresh[k_key_bytes];
    if (!fill_entropy(fresh, sizeof fresh)) {
        OPENSSL_cleanse(fresh, sizeof fresh);
        return Error("The operating system could not generate an undo key");
    }
    SecretBytes key(fresh, sizeof fresh);
    OPENSSL_cleanse(fresh, sizeof fresh);
    TRY(store.put(undo_key_item(), key));
    return key;
}

std::string key_fingerprint(const SecretBytes& key) {
    std::string input = "corvane undo key fingerprint\n";
    input.append(reinterpret_cast<const char*>(key.data()), key.size());
    std::string fingerprint = text_file::sha256_hex(input).substr(0, 32);
    OPENSSL_cleanse(input.data(), input.size());
    return fingerprint;
}

}  // namespace corvane::vault
