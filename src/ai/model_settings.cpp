/*
 * Keeps the list of configured models, with their settings in one document and their keys in a
 * credential store. Loading joins the two, falling back to a default list when the stored one
 * breaks the rules. Saving validates the whole edited list before writing anything, reusing loaded
 * keys where the user sent none, then writes credential items, the document and finally the
 * deletions. The page gets a state built by loading again, which tells whether a key exists but
 * does not contain it. Model ids tie the two stores together, and a key is used from its item only
 * while the kind and base URL recorded beside it still match.
 */
#include "ai/model_settings.h"

#include <set>

#include "cloud/cloud.h"
#include "command/args.h"
#include "lib/utf8.h"

namespace corvane::ai {

namespace {

constexpr const char* k_settings_key = "aiModels";
constexpr const char* k_cloud_image_id = "corvane_cloud_image";

// --- Reading the argument record ----------------------------------------------------------

Result<std::string> read_string(const Json& value) {
    if (!value.is_string()) return Error(type_error(value, "a string"));
    return value.get<std::string>();
}

// Takes the JSON by mutable reference because the key text is overwritten in place. The secret
// must be built before the wipe, since both use the same string.
Result<std::optional<SecretBytes>> read_key(Json& value) {
    if (value.is_null()) return std::optional<SecretBytes>();
    if (!value.is_string()) return Error(type_error(value, "a string"));
    std::string& text = value.get_ref<std::string&>();
    SecretBytes key(text);
    wipe_string(text);
    return std::optional<SecretBytes>(std::move(key));
}

// Accepts an object or an array of values in member order. An array needs 7 values, or 8 with the
// key, and the description must then be present.
Result<SaveModelInput> read_model_input(Json& value) {
    SaveModelInput input;
    if (value.is_array()) {
        const size_t length = value.size();
        if (length > 8) return Error("invalid length " + std::to_string(length) + ", expected fewer elements in array");
        if (length < 7) {
            // The description may be left out at the end; the element reported missing is the
            // first required one.
            size_t missing = length == 2 ? 3 : length;
            // With two values the next gap is index 2, the optional description, so the first
            // required gap, 3, is reported. Other short lengths report themselves: 1 gives 1 and 6
            // gives 6.
            return Error("invalid length " + std::to_string(missing) +
                         ", expected struct SaveModelInput with 8 elements");
        }
        input.id = TRY(read_string(value[0]));
        input.name = TRY(read_string(value[1]));
        input.description = TRY(read_string(value[2]));
        input.capability = TRY(read_string(value[3]));
        input.kind = TRY(read_string(value[4]));
        input.base_url = TRY(read_string(value[5]));
        input.model = TRY(read_string(value[6]));
        if (length == 8) input.api_key = TRY(read_key(value[7]));
        return input;
    }
    if (!value.is_object()) return Error(type_error(value, "struct SaveModelInput"));
    // An optional field that is absent leaves `out` at its empty default. One that is present must
    // still be a string, so a null description is an error, not an omission.
    auto field = [&](const char* key, bool required, std::string& out) -> Result<void> {
        auto it = value.find(key);
        if (it == value.end()) {
            if (required) return Error(std::string("missing field `") + key + "`");
            return {};
        }
        out = TRY(read_string(*it));
        return {};
    };
    // The order of these calls decides which problem is reported when several fields are wrong.
    TRY(field("id", true, input.id));
    TRY(field("name", true, input.name));
    TRY(field("description", false, input.description));
    TRY(field("capability", true, input.capability));
    TRY(field("kind", true, input.kind));
    TRY(field("baseUrl", true, input.base_url));
    TRY(field("model", true, input.model));
    if (auto it = value.find("apiKey"); it != value.end()) input.api_key = TRY(read_key(*it));
    return input;
}

// --- Load rules ---------------------------------------------------------------------------

std::optional<std::vector<ModelConfig>> read_stored_list(const settings::SettingsStore& store) {
    auto value = store.get(k_settings_key);
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<ModelConfig> list;
    for (const auto& entry : *value) {
        auto config = model_config_from_json(entry);
        // One unreadable entry rejects the whole list, so a partly read list is not mistaken for
        // the user's configuration.
        if (!config) return std::nullopt;
        list.push_back(config.release_value());
    }
    return list;
}

// A list that fails here is replaced as a whole by the default one. With exactly one agent
// required, a list with none or with two is refused even if each entry is fine by itself.
bool passes_load_rules(const std::vector<ModelConfig>& list) {
    if (list.empty() || list.size() > k_max_models) return false;
    size_t agents = 0;
    for (const auto& config : list) {
        if (config.capability == "agent") ++agents;
        if (!is_valid_model_id(config.id) || utf8::is_blank(config.name) || !is_valid_capability(config.capability) ||
            !is_supported_kind(config.provider.kind))
            return false;
    }
    return agents == 1;
}

// The item is found by model id alone, so changing a model's provider reuses the same item. The
// attributes are what tell the old key from one that fits.
platform::CredentialKey key_item(const std::string& id) { return {platform::k_model_key_service, id}; }

// Records which provider and address a key was entered for. Loading and saving compare this map as
// a whole, so an extra attribute here would make existing items stop matching.
std::map<std::string, std::string> key_attributes(const ModelConfig& config) {
    return {{platform::k_attribute_kind, config.provider.kind},
            {platform::k_attribute_base_url, config.provider.base_url}};
}

// The document form of a list: every key written as the empty string.
FreeJson document_value(const std::vector<ModelConfig>& list) {
    FreeJson array = FreeJson::array();
    for (const auto& config : list) {
        FreeJson entry = FreeJson::object();
        entry["id"] = config.id;
        entry["name"] = config.name;
        entry["description"] = config.description;
        entry["capability"] = config.capability;
        entry["kind"] = config.provider.kind;
        entry["baseUrl"] = config.provider.base_url;
        entry["model"] = config.provider.model;
        entry["apiKey"] = "";
        array.push_back(std::move(entry));
    }
    return array;
}

// A credential item as it was before a save touched it, to put back when the save fails.
struct PriorItem {
    platform::CredentialKey key;
    // The status matters as much as the secret: it decides whether undoing means putting the item
    // back, removing it or leaving it alone.
    platform::CredentialLookup lookup;
};

// Results are ignored because the caller is already returning the error that caused the undo.
void restore_items(platform::CredentialStore& credentials, std::vector<PriorItem>& prior) {
    for (auto& item : prior) {
        // A lookup that failed for some other reason matches neither branch. What the item held is
        // then unknown, so it is left as it is.
        if (item.lookup.status == platform::LookupStatus::Found)
            (void)credentials.put(item.key, item.lookup.secret, item.lookup.attributes);
        else if (item.lookup.status == platform::LookupStatus::NoItem)
            (void)credentials.remove(item.key);
    }
}

}  // namespace

Json to_json(const ModelState& s) {
    Json j = Json::object();
    j["id"] = s.id;
    j["name"] = s.name;
    j["description"] = s.description;
    j["capability"] = s.capability;
    j["kind"] = s.kind;
    j["providerLabel"] = s.provider_label;
    j["baseUrl"] = s.base_url;
    j["model"] = s.model;
    // The page learns only whether a key exists; ModelState has no member for the key itself.
    j["hasApiKey"] = s.has_api_key;
    j["ready"] = s.ready;
    return j;
}

Json to_json(const ModelSettingsState& s) {
    Json j = Json::object();
    Json models = Json::array();
    for (const auto& m : s.models) models.push_back(to_json(m));
    j["models"] = std::move(models);
    j["cloudAvailable"] = s.cloud_available;
    j["cloudAuthenticated"] = s.cloud_authenticated;
    j["ready"] = s.ready;
    return j;
}

// Takes either {"models": [...]} or a one-element array holding the list, [[...]]. The JSON stays
// mutable all the way down so that read_model_input can wipe key texts in it.
Result<SaveModelSettingsInput> read_save_model_settings_input(Json& value) {
    Json* models = nullptr;
    if (value.is_object()) {
        auto it = value.find("models");
        if (it == value.end()) return Error("missing field `models`");
        models = &*it;
    } else if (value.is_array()) {
        if (value.empty()) return Error("invalid length 0, expected struct SaveModelSettingsInput with 1 element");
        if (value.size() > 1)
            return Error("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
        models = &value[0];
    } else {
        return Error(type_error(value, "struct SaveModelSettingsInput"));
    }
    if (!models->is_array()) return Error(type_error(*models, "a sequence"));
    SaveModelSettingsInput input;
    // The first entry that fails ends the reading, and its error is returned without the entries
    // read so far.
    for (auto& entry : *models) input.models.push_back(TRY(read_model_input(entry)));
    return input;
}

std::vector<ModelConfig> default_model_configs() {
    ModelConfig agent;
    agent.id = "agent";
    agent.name = "Agent model";
    agent.description = "Plans the task, uses tools, and decides when a specialist model helps.";
    agent.capability = "agent";
    agent.provider.kind = std::string(k_cloud_kind);
    std::vector<ModelConfig> list;
    list.push_back(std::move(agent));
    return list;
}

std::vector<ModelConfig> load_model_configs(const settings::SettingsStore& store,
                                            platform::CredentialStore& credentials) {
    auto list = read_stored_list(store);
    if (!list || !passes_load_rules(*list)) return default_model_configs();
    for (auto& config : *list) {
        // Cloud models have no credential item to look up; their readiness depends on being signed
        // in.
        if (config.provider.kind == k_cloud_kind) continue;
        // A failed lookup counts as no item: loading the models never fails.
        platform::CredentialLookup lookup = credentials.get(key_item(config.id));
        // Skipping keeps the entry in the list with whatever key model_config_from_json gave it.
        // The same holds for the attribute check below.
        if (lookup.status != platform::LookupStatus::Found) continue;
        // An item saved for another provider or host is never sent to this one.
        if (lookup.attributes != key_attributes(config)) continue;
        config.provider.api_key = std::move(lookup.secret);
    }
    return *list;
}

ModelSettingsState model_settings_state(const settings::SettingsStore& store, platform::CredentialStore& credentials) {
    ModelSettingsState state;
    // Asked once, so every cloud model in this state reports the same sign-in result.
    state.cloud_authenticated = cloud::is_authenticated();
    bool agent_seen = false;
    for (const auto& config : load_model_configs(store, credentials)) {
        ModelState m;
        m.id = config.id;
        m.name = config.name;
        m.description = config.description;
        m.capability = config.capability;
        m.kind = config.provider.kind;
        m.provider_label = provider_label(config.provider.kind);
        m.base_url = config.provider.base_url;
        m.model = config.provider.model;
        if (config.provider.kind == k_cloud_kind) {
            m.has_api_key = false;
            m.ready = state.cloud_authenticated;
        } else {
            m.has_api_key = !config.provider.api_key.empty();
            // Key, address and model name must all be there. A model with a key but no model name
            // shows hasApiKey true and ready false.
            m.ready = m.has_api_key && !config.provider.base_url.empty() && !config.provider.model.empty();
        }
        // Overall readiness is that of the agent model. A text or image model that is not ready
        // does not change it.
        if (config.capability == "agent" && !agent_seen) {
            agent_seen = true;
            state.ready = m.ready;
        }
        state.models.push_back(std::move(m));
    }
    return state;
}

Result<ModelSettingsState> save_model_settings(settings::SettingsStore& store, platform::CredentialStore& credentials,
                                               SaveModelSettingsInput input) {
    if (input.models.empty() || input.models.size() > k_max_models)
        return Error("Configure between 1 and " + std::to_string(k_max_models) + " models");
    // Loaded before anything is written, because these are the keys that entries sent without one
    // fall back on.
    const std::vector<ModelConfig> stored = load_model_configs(store, credentials);

    // The cloud agent brings a model of this id of its own, so a user model may not take it.
    bool has_cloud = false;
    // Needs its own pass, since the cloud entry may come after the model whose id it reserves.
    for (const auto& m : input.models) has_cloud = has_cloud || m.kind == k_cloud_kind;

    std::vector<ModelConfig> kept;
    std::set<std::string> seen;
    size_t agents = 0;
    for (auto& m : input.models) {
        // Every return inside this loop happens before the first write, so a rejected list leaves
        // both stores as they were.
        if (!is_valid_model_id(m.id)) return Error("Model identifiers may contain letters, numbers, dashes, and underscores");
        if (!seen.insert(m.id).second || (has_cloud && m.id == k_cloud_image_id))
            return Error("Each configured model must have a unique identifier");
        std::string name(utf8::trim(m.name));
        // Length is measured after trimming, so surrounding blanks do not use up the 80
        // characters.
        if (name.empty() || utf8::count(name) > 80) return Error("Each model needs a name of at most 80 characters");
        std::string description(utf8::trim(m.description));
        if (utf8::count(description) > 500) return Error("Model usage notes must be at most 500 characters");
        if (!is_valid_capability(m.capability)) return Error("Choose Agent, text, or image for every model");
        if (m.capability == "agent") ++agents;
        if (!is_supported_kind(m.kind)) return Error("Choose a supported AI provider");
        if (m.kind == k_cloud_kind && m.capability != "agent")
            return Error("Corvane Cloud can currently be used as the Agent model");
        if (m.capability == "image" && m.kind != "openrouter" && m.kind != k_custom_openai_kind)
            return Error("Image models currently require OpenRouter or a compatible custom endpoint");

        ModelConfig config;
        config.id = m.id;
        config.name = name;
        config.description = description;
        config.capability = m.capability;
        config.provider.kind = m.kind;
        // A cloud entry is kept without address, model name or key, even if the page sent them.
        // Having no key also means that an item left under its id is removed at the end.
        if (m.kind == k_cloud_kind) {
            if (m.api_key) m.api_key->wipe();
            kept.push_back(std::move(config));
            continue;
        }

        std::string base(utf8::trim(m.base_url));
        if (base.empty()) {
            auto fallback = default_base_url(m.kind);
            if (!fallback) return Error("Enter the provider API base URL");
            base = *fallback;
        }
        // The form returned by validate_base_url is what gets stored, compared with the stored
        // models below and written into the key's attributes. It therefore has to be settled
        // before the key is chosen.
        config.provider.base_url = TRY(validate_base_url(base));
        std::string model(utf8::trim(m.model));
        if (model.empty() || utf8::count(model) > 200) return Error("Enter a model name of at most 200 characters");
        config.provider.model = model;

        std::optional<SecretBytes> sent;
        if (m.api_key) {
            SecretBytes trimmed(utf8::trim(m.api_key->view()));
            m.api_key->wipe();
            // A key that is empty after trimming leaves `sent` unset, which leads to the stored
            // key instead of overwriting it with nothing.
            if (!trimmed.empty()) sent = std::move(trimmed);
        }
        if (sent) {
            if (utf8::count(sent->view()) > 2000) return Error("The API key is too long");
            config.provider.api_key = std::move(*sent);
        } else {
            const ModelConfig* twin = nullptr;
            for (const auto& s : stored) {
                // The id, kind and address must all agree. If a model moves from one host to
                // another, its key has to be entered again, so the old key is not sent to the new
                // host.
                if (s.id == config.id && s.provider.kind == config.provider.kind &&
                    s.provider.base_url == config.provider.base_url) {
                    twin = &s;
                    break;
                }
            }
            if (!twin || twin->provider.api_key.empty()) return Error("Enter an API key for " + name);
            // Copied, not moved: `stored` is const and is read again when the ids for deletion are
            // collected.
            config.provider.api_key = twin->provider.api_key;
        }
        kept.push_back(std::move(config));
    }
    // Checked after the loop, when the count is complete; both 0 and 2 are refused.
    if (agents != 1) return Error("Configure exactly one Agent model");

    // Items first, then the document, then the deletions, so that no failure loses a key. A
    // failure puts back the items this save replaced.
    std::set<std::string> candidates;
    // Ids are read from the raw document, not just from `stored`, because a list that fails the
    // load rules appears there as the default one. This must happen before the document is
    // overwritten, or items of such a list could no longer be found.
    if (auto previous = store.get(k_settings_key); previous && previous->is_array()) {
        for (const auto& entry : *previous)
            if (entry.is_object() && entry.contains("id") && entry["id"].is_string())
                candidates.insert(entry["id"].get<std::string>());
    }
    std::vector<PriorItem> prior;
    for (const auto& config : kept) {
        // Only cloud entries get here without a key; the loop above refuses any other model that
        // has none.
        if (config.provider.api_key.empty()) continue;
        platform::CredentialKey item = key_item(config.id);
        PriorItem before{item, credentials.get(item)};
        // An item that already holds the same key and attributes is not rewritten. It stays out of
        // `prior` too, so a later undo does not touch it.
        if (before.lookup.status == platform::LookupStatus::Found && before.lookup.secret == config.provider.api_key &&
            before.lookup.attributes == key_attributes(config))
            continue;
        // Recorded before the write, so that a put that fails is undone together with the earlier
        // ones.
        prior.push_back(std::move(before));
        if (auto put = credentials.put(item, config.provider.api_key, key_attributes(config)); !put) {
            restore_items(credentials, prior);
            return put.release_error();
        }
    }
    // If the document cannot be written, the old one stays in force, and its entries need the old
    // items back.
    if (auto written = store.set(k_settings_key, document_value(kept)); !written) {
        restore_items(credentials, prior);
        return written.release_error();
    }

    // Items of models that are gone or keep no key. A failed deletion leaves an item that no
    // entry matches; the save itself has succeeded.
    std::set<std::string> keyed;
    for (const auto& config : kept)
        if (!config.provider.api_key.empty()) keyed.insert(config.id);
    // Adding both lists covers models that were dropped and models that lost their key. With old
    // ids a and b, and new ids a with a key and c in the cloud, the candidates are a, b and c; b
    // and c are removed.
    for (const auto& config : stored) candidates.insert(config.id);
    for (const auto& config : kept) candidates.insert(config.id);
    for (const auto& id : candidates)
        if (!keyed.count(id)) (void)credentials.remove(key_item(id));

    // Built by loading again, so the page sees what the stores now hold and not what was
    // submitted.
    return model_settings_state(store, credentials);
}

}  // namespace corvane::ai
