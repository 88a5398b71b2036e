#pragma once
// JSON conventions: records with a fixed shape are built as ordered objects in their declared key
// order; free values (FreeJson) keep their keys sorted by byte order. Both serialise through dump()
// here, which replaces invalid UTF-8 instead of throwing.
#include <nlohmann/json.hpp>
#include <string>

namespace corvane {

using Json = nlohmann::ordered_json;   // answers, events, records: declared key order
using FreeJson = nlohmann::json;       // free values: keys in ascending byte order

// Compact JSON, invalid UTF-8 replaced by U+FFFD.
inline std::string dump(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}
inline std::string dump(const FreeJson& value) {
    return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}
// Two-space indentation, used for documents in the home.
inline std::string dump_pretty(const Json& value) {
    return value.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}
// A free value carried inside an answer keeps its sorted order.
inline Json to_ordered(const FreeJson& value) { return Json::parse(dump(value)); }
inline FreeJson to_free(const Json& value) { return FreeJson::parse(dump(value)); }

}  // namespace corvane
