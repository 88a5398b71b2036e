/*
 * Asks a provider over HTTP which models it offers and returns those that suit the chosen
 * capability. The page's JSON argument becomes an input record; its key, or that of a matching
 * saved model, goes into the headers of a single GET request. The JSON answer is then filtered
 * into id and name pairs and sorted for display. Problems travel back as Result errors, and an
 * answer with nothing suitable counts as one. The key passes through several holders on the way,
 * so the order of copying and wiping matters.
 */
#include "ai/model_discovery.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "ai/provider_protocol.h"
#include "ai/unicode_text.h"
#include "command/args.h"
#include "lib/secret.h"
#include "lib/utf8.h"

namespace corvane::ai {

namespace {

// Both word lists must stay in lower case, because they are searched for inside a lower-cased id.
constexpr std::array<std::string_view, 7> k_image_words = {"image", "imagen", "dall-e", "dalle",
                                                           "flux",  "stable-diffusion", "sdxl"};
constexpr std::array<std::string_view, 6> k_non_chat_words = {"embedding",  "moderation",     "whisper",
                                                              "transcribe", "text-to-speech", "tts-"};

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

std::string_view without_trailing_slashes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

const char* k_input_record = "struct ListProviderModelsInput";

}  // namespace

Json to_json(const DiscoveredModel& model) {
    Json out = Json::object();
    out["id"] = model.id;
    out["name"] = model.name;
    return out;
}

// Runs for moved-from inputs too: their optional stays engaged around a valid string, so wiping it
// again is allowed.
ListProviderModelsInput::~ListProviderModelsInput() {
    if (api_key) wipe_string(*api_key);
}

Result<ListProviderModelsInput> list_provider_models_input_from_json(const Json& value) {
    ListProviderModelsInput input;
    auto read_text = [](const Json& item, std::string& out) -> std::optional<std::string> {
        if (!item.is_string()) return type_error(item, "a string");
        out = item.get<std::string>();
        return std::nullopt;
    };
    // A null key leaves api_key unset, the same result as leaving "apiKey" out of the object form.
    auto read_key = [&](const Json& item) -> std::optional<std::string> {
        if (item.is_null()) return std::nullopt;
        std::string key;
        if (auto problem = read_text(item, key)) return problem;
        input.api_key = std::move(key);
        return std::nullopt;
    };

    if (value.is_array()) {
        // The array form needs all four values, so a missing key has to be sent as null. Three
        // values give "invalid length 3", while five give the "fewer elements" message.
        if (value.size() < 4)
            return Error("invalid length " + std::to_string(value.size()) + ", expected " + k_input_record +
                         " with 4 elements");
        if (value.size() > 4) return Error("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
        if (auto problem = read_text(value[0], input.capability)) return Error(*problem);
        if (auto problem = read_text(value[1], input.kind)) return Error(*problem);
        if (auto problem = read_text(value[2], input.base_url)) return Error(*problem);
        if (auto problem = read_key(value[3])) return Error(*problem);
        return input;
    }
    if (!value.is_object()) return Error(type_error(value, k_input_record));

    // The slots follow the order of names below, which also decides which missing field is
    // reported first. A value of the wrong type is reported before any missing field, since the
    // loop returns at once.
    bool seen[3] = {false, false, false};
    for (auto it = value.begin(); it != value.end(); ++it) {
        std::optional<std::string> problem;
        if (it.key() == "capability") {
            problem = read_text(it.value(), input.capability);
            seen[0] = true;
        } else if (it.key() == "kind") {
            problem = read_text(it.value(), input.kind);
            seen[1] = true;
        } else if (it.key() == "baseUrl") {
            problem = read_text(it.value(), input.base_url);
            seen[2] = true;
        } else if (it.key() == "apiKey") {
            problem = read_key(it.value());
        }
        if (problem) return Error(*problem);
    }
    const char* names[3] = {"capability", "kind", "baseUrl"};
    for (int i = 0; i < 3; ++i)
        if (!seen[i]) return Error(std::string("missing field `") + names[i] + "`");
    return input;
}

std::vector<DiscoveredModel> parse_discovered_models(const FreeJson& answer, std::string_view capability) {
    const FreeJson* list = nullptr;
    if (answer.is_object()) {
        // "data" wins when both lists exist. If "data" is present but is not an array, "models" is
        // still tried.
        if (auto it = answer.find("data"); it != answer.end() && it->is_array()) {
            list = &*it;
        } else if (auto models = answer.find("models"); models != answer.end() && models->is_array()) {
            list = &*models;
        }
    } else if (answer.is_array()) {
        list = &answer;
    }
    std::vector<DiscoveredModel> out;
    // An answer without a list gives an empty result, not an error; list_provider_models turns
    // that into its message about entering an ID by hand.
    if (!list) return out;

    bool wants_images = capability == "image";
    std::unordered_set<std::string> seen;
    for (const auto& entry : *list) {
        // The limit counts accepted models, not entries read. It applies in the provider's order,
        // before sorting, so what is cut off is the tail of the answer and not the end of the
        // alphabet.
        if (out.size() >= k_max_discovered_models) break;
        if (!entry.is_object()) continue;
        const FreeJson* raw = nullptr;
        // An "id" that is not a string is passed over in favour of "name". An entry with neither
        // as a string is skipped without failing the whole answer.
        if (auto it = entry.find("id"); it != entry.end() && it->is_string()) {
            raw = &*it;
        } else if (auto name = entry.find("name"); name != entry.end() && name->is_string()) {
            raw = &*name;
        }
        if (!raw) continue;

        // The view points into the answer's own string, which outlives the loop; the id is copied
        // only once it is accepted.
        std::string_view id = utf8::trim(raw->get_ref<const std::string&>());
        // The prefix is 7 characters long: "models/abc" becomes "abc". The emptiness check comes
        // afterwards, so a bare "models/" is dropped as well.
        if (id.rfind("models/", 0) == 0) id.remove_prefix(7);
        if (id.empty() || utf8::count(id) > k_max_discovered_id_chars || text::has_control_character(id))
            continue;
        std::string lowered = text::lower(id);
        bool image = contains_any(lowered, k_image_words);
        // For images an id must contain an image word. Any other capability rejects both lists:
        // "gpt-image-1" is kept for "image" only, and "whisper-1" is kept for neither.
        if (wants_images ? !image : (image || contains_any(lowered, k_non_chat_words))) continue;
        // Duplicates are judged after the prefix is removed, so "models/abc" and "abc" count as
        // one model and the first entry supplies the display name.
        if (!seen.insert(std::string(id)).second) continue;

        // The id doubles as the name until a display name that is not blank replaces it.
        DiscoveredModel model{std::string(id), std::string(id)};
        auto display = entry.find("displayName");
        if (display == entry.end()) display = entry.find("display_name");
        if (display != entry.end() && display->is_string()) {
            std::string_view name = utf8::trim(display->get_ref<const std::string&>());
            if (!name.empty()) model.name = std::string(name);
        }
        out.push_back(std::move(model));
    }
    return out;
}

void sort_discovered_models(std::vector<DiscoveredModel>& models) {
    std::vector<std::pair<std::string, DiscoveredModel>> keyed;
    keyed.reserve(models.size());
    // std::move is only a cast here; the model is moved inside emplace_back, after the lower-cased
    // key has been built from its name. Storing the key avoids lower-casing names again in each
    // comparison.
    for (auto& model : models) keyed.emplace_back(text::lower(model.name), std::move(model));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first < b.first;
        return a.second.id < b.second.id;
    });
    models.clear();
    for (auto& [key, model] : keyed) models.push_back(std::move(model));
}

