#pragma once
// The configured model list in the settings document (`aiModels`) with its keys in the credential
// store: loading with its rules, validating and saving an edited list, and the state the page
// sees. Callers hold the settings lock; the functions themselves are safe from any thread.
#include <optional>
#include <string>
#include <vector>

#include "ai/model_config.h"
#include "lib/json.h"
#include "lib/result.h"
#include "lib/secret.h"
#include "platform/credentials.h"
#include "settings/settings_store.h"

namespace corvane::ai {

struct ModelState {
    std::string id;
    std::string name;
    std::string description;
    std::string capability;
    std::string kind;
    std::string provider_label;
    std::string base_url;
    std::string model;
    bool has_api_key = false;
    bool ready = false;
};
Json to_json(const ModelState& state);

struct ModelSettingsState {
    std::vector<ModelState> models;
    bool cloud_available = true;
    bool cloud_authenticated = false;
    bool ready = false;
};
Json to_json(const ModelSettingsState& state);

// One model as edited on the page. A missing, null, empty or blank key keeps the stored one.
struct SaveModelInput {
    std::string id;
    std::string name;
    std::string description;
    std::string capability;
    std::string kind;
    std::string base_url;
    std::string model;
    std::optional<SecretBytes> api_key;
};

struct SaveModelSettingsInput {
    std::vector<SaveModelInput> models;
};

// Reads the argument record; records may also arrive as arrays of their values. The reason names
// the record or list that was expected, or the missing key. Key texts taken from `value` are
// wiped there.
Result<SaveModelSettingsInput> read_save_model_settings_input(Json& value);

// The list used when nothing usable is stored: one cloud Agent model.
std::vector<ModelConfig> default_model_configs();

// The stored list with its keys (never fails; anything unusable gives the default list). A key
// comes from the model's credential item when its kind and base URL match the entry, otherwise
// from the document (where earlier versions kept it).
std::vector<ModelConfig> load_model_configs(const settings::SettingsStore& store,
                                            platform::CredentialStore& credentials);

// Validates and stores an edited list (keys into the credential store, the document without
// them), then answers the state read back.
Result<ModelSettingsState> save_model_settings(settings::SettingsStore& store, platform::CredentialStore& credentials,
                                               SaveModelSettingsInput input);

ModelSettingsState model_settings_state(const settings::SettingsStore& store, platform::CredentialStore& credentials);

}  // namespace corvane::ai
