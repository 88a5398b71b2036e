#pragma once
// The connection test of a saved model: the cheapest request that proves the model can be
// reached with its saved key, answered with a short sentence for the page. Changes no setting.
// Any thread; blocks on the network, so it runs on the task runtime.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/model_config.h"
#include "lib/result.h"

namespace corvane::ai {

}  // namespace corvane::ai
namespace corvane::ai {

// Loads the saved model list under the settings lock and releases the lock before answering;
// fails with the lock's text when the lock is broken.
using SavedModelsLoader = std::function<Result<std::vector<ModelConfig>>()>;

inline constexpr std::chrono::seconds k_image_test_time_limit{30};

// An agent or text model: a one-shot edit against its own provider.
Result<std::string> test_model(const ModelConfig& config);
// An image model: GET on the provider's models path, answered from the status alone.
Result<std::string> test_image_provider(const ModelConfig& config);
// The whole test of the saved model with that id.
Result<std::string> test_ai_model(const SavedModelsLoader& load_saved, std::string_view model_id);

}  // namespace corvane::ai
