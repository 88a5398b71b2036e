#include "installation/installation.h"

namespace corvane::installation {
Result<std::string> load_or_create_id() { return Error("The installation identity is not available"); }
}  // namespace corvane::installation
