#pragma once
// Display texts built from a pattern: each "{}" of the pattern, from left to right, is replaced by
// the next value. No state: safe from any thread.
#include <initializer_list>
#include <string>
#include <string_view>

namespace corvane {

// One pass over the pattern, so a value that itself contains "{}" is copied as it is and never
// filled again. Placeholders beyond the values stay as they are; values beyond the placeholders
// are dropped.
std::string fill_values(std::string_view pattern, std::initializer_list<std::string_view> values);

template <class... Values>
std::string fill(std::string_view pattern, const Values&... values) {
    return fill_values(pattern, {std::string_view(values)...});
}

}  // namespace corvane
