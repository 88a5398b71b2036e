#pragma once
// The vendor service's model catalog records and the process-wide cache of the cloud agent
// session and the agent-side catalog. The cache is safe from any thread.
#include <chrono>
#include <functional>
#include <mutex>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/json.h"
#include "lib/result.h"
#include "lib/secret.h"

namespace corvane::cloud {

struct CloudModelSummary {
    std::string id;
    std::string name;
    std::string provider;
    std::string capability;
    bool recommended = false;
    bool operator==(const CloudModelSummary&) const = default;
};

struct CloudModelPreferences {
    std::string chat_model_id;
    std::string image_model_id;
    bool operator==(const CloudModelPreferences&) const = default;
};

struct CloudModelCatalog {
    std::vector<CloudModelSummary> models;
    CloudModelPreferences preferences;
    int64_t credits = 0;
    std::string updated_at;
    bool operator==(const CloudModelCatalog&) const = default;
};

Json to_json(const CloudModelSummary& value);
Json to_json(const CloudModelPreferences& value);
Json to_json(const CloudModelCatalog& value);

// Strict readers of the payloads (unknown keys ignored; missing keys and wrong types refused).
// Duplicate keys are refused by the envelope's reader before these run.
Result<CloudModelPreferences> read_preferences(const FreeJson& value);
Result<CloudModelCatalog> read_catalog(const FreeJson& value);

// Reading helpers shared by the payload readers of the cloud client.
Result<std::string> required_text(const FreeJson& object, const char* key);
Result<std::optional<std::string>> optional_text(const FreeJson& object, const char* key);

struct CachedAgentCredentials {
    std::string cache_key;
    SecretBytes session_token;
    std::chrono::system_clock::time_point expires_at;
};

struct CachedAgentModelCatalog {
    std::string cache_key;
    CloudModelCatalog catalog;
    std::chrono::steady_clock::time_point fetched_at;
};

// The one cache of the process. Copies in and out under its mutex; never held across a wait.
class AgentRuntimeCache {
public:
    std::optional<CachedAgentCredentials> credentials();
    std::optional<CachedAgentModelCatalog> model_catalog();
    // Each store happens only while still_wanted (checked under the mutex) holds, when given.
    void store_credentials(CachedAgentCredentials entry, const std::function<bool()>& still_wanted = {});
    void store_model_catalog(CachedAgentModelCatalog entry, const std::function<bool()>& still_wanted = {});
    void invalidate_all();
    void invalidate_model_catalog();

private:
    std::mutex m_mutex;
    std::optional<CachedAgentCredentials> m_credentials;
    std::optional<CachedAgentModelCatalog> m_model_catalog;
};

AgentRuntimeCache& agent_runtime_cache();
void invalidate_agent_runtime_cache();
void invalidate_agent_model_catalog_cache();

}  // namespace corvane::cloud
