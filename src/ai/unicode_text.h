#pragma once
// Unicode helpers for texts that come from providers: full lower-casing (ICU, no locale rules) and
// the control-character test. Trimming and character counts are lib/utf8's. Pure functions, safe
// from any thread.
#include <string>
#include <string_view>

namespace corvane::ai::text {

// Full Unicode lower-casing, including the final-sigma rule.
std::string lower(std::string_view text);
// Whether any character is a C0 or C1 control (U+0000 to U+001F, U+007F to U+009F).
bool has_control_character(std::string_view text);

}  // namespace corvane::ai::text
