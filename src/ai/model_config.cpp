/*
 * Reads and writes model configurations as JSON, looks up provider kinds in one fixed table and
 * checks the values a user can enter. Base URLs pass through two steps: validation gives the
 * normalised form, and endpoint joins an operation's path to a base URL when a request is built.
 * Errors come back as results with a message, and parsing stops at the first bad field.
 */
#include "ai/model_config.h"

#include "lib/strict_json.h"
#include "url/url.h"

namespace corvane::ai {

namespace {

Result<std::string> required_string(const FreeJson& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return Error(std::string("missing field `") + key + "`");
    if (!it->is_string())
        return Error("invalid type: " + strict_json::describe(*it) + ", expected a string");
    return it->get<std::string>();
}

// Only an absent key gives the empty default; a key that is present with null or another type is
// an error.
Result<std::string> optional_string(const FreeJson& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::string();
    if (!it->is_string())
        return Error("invalid type: " + strict_json::describe(*it) + ", expected a string");
    return it->get<std::string>();
}

}  // namespace

Json to_json(const ModelConfig& config) {
    Json j = Json::object();
    j["id"] = config.id;
    j["name"] = config.name;
    j["description"] = config.description;
    j["capability"] = config.capability;
    j["kind"] = config.provider.kind;
    j["baseUrl"] = config.provider.base_url;
    j["model"] = config.provider.model;
    // This puts the key in plain text into an ordinary JSON value that is not wiped, so the caller
    // decides where the result may go.
    j["apiKey"] = std::string(config.provider.api_key.view());
    return j;
}

Result<ModelConfig> model_config_from_json(const FreeJson& value) {
    if (!value.is_object())
        return Error("invalid type: " + strict_json::describe(value) + ", expected struct ModelConfig");
    ModelConfig config;
    config.id = TRY(required_string(value, "id"));
    config.name = TRY(required_string(value, "name"));
    config.description = TRY(optional_string(value, "description"));
    config.capability = TRY(required_string(value, "capability"));
    config.provider.kind = TRY(required_string(value, "kind"));
    config.provider.base_url = TRY(required_string(value, "baseUrl"));
    config.provider.model = TRY(required_string(value, "model"));
    std::string key = TRY(optional_string(value, "apiKey"));
    config.provider.api_key = SecretBytes(key);
    // The plain string copy is wiped by hand, since only SecretBytes clears itself when dropped.
    wipe_string(key);
    return config;
}

const std::vector<ProviderKind>& provider_kinds() {
    // Default base URLs are each provider's documented public API base.
    static const std::vector<ProviderKind> kinds = {
        {"openai", "OpenAI", "openai-compatible", "https://api.openai.com/v1", true, true, false},
        {"anthropic", "Anthropic", "anthropic", "https://api.anthropic.com/v1", true, true, false},
        {"gemini", "Google Gemini", "gemini", "https://generativelanguage.googleapis.com/v1beta", true, true, false},
        {"groq", "Groq", "openai-compatible", "https://api.groq.com/openai/v1", true, true, false},
        {"mistral", "Mistral", "openai-compatible", "https://api.mistral.ai/v1", true, true, false},
        {"deepseek", "DeepSeek", "openai-compatible", "https://api.deepseek.com/v1", true, true, false},
        {"openrouter", "OpenRouter", "openai-compatible", "https://openrouter.ai/api/v1", true, true, true},
        {"custom-openai", "Custom OpenAI-compatible", "openai-compatible", "", true, true, true},
        {"corvane-cloud", "Corvane Cloud", "", "", true, false, false},
    };
    return kinds;
}

const ProviderKind* find_provider_kind(std::string_view kind) {
    for (const auto& entry : provider_kinds())
        if (entry.kind == kind) return &entry;
    return nullptr;
}

std::optional<std::string> default_base_url(std::string_view kind) {
    const ProviderKind* entry = find_provider_kind(kind);
    // An empty default means the kind has none: "custom-openai" and "corvane-cloud" give no value
    // here, just like an unknown kind.
    if (!entry || entry->default_base_url.empty()) return std::nullopt;
    return std::string(entry->default_base_url);
}

bool is_supported_kind(std::string_view kind) { return find_provider_kind(kind) != nullptr; }

std::string provider_label(std::string_view kind) {
    const ProviderKind* entry = find_provider_kind(kind);
    return entry ? std::string(entry->label) : std::string("AI provider");
}

bool is_valid_model_id(std::string_view id) {
    // The length limit is in bytes, which equals characters here because only ASCII letters,
    // digits, "_" and "-" pass.
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool is_valid_capability(std::string_view capability) {
    return capability == "agent" || capability == "text" || capability == "image";
}

Result<std::string> validate_base_url(std::string_view text) {
    auto parsed = url::parse(text);
    if (!parsed) return Error("Enter a valid AI API base URL");
    if (parsed->has_credentials() || parsed->query)
        return Error("The AI API base URL cannot contain credentials or a query string");
    // Plain HTTP is accepted only where the request stays on this machine, because the API key
    // would otherwise cross the network unencrypted.
    if (!(parsed->scheme == "https" || (parsed->scheme == "http" && parsed->is_loopback())))
        return Error("Use HTTPS, or HTTP only for a loopback provider");
    // A fragment is dropped without an error, unlike credentials or a query, which are refused
    // above.
    parsed->fragment.reset();
    std::string out = parsed->href();
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

Result<std::string> endpoint(std::string_view base_url, std::string_view relative_path) {
    auto parsed = url::parse(base_url);
    if (!parsed) return Error("The AI API base URL is invalid");
    std::string path = parsed->pathname();
    while (!path.empty() && path.back() == '/') path.pop_back();
    parsed->set_pathname(path + "/" + std::string(relative_path));
    parsed->query.reset();
    parsed->fragment.reset();
    return parsed->href();
}

Result<SecretBytes> load_api_key(const ProviderConfig& provider) {
    // Tested before the empty key, so a cloud model gets this message and not the one about a
    // missing key. The kind is in the table and counts as supported, yet no key is handed out for
    // it.
    if (provider.kind == k_cloud_kind) return Error("Corvane Cloud Agent support is not enabled yet");
    if (provider.api_key.empty()) return Error("The API key is missing from settings.json");
    return SecretBytes(provider.api_key);
}

}  // namespace corvane::ai
