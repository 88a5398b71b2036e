#pragma once
// JSON text written directly, for answers too large to build as values first (a large diff holds
// hundreds of thousands of spans; building and then serialising them costs more than the diff).
#include <string>
#include <string_view>

namespace corvane {

// Appends `text` as a JSON string, byte for byte as dump() writes a valid UTF-8 text: the short
// escapes, \u00xx for the other controls, everything else as is. The caller makes sure `text` is
// valid UTF-8 (dump() would replace what is not).
void append_json_string(std::string& out, std::string_view text);

}  // namespace corvane
