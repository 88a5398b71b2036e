/*
 * Supplies a compatibility answer made purely of the struct's defaults and turns such answers into
 * JSON.
 */
#include "platform/compatibility.h"

namespace corvane::platform {

Json to_json(const PlatformCompatibility& v) {
    Json j = Json::object();
    j["supported"] = v.supported;
    j["platform"] = v.platform;
    // An unset optional still writes its key, with null, so the object has the same six keys each
    // time.
    j["currentVersion"] = v.current_version ? Json(*v.current_version) : Json(nullptr);
    j["currentBuild"] = v.current_build ? Json(*v.current_build) : Json(nullptr);
    j["requiredBuild"] = v.required_build ? Json(*v.required_build) : Json(nullptr);
    j["unsupportedReason"] = v.unsupported_reason ? Json(*v.unsupported_reason) : Json(nullptr);
    return j;
}

PlatformCompatibility platform_compatibility() { return PlatformCompatibility{}; }

}  // namespace corvane::platform
