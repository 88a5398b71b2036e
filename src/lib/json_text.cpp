/*
 * Appends a quoted, escaped JSON string straight to the caller's buffer in a single pass over the
 * bytes.
 */
#include "lib/json_text.h"

namespace corvane {

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char k_hex[] = "0123456789abcdef";
    out += '"';
    // Runs of characters that need no escape are copied whole.
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // For a"b, the quote at index 1 first flushes the a, then run moves to 2; the append after
        // the loop writes the b.
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default: {
                const char escape[] = {'\\', 'u', '0', '0', k_hex[c >> 4], k_hex[c & 15]};
                out.append(escape, sizeof escape);
            }
        }
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

}  // namespace corvane
