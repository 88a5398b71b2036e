/*
 * Stores secrets by service and account, either in a map or as one JSON file per item, and hands
 * out the store the process shares. The file store derives each path from the home, service and
 * account, writes those three into the file as well, and compares them again when reading. Both
 * stores hold their own mutex for a whole operation, so put, get and remove on one object never
 * interleave. Lookups keep "no such item" apart from "could not tell", and callers must not treat
 * the two alike.
 */
#include "platform/credentials.h"

#include <atomic>

namespace corvane::platform {

Result<void> MemoryCredentialStore::put(const CredentialKey& key, const SecretBytes& secret,
                                        const std::map<std::string, std::string>& attributes) {
    std::lock_guard lock(m_mutex);
    // The same error text also blocks remove(), while lookups have a separate one.
    if (!m_put_error.empty()) return Error(m_put_error);
    // Replaces the secret and the attributes together; attributes of an earlier item are not
    // merged in.
    m_items[key] = Item{secret, attributes};
    return {};
}

CredentialLookup MemoryCredentialStore::get(const CredentialKey& key) {
    std::lock_guard lock(m_mutex);
    CredentialLookup lookup;
    if (!m_lookup_error.empty()) {
        lookup.status = LookupStatus::Failure;
        lookup.error = m_lookup_error;
        return lookup;
    }
    auto it = m_items.find(key);
    // The status is still the default NoItem here.
    if (it == m_items.end()) return lookup;
    lookup.status = LookupStatus::Found;
    lookup.secret = it->second.secret;
    lookup.attributes = it->second.attributes;
    return lookup;
}

Result<void> MemoryCredentialStore::remove(const CredentialKey& key) {
    std::lock_guard lock(m_mutex);
    if (!m_put_error.empty()) return Error(m_put_error);
    m_items.erase(key);
    return {};
}

namespace {
// Not owned: an installed store must outlive its use through process_credentials(), or be replaced
// first with set_process_credentials.
std::atomic<CredentialStore*> g_process_store{nullptr};
}  // namespace

CredentialStore& process_credentials() {
    if (CredentialStore* store = g_process_store.load()) return *store;
    // Built on the first call that finds no installed store. Items put here stay here: installing
    // a store later does not move them, and setting nullptr brings them back into view.
    static MemoryCredentialStore fallback;
    return fallback;
}

void set_process_credentials(CredentialStore* store) { g_process_store.store(store); }

}  // namespace corvane::platform

// ---------------------------------------------------------------------------------------------

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/sha.h>

#include "lib/fs.h"
#include "lib/hex.h"
#include "lib/json.h"
#include "storage/storage.h"

namespace corvane::platform {

namespace {

// Decodes the digits that put() wrote: "4f" gives 4 * 16 + 15 = 79. Odd lengths, uppercase digits
// and other characters give nullopt, which get() reports as an unreadable item.
std::optional<SecretBytes> from_hex(std::string_view hex) {
    if (hex.size() % 2) return std::nullopt;
    std::vector<uint8_t> bytes;
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = value(hex[i]), lo = value(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            OPENSSL_cleanse(bytes.data(), bytes.size());
            return std::nullopt;
        }
        bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    SecretBytes secret(bytes.data(), bytes.size());
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return secret;
}

}  // namespace

// Resolving symbolic links gives one spelling per home: if /home/a links to /data/a, both yield
// "/data/a" and so the same item files.
Result<std::string> credential_home() {
    std::filesystem::path home = TRY(storage::app_home());
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(home, ec);
    if (ec) return fs::os_error(ec.value());
    return canonical.string();
}

Result<std::filesystem::path> DirectoryCredentialStore::item_path(const CredentialKey& key, std::string* home_out) const {
    std::string home = TRY(credential_home());
    // The NUL separators keep the parts distinct: service "ab" with account "c" and service "a"
    // with account "bc" would otherwise both read "abc" and share a file.
    std::string name = home + '\0' + key.service + '\0' + key.account;
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t*>(name.data()), name.size(), digest);
    // Hands back the very home that went into the digest, so put() records and get() compares the
    // same string.
    if (home_out) *home_out = home;
    return m_directory / (hex::encode(digest, sizeof digest) + ".item");
}

Result<void> DirectoryCredentialStore::put(const CredentialKey& key, const SecretBytes& secret,
                                           const std::map<std::string, std::string>& attributes) {
    std::lock_guard lock(m_mutex);
    std::string home;
    std::filesystem::path path = TRY(item_path(key, &home));
    TRY(storage::ensure_private_dir(m_directory));
    Json item = Json::object();
    item["service"] = key.service;
    item["account"] = key.account;
    // The digest in the file name cannot be turned back into its parts, so the file carries them
    // for get() to check.
    item["home"] = home;
    item["attributes"] = attributes;
    std::string digits = hex::encode(secret.data(), secret.size());
    item["secret"] = digits;
    wipe_string(digits);
    std::string text = dump(item);
    item["secret"] = "";
    // The result is kept in a local so that the text is wiped whether or not the write succeeded.
    auto written = storage::write_private(path, text);
    wipe_string(text);
    return written;
}

CredentialLookup DirectoryCredentialStore::get(const CredentialKey& key) {
    std::lock_guard lock(m_mutex);
    CredentialLookup lookup;
    auto fail = [&](std::string text) {
        lookup.status = LookupStatus::Failure;
        lookup.error = std::move(text);
        return lookup;
    };
    std::string home;
    auto path = item_path(key, &home);
    if (!path) return fail(path.error_text());
    struct stat st;
    // Looks at the entry itself, without following a link. Only ENOENT means NoItem; any other
    // error, such as a directory that may not be searched, is a Failure.
    if (::lstat(path->c_str(), &st) != 0) {
        if (errno == ENOENT) return lookup;
        return fail(fs::io_error_message(errno));
    }
    auto text = fs::read_file(*path, O_NOFOLLOW);
    if (!text) return fail(text.error_text());
    Json item;
    try {
        item = Json::parse(text.value());
    } catch (const std::exception&) {
        wipe_string(text.value());
        return fail("The credential item is unreadable");
    }
    wipe_string(text.value());
    // The object check must come first, since the key lookups need an object. A missing "secret"
    // or "attributes" key reads as null here and fails its type test.
    if (!item.is_object() || item.value("service", "") != key.service || item.value("account", "") != key.account ||
        item.value("home", "") != home || !item["secret"].is_string() || !item["attributes"].is_object())
        return fail("The credential item is unreadable");
    std::string hex = item["secret"].get<std::string>();
    item["secret"] = "";
    auto secret = from_hex(hex);
    wipe_string(hex);
    if (!secret) return fail("The credential item is unreadable");
    lookup.status = LookupStatus::Found;
    lookup.secret = std::move(*secret);
    // Attributes that are not strings are left out rather than failing the lookup.
    for (auto& [name, value] : item["attributes"].items())
        if (value.is_string()) lookup.attributes[name] = value.get<std::string>();
    return lookup;
}

Result<void> DirectoryCredentialStore::remove(const CredentialKey& key) {
    std::lock_guard lock(m_mutex);
    std::filesystem::path path = TRY(item_path(key));
    // An absent file counts as removed, but failing to find the home still fails the call, because
    // the path depends on it.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fs::os_error(errno);
    return {};
}

}  // namespace corvane::platform
