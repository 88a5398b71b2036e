#pragma once
#include <string>

namespace corvane::workspace {

// One stored version of an image of the current task. (Filled in by the review area.)
struct StoredImageVersion {
    std::string path;
};

}  // namespace corvane::workspace