Result<std::vector<DiscoveredModel>> list_provider_models(ListProviderModelsInput input,
                                                          const SavedModelsLoader& load_saved) {
    // A key given on the page wins; otherwise the key of the saved model with the same kind and
    // base URL (trailing slashes aside) is used.
    SecretBytes key;
    if (input.api_key && !utf8::is_blank(*input.api_key)) {
        key = SecretBytes(*input.api_key);
    } else {
        // A failure to load the saved models ends the discovery here, before the capability or
        // provider is checked.
        std::vector<ModelConfig> saved = TRY(load_saved());
        for (const auto& model : saved) {
            if (model.provider.kind == input.kind &&
                without_trailing_slashes(model.provider.base_url) == without_trailing_slashes(input.base_url)) {
                key = model.provider.api_key;
                break;
            }
        }
    }
    // Must follow the branch above, which reads the key from this string.
    if (input.api_key) wipe_string(*input.api_key);

    if (input.capability != "text" && input.capability != "agent" && input.capability != "image")
        return Error("Choose Agent, text, or image before loading models");
    if (input.kind == k_cloud_kind || !is_supported_kind(input.kind))
        return Error("Choose a direct AI provider before loading its models");

    std::string base_url(utf8::trim(input.base_url));
    if (base_url.empty()) {
        // A kind without a default address needs one from the user; for the others an empty field
        // is enough.
        auto fallback = default_base_url(input.kind);
        if (!fallback) return Error("Enter the provider API base URL");
        base_url = *fallback;
    }
    base_url = TRY(validate_base_url(base_url));

    ProviderConfig provider;
    provider.kind = input.kind;
    provider.base_url = base_url;
    provider.api_key = SecretBytes(utf8::trim(key.view()));
    key.wipe();
    SecretBytes send_key = TRY(load_api_key(provider));
    provider.api_key.wipe();

    std::string url = TRY(endpoint(base_url, "models"));
    // One request is made and no further pages are followed, so these two providers are asked for
    // 1000 entries at once, the same number as k_max_discovered_models.
    if (input.kind == "gemini") url += "?pageSize=1000";
    if (input.kind == "anthropic") url += "?limit=1000";

    auto client = provider_client(k_discovery_time_limit);
    if (!client) return Error("The AI client could not be initialized");

    http::Request request("GET", std::move(url));
    // The headers have to be built before send_key is wiped on the next line.
    request.headers = key_headers(provider_protocol(input.kind), send_key);
    send_key.wipe();

    std::string label = provider_label(input.kind);
    auto sent = client->send(std::move(request));
    if (!sent) return Error(label + " model discovery failed");
    FreeJson answer = TRY(read_json(**sent, label));

    std::vector<DiscoveredModel> models = parse_discovered_models(answer, input.capability);
    if (models.empty()) return Error(label + " returned no compatible models; enter a model ID manually");
    sort_discovered_models(models);
    return models;
}

}  // namespace corvane::ai
