/*
 * Converts the service's records between JSON and structs and holds the agent's runtime cache.
 * Reading is strict: a missing required field or a wrong type fails the whole record with the same
 * general error, so callers do not get partial data. The cache keeps one agent session and one
 * model catalog behind a single mutex; the free functions at the end drop both after a sign-in or
 * just the catalog after a model choice.
 */
#include "cloud/records.h"

namespace corvane::cloud {

namespace {
const char* const k_invalid = "invalid cloud record";
}

// A missing key, a null and a non-string value all give the same error, while an empty string is
// accepted.
Result<std::string> required_text(const FreeJson& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return Error(k_invalid);
    return it->get<std::string>();
}

// Only an absent key counts as "no value"; a key that is present with null is an error, because
// null is not a string.
Result<std::optional<std::string>> optional_text(const FreeJson& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::optional<std::string>();
    if (!it->is_string()) return Error(k_invalid);
    return std::optional<std::string>(it->get<std::string>());
}

Json to_json(const CloudModelSummary& v) {
    Json j = Json::object();
    j["id"] = v.id;
    j["name"] = v.name;
    j["provider"] = v.provider;
    j["capability"] = v.capability;
    j["recommended"] = v.recommended;
    return j;
}

Json to_json(const CloudModelPreferences& v) {
    Json j = Json::object();
    j["chatModelId"] = v.chat_model_id;
    j["imageModelId"] = v.image_model_id;
    return j;
}

// Nested records go through the overloads above. A catalog without models still yields an empty
// array, not null.
Json to_json(const CloudModelCatalog& v) {
    Json j = Json::object();
    Json models = Json::array();
    for (const auto& m : v.models) models.push_back(to_json(m));
    j["models"] = models;
    j["preferences"] = to_json(v.preferences);
    j["credits"] = v.credits;
    j["updatedAt"] = v.updated_at;
    return j;
}

Result<CloudModelPreferences> read_preferences(const FreeJson& value) {
    if (!value.is_object()) return Error(k_invalid);
    CloudModelPreferences p;
    p.chat_model_id = TRY(required_text(value, "chatModelId"));
    p.image_model_id = TRY(required_text(value, "imageModelId"));
    return p;
}

// One bad model entry refuses the whole catalog, but an empty `models` array is valid.
Result<CloudModelCatalog> read_catalog(const FreeJson& value) {
    if (!value.is_object()) return Error(k_invalid);
    CloudModelCatalog catalog;
    auto models = value.find("models");
    if (models == value.end() || !models->is_array()) return Error(k_invalid);
    for (const auto& m : *models) {
        if (!m.is_object()) return Error(k_invalid);
        CloudModelSummary s;
        s.id = TRY(required_text(m, "id"));
        s.name = TRY(required_text(m, "name"));
        s.provider = TRY(required_text(m, "provider"));
        s.capability = TRY(required_text(m, "capability"));
        // The one optional field: when absent, the struct's default stays, but a present value
        // must be a real boolean, so 1 or "true" is refused.
        if (auto r = m.find("recommended"); r != m.end()) {
            if (!r->is_boolean()) return Error(k_invalid);
            s.recommended = r->get<bool>();
        }
        catalog.models.push_back(std::move(s));
    }
    auto prefs = value.find("preferences");
    if (prefs == value.end()) return Error(k_invalid);
    catalog.preferences = TRY(read_preferences(*prefs));
    auto credits = value.find("credits");
    if (credits == value.end()) return Error(k_invalid);
    // is_number_integer also holds for unsigned values, so the second test leaves just the signed
    // ones, such as -5. Unsigned values must fit int64_t: 9223372036854775807 passes, while one
    // more would turn negative in the cast and is refused. Fractions such as 1.5 are refused too.
    if (credits->is_number_integer() && !credits->is_number_unsigned()) {
        catalog.credits = credits->get<int64_t>();
    } else if (credits->is_number_unsigned() && credits->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
        catalog.credits = static_cast<int64_t>(credits->get<uint64_t>());
    } else {
        return Error(k_invalid);
    }
    catalog.updated_at = TRY(required_text(value, "updatedAt"));
    return catalog;
}

// Returns the entry by value, so a later invalidation does not disturb a caller that is using it.
// Age is not checked here; that is left to the caller.
std::optional<CachedAgentCredentials> AgentRuntimeCache::credentials() {
    std::lock_guard lock(m_mutex);
    return m_credentials;
}

std::optional<CachedAgentModelCatalog> AgentRuntimeCache::model_catalog() {
    std::lock_guard lock(m_mutex);
    return m_model_catalog;
}

void AgentRuntimeCache::store_credentials(CachedAgentCredentials entry, const std::function<bool()>& still_wanted) {
    std::lock_guard lock(m_mutex);
    // Asked under the lock, so an invalidation cannot slip in between the answer and the store and
    // have an outdated session put back after it. The callback must not call this cache, whose
    // methods take the same lock. An empty callback means store unconditionally.
    if (still_wanted && !still_wanted()) return;
    m_credentials = std::move(entry);
}

void AgentRuntimeCache::store_model_catalog(CachedAgentModelCatalog entry, const std::function<bool()>& still_wanted) {
    std::lock_guard lock(m_mutex);
    if (still_wanted && !still_wanted()) return;
    m_model_catalog = std::move(entry);
}

// Both entries go under one lock, so no reader finds the old catalog still there after the session
// was dropped.
void AgentRuntimeCache::invalidate_all() {
    std::lock_guard lock(m_mutex);
    m_credentials.reset();  // the token's bytes are wiped by SecretBytes
    m_model_catalog.reset();
}

// Leaves the session in place, as a changed model choice does not end the login.
void AgentRuntimeCache::invalidate_model_catalog() {
    std::lock_guard lock(m_mutex);
    m_model_catalog.reset();
}

// Built on first use, which the language makes thread-safe, and shared by the whole process.
AgentRuntimeCache& agent_runtime_cache() {
    static AgentRuntimeCache cache;
    return cache;
}

void invalidate_agent_runtime_cache() { agent_runtime_cache().invalidate_all(); }
void invalidate_agent_model_catalog_cache() { agent_runtime_cache().invalidate_model_catalog(); }

}  // namespace corvane::cloud
