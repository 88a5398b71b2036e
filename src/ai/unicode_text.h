#pragma once
// Unicode helpers for texts that come from providers: white-space trimming by the Unicode
// White_Space property, full lower-casing (ICU, no locale rules) and scalar-value counts. Inputs
// are valid UTF-8 (they come from parsed JSON). Pure functions, safe from any thread.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::ai::text {

// The text without leading and trailing Unicode white space.
std::string_view trim(std::string_view text);
bool is_blank(std::string_view text);
// Full Unicode lower-casing, including the final-sigma rule.
std::string lower(std::string_view text);
// Number of Unicode scalar values.
std::size_t scalar_count(std::string_view text);
// Whether any character is a C0 or C1 control (U+0000 to U+001F, U+007F to U+009F).
bool has_control_character(std::string_view text);

}  // namespace corvane::ai::text
