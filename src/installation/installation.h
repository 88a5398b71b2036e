#pragma once
// The installation's one identity. (Minimal form; the cloud account area fills in installation.json.)
#include <string>

#include "lib/result.h"

namespace corvane::installation {
Result<std::string> load_or_create_id();
}  // namespace corvane::installation
