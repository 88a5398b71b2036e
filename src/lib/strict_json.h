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

// The nesting limit of values from outside (the page, the driver's input, the runtime's lines):
// deeper values are refused before anything copies them, which would recurse once per level.
inline constexpr std::size_t k_max_depth = 512;

struct Options {
    // Called for a key that repeats within one object (depth 1 is the root object). Answer true
    // to fail with "duplicate field `key`"; false keeps the last value.
    std::function<bool(std::size_t depth, const std::string& key)> duplicate_is_error =
        [](std::size_t, const std::string&) { return true; };
    // Called after each member's value is read; an answer fails the parse with that text and the
    // position just after the value.
    std::function<std::optional<std::string>(std::size_t depth, const std::string& key, const FreeJson& value)>
        check_member;
    std::size_t max_depth = k_max_depth;
};

// Parses one JSON value. Integers keep their sign class (negative as signed, otherwise
// unsigned); integers beyond 64 bits and numbers with a fraction or exponent are floats.
Result<FreeJson> parse(std::string_view text, const Options& options = {});

// The same reader for messages whose objects keep their keys in the order read (a command's
// arguments): a repeated key keeps its last value; nesting deeper than `max_depth` fails with
// "recursion limit exceeded at line L column C".
Result<Json> parse_ordered(std::string_view text, std::size_t max_depth = k_max_depth);

// Describes a JSON value the way type errors name it: `string "x"`, `integer \`5\``,
// `floating point \`1.5\``, `boolean \`true\``, `null`, `sequence`, `map`.
std::string describe(const FreeJson& value);

}  // namespace corvane::strict_json
