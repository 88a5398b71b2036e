#pragma once
// One configured model (ModelConfig with its flattened ProviderConfig), the registry of provider
// kinds, base-URL normalisation, request URLs and the reading of a model's key. Pure functions,
// safe from any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json.h"
#include "lib/result.h"
#include "lib/secret.h"

namespace corvane::ai {

inline constexpr std::string_view k_cloud_kind = "corvane-cloud";
inline constexpr std::string_view k_custom_openai_kind = "custom-openai";
inline constexpr size_t k_max_models = 16;

// How one model is reached. The key is wiped from memory when the config is dropped.
struct ProviderConfig {
    std::string kind;
    std::string base_url;
    std::string model;
    SecretBytes api_key;
};

struct ModelConfig {
    std::string id;
    std::string name;
    std::string description;
    std::string capability;  // "agent", "text" or "image"
    ProviderConfig provider;
};

// All eight keys in declared order: id, name, description, capability, kind, baseUrl, model,
// apiKey. The key is written as held; documents get an empty one (see model_settings).
Json to_json(const ModelConfig& config);
// Reads one stored entry: id, name, capability, kind, baseUrl and model are required strings,
// description and apiKey default to empty, unknown keys are ignored.
Result<ModelConfig> model_config_from_json(const FreeJson& value);

// The registry of provider kinds.
struct ProviderKind {
    std::string_view kind;
    std::string_view label;
    std::string_view protocol;          // "openai-compatible", "anthropic", "gemini"; empty for the cloud
    std::string_view default_base_url;  // empty when a base URL must be given
    bool agent;
    bool text;
    bool image;
};
const std::vector<ProviderKind>& provider_kinds();
const ProviderKind* find_provider_kind(std::string_view kind);
std::optional<std::string> default_base_url(std::string_view kind);
bool is_supported_kind(std::string_view kind);
// The kind's label, "AI provider" for a kind that is not supported.
std::string provider_label(std::string_view kind);

bool is_valid_model_id(std::string_view id);
bool is_valid_capability(std::string_view capability);

// The normalised base URL (https, or http only on a loopback host; no credentials, query or
// fragment; no trailing slash), or the message for the page.
Result<std::string> validate_base_url(std::string_view text);
// The request URL of an operation relative to a base URL ("{path}/{relative}").
Result<std::string> endpoint(std::string_view base_url, std::string_view relative_path);
// The key to send for a provider, a copy that is wiped when dropped.
Result<SecretBytes> load_api_key(const ProviderConfig& provider);

}  // namespace corvane::ai
