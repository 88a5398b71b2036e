#pragma once
// A strict JSON reader for documents and peers whose shape must be checked exactly: one value,
// nothing but white space after it, a nesting limit, duplicate keys reported to the caller, and
// messages that name what was wrong followed by " at line L column C".
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json.h"
#include "lib/result.h"

namespace corvane::strict_json {

struct Options {
    // Called for a key that repeats within one object (depth 1 is the root object). Answer true
    // to fail with "duplicate field `key`"; false keeps the last value.
    std::function<bool(std::size_t depth, const std::string& key)> duplicate_is_error =
        [](std::size_t, const std::string&) { return true; };
    // Called after each member's value is read; an answer fails the parse with that text and the
    // position just after the value.
    std::function<std::optional<std::string>(std::size_t depth, const std::string& key, const FreeJson& value)>
        check_member;
    std::size_t max_depth = 512;
};

// Parses one JSON value. Integers keep their sign class (negative as signed, otherwise
// unsigned); integers beyond 64 bits and numbers with a fraction or exponent are floats.
Result<FreeJson> parse(std::string_view text, const Options& options = {});

// Describes a JSON value the way type errors name it: `string "x"`, `integer \`5\``,
// `floating point \`1.5\``, `boolean \`true\``, `null`, `sequence`, `map`.
std::string describe(const FreeJson& value);

}  // namespace corvane::strict_json
