#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace corvane::updater {

// Compares two semantic versions ("1.2.3", "1.2.3-beta.1", build metadata ignored).
// Answers nullopt when either is not a semantic version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// "2025-03-04 5:06:07.0 +00:00:00" from an RFC 3339 time; nullopt when it does not parse.
std::optional<std::string> published_at_text(std::string_view rfc3339);

}  // namespace corvane::updater
