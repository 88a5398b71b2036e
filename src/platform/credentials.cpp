#include "platform/credentials.h"

#include <atomic>

namespace corvane::platform {

Result<void> MemoryCredentialStore::put(const CredentialKey& key, const SecretBytes& secret,
                                        const std::map<std::string, std::string>& attributes) {
    std::lock_guard lock(m_mutex);
    if (!m_put_error.empty()) return Error(m_put_error);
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
std::atomic<CredentialStore*> g_process_store{nullptr};
}  // namespace

CredentialStore& process_credentials() {
    if (CredentialStore* store = g_process_store.load()) return *store;
    static MemoryCredentialStore fallback;
    return fallback;
}

void set_process_credentials(CredentialStore* store) { g_process_store.store(store); }

}  // namespace corvane::platform
