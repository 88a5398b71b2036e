#pragma once
// The service's model catalog and the user's chat and image model choices.
#include <string>

#include "cloud/records.h"
#include "lib/result.h"

namespace corvane::cloud {

Result<CloudModelCatalog> get_model_catalog();
Result<CloudModelPreferences> save_model_preference(const std::string& capability, const std::string& model_id);
// Checks the choice, saves it and drops the agent-side catalog cache on success.
Result<CloudModelPreferences> set_cloud_model(const std::string& capability, const std::string& model_id);

}  // namespace corvane::cloud
