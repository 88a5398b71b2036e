#pragma once
// Model discovery: the models a direct provider offers, filtered to the chosen capability and
// sorted for the page. Any thread; blocks on the network, so it runs on the task runtime.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/model_test.h"
#include "lib/json.h"
#include "lib/result.h"

namespace corvane::ai {

inline constexpr std::size_t k_max_discovered_models = 1000;
inline constexpr std::size_t k_max_discovered_id_chars = 200;
inline constexpr std::chrono::seconds k_discovery_time_limit{30};

struct DiscoveredModel {
    std::string id;
    std::string name;
    bool operator==(const DiscoveredModel&) const = default;
};
// {"id", "name"} in this order.
Json to_json(const DiscoveredModel& model);

// The argument of list_ai_provider_models. The key is wiped when the input is dropped.
struct ListProviderModelsInput {
    ListProviderModelsInput() = default;
    ListProviderModelsInput(const ListProviderModelsInput&) = delete;
    ListProviderModelsInput& operator=(const ListProviderModelsInput&) = delete;
    ListProviderModelsInput(ListProviderModelsInput&&) = default;
    ListProviderModelsInput& operator=(ListProviderModelsInput&&) = default;
    ~ListProviderModelsInput();

    std::string capability;
    std::string kind;
    std::string base_url;
    std::optional<std::string> api_key;
};
// Reads the page's argument: an object (unknown keys ignored) or an array of the values in
// member order. Fails with the JSON reader's reason, naming what was expected.
Result<ListProviderModelsInput> list_provider_models_input_from_json(const Json& value);

// Filters a provider's answer: the list found under "data", "models" or the answer itself, each
// entry's id trimmed and without "models/", kept by capability, de-duplicated, at most 1000.
std::vector<DiscoveredModel> parse_discovered_models(const FreeJson& answer, std::string_view capability);
// Sorts by the lower-cased name byte by byte, then by id; stable.
void sort_discovered_models(std::vector<DiscoveredModel>& models);

// The whole discovery. `load_saved` is asked only when no key was given.
Result<std::vector<DiscoveredModel>> list_provider_models(ListProviderModelsInput input,
                                                          const SavedModelsLoader& load_saved);

}  // namespace corvane::ai
