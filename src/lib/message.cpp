/*
 * Copies a pattern character by character, taking the next value at each pair of braces.
 */
#include "lib/message.h"

namespace corvane {

std::string fill_values(std::string_view pattern, std::initializer_list<std::string_view> values) {
    std::string out;
    out.reserve(pattern.size());
    auto next = values.begin();
    size_t i = 0;
    while (i < pattern.size()) {
        // At the last character compare sees only that one, so a final lone "{" is copied as text.
        if (next != values.end() && pattern.compare(i, 2, "{}") == 0) {
            out += *next++;
            i += 2;
        } else {
            out.push_back(pattern[i++]);
        }
    }
    return out;
}

}  // namespace corvane
