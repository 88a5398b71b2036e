#pragma once
// The operating system's protected credential storage, behind a small interface. Items are named
// by service and account; implementations also bind every item to the canonical home directory
// so two homes never see each other's secrets. Safe from any thread.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "lib/result.h"
#include "lib/secret.h"

namespace corvane::platform {

struct CredentialKey {
    std::string service;
    std::string account;
    bool operator<(const CredentialKey& o) const {
        return service != o.service ? service < o.service : account < o.account;
    }
};

// Item names. Model keys: one item per model id, carrying the model's kind and normalised base
// URL as attributes. The cloud account: one item per secret of the account document.
inline constexpr const char* k_model_key_service = "corvane-model-key";
inline constexpr const char* k_cloud_account_service = "corvane-cloud-account";
// Attribute names an item may carry beside its service, account and home.
inline constexpr const char* k_attribute_kind = "kind";
inline constexpr const char* k_attribute_base_url = "baseUrl";

// The canonical absolute home directory that every item is bound to (created when missing).
Result<std::string> credential_home();

enum class LookupStatus { Found, NoItem, Failure };

struct CredentialLookup {
    LookupStatus status = LookupStatus::NoItem;
    SecretBytes secret;                              // when Found
    std::map<std::string, std::string> attributes;   // when Found: the item's extra attributes
    std::string error;                               // when Failure
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // Creates or replaces the item. Extra attributes are stored beside the secret.
    virtual Result<void> put(const CredentialKey& key, const SecretBytes& secret,
                             const std::map<std::string, std::string>& attributes = {}) = 0;
    virtual CredentialLookup get(const CredentialKey& key) = 0;
    // Deleting an item that does not exist succeeds.
    virtual Result<void> remove(const CredentialKey& key) = 0;
};

// Keeps items in memory for the life of the process (unit tests, and the driver's default). One
// process has one home, so items are not bound to it.
class MemoryCredentialStore : public CredentialStore {
public:
    Result<void> put(const CredentialKey& key, const SecretBytes& secret,
                     const std::map<std::string, std::string>& attributes = {}) override;
    CredentialLookup get(const CredentialKey& key) override;
    Result<void> remove(const CredentialKey& key) override;

#ifdef CORVANE_TEST_HOOKS
    // Test seams: make the next operations fail with a text (an empty text clears the fault), or
    // answer Failure on lookups.
    void fail_puts(std::string text) { std::lock_guard l(m_mutex); m_put_error = std::move(text); }
    void fail_lookups(std::string text) { std::lock_guard l(m_mutex); m_lookup_error = std::move(text); }
    size_t size() { std::lock_guard l(m_mutex); return m_items.size(); }
#endif

private:
    struct Item {
        SecretBytes secret;
        std::map<std::string, std::string> attributes;
    };
    std::mutex m_mutex;
    std::map<CredentialKey, Item> m_items;
    std::string m_put_error;
    std::string m_lookup_error;
};

// The process's credential store, for code that runs outside a command (the cloud account is
// read from deep inside other operations). The App installs its store here; without one, a
// process-wide memory store answers.
CredentialStore& process_credentials();
void set_process_credentials(CredentialStore* store);

// One 0600 file per item in a directory of its own, named by a digest of the home, service and
// account. Only for the test driver, whose restarts must keep their items.
class DirectoryCredentialStore : public CredentialStore {
public:
    explicit DirectoryCredentialStore(std::filesystem::path directory) : m_directory(std::move(directory)) {}
    Result<void> put(const CredentialKey& key, const SecretBytes& secret,
                     const std::map<std::string, std::string>& attributes = {}) override;
    CredentialLookup get(const CredentialKey& key) override;
    Result<void> remove(const CredentialKey& key) override;

private:
    Result<std::filesystem::path> item_path(const CredentialKey& key, std::string* home = nullptr) const;
    std::mutex m_mutex;
    std::filesystem::path m_directory;
};

}  // namespace corvane::platform
