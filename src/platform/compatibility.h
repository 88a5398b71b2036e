/*
 * Describes whether the platform is supported; the member initialisers are themselves the answer
 * that platform_compatibility() returns.
 */
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "lib/json.h"

namespace corvane::platform {

struct PlatformCompatibility {
    bool supported = true;
    std::string platform = "linux";
    // The optionals start unset, which to_json writes as null.
    std::optional<std::string> current_version;
    std::optional<uint32_t> current_build;
    std::optional<uint32_t> required_build;
    std::optional<std::string> unsupported_reason;
};
Json to_json(const PlatformCompatibility& value);

// The answer of this build: supported, platform "linux".
PlatformCompatibility platform_compatibility();

}  // namespace corvane::platform
