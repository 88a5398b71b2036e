/*
 * Looks up a command's arguments in its JSON payload and converts them to C++ types, with error
 * texts for absent or mistyped values. Required reads go through required and optional ones
 * through find, which differ on null: find takes it for absent, while required passes it on.
 * Reasons from type_error are wrapped by Args::invalid, which adds the key and the command.
 */
#include "command/args.h"

#include "lib/secret.h"

namespace corvane {

namespace {

std::string missing_key(const std::string& command, const std::string& key) {
    return "command " + command + " missing required key " + key;
}

}  // namespace

std::string type_error(const Json& value, const std::string& expected) {
    switch (value.type()) {
    case Json::value_t::string: return "invalid type: string " + dump(value) + ", expected " + expected;
    case Json::value_t::number_integer:
        // A negative integer has the right kind but the wrong range for u64: -1 gives "invalid
        // value: integer `-1`, expected u64", but "invalid type: integer `-1`, expected a string"
        // where a string is wanted.
        if (expected == "u64" && value.get<int64_t>() < 0)
            return "invalid value: integer `" + dump(value) + "`, expected u64";
        return "invalid type: integer `" + dump(value) + "`, expected " + expected;
    case Json::value_t::number_unsigned: return "invalid type: integer `" + dump(value) + "`, expected " + expected;
    case Json::value_t::number_float: {
        std::string text = dump(value);
        // Keeps a float recognizable: a dump of "3" would become "3.0", while one with a point or
        // an exponent stays as it is.
        if (text.find_first_of(".eE") == std::string::npos) text += ".0";
        return "invalid type: floating point `" + text + "`, expected " + expected;
    }
    case Json::value_t::boolean: return "invalid type: boolean `" + dump(value) + "`, expected " + expected;
    case Json::value_t::null: return "invalid type: null, expected " + expected;
    case Json::value_t::array: return "invalid type: sequence, expected " + expected;
    case Json::value_t::object: return "invalid type: map, expected " + expected;
    default: return "invalid type, expected " + expected;
    }
}

Error Args::invalid(const std::string& key, const std::string& reason) const {
    return Error("invalid args `" + key + "` for command `" + m_command + "`: " + reason);
}

// Reaches only the texts inside the payload; strings handed out by text or text_list are copies
// that belong to their callers.
Args::~Args() { wipe_texts(m_payload); }

const Json* Args::find(const std::string& key) const {
    if (!m_payload.is_object()) return nullptr;
    auto it = m_payload.find(key);
    if (it == m_payload.end() || it->is_null()) return nullptr;
    return &*it;
}

Result<const Json*> Args::required(const std::string& key) const {
    // A null value passes this check, so text reports "invalid type: null, expected a string" and
    // not a missing key. The check must precede the const operator[], which requires the key to
    // exist.
    if (!m_payload.is_object() || !m_payload.contains(key)) return invalid(key, missing_key(m_command, key));
    return &m_payload[key];
}

Result<std::string> Args::text(const std::string& key) const {
    const Json* v = TRY(required(key));
    if (!v->is_string()) return invalid(key, type_error(*v, "a string"));
    return v->get<std::string>();
}

Result<std::string_view> Args::text_view(const std::string& key) const {
    const Json* v = TRY(required(key));
    if (!v->is_string()) return invalid(key, type_error(*v, "a string"));
    return std::string_view(v->get_ref<const std::string&>());
}

Result<std::optional<std::string>> Args::optional_text(const std::string& key) const {
    const Json* v = find(key);
    if (!v) return std::optional<std::string>();
    if (!v->is_string()) return invalid(key, type_error(*v, "a string"));
    return std::optional<std::string>(v->get<std::string>());
}

Result<uint64_t> Args::u64(const std::string& key) const {
    const Json* v = TRY(required(key));
    // Nothing is converted: a negative integer or a float such as 5.0 is refused.
    if (!v->is_number_unsigned()) return invalid(key, type_error(*v, "u64"));
    return v->get<uint64_t>();
}

Result<bool> Args::boolean(const std::string& key) const {
    const Json* v = TRY(required(key));
    if (!v->is_boolean()) return invalid(key, type_error(*v, "a boolean"));
    return v->get<bool>();
}

namespace {
// Returns the reason on failure and nullopt on success. After a failure `out` may hold the items
// before the bad one; both callers discard it.
std::optional<std::string> read_text_list(const Json& v, std::vector<std::string>& out) {
    if (!v.is_array()) return type_error(v, "a sequence");
    for (const auto& item : v) {
        if (!item.is_string()) return type_error(item, "a string");
        out.push_back(item.get<std::string>());
    }
    return std::nullopt;
}
}  // namespace

Result<std::vector<std::string>> Args::text_list(const std::string& key) const {
    const Json* v = TRY(required(key));
    std::vector<std::string> out;
    if (auto problem = read_text_list(*v, out)) return invalid(key, *problem);
    return out;
}

Result<std::optional<std::vector<std::string>>> Args::optional_text_list(const std::string& key) const {
    const Json* v = find(key);
    // Absent or null gives nullopt, whereas an empty array gives a present, empty list.
    if (!v) return std::optional<std::vector<std::string>>();
    std::vector<std::string> out;
    if (auto problem = read_text_list(*v, out)) return invalid(key, *problem);
    return std::optional<std::vector<std::string>>(std::move(out));
}

Result<Json> Args::value(const std::string& key) const {
    // A null comes back as a null Json here, while optional_value turns it into nullopt.
    const Json* v = TRY(required(key));
    return *v;
}

Result<std::optional<Json>> Args::optional_value(const std::string& key) const {
    const Json* v = find(key);
    if (!v) return std::optional<Json>();
    return std::optional<Json>(*v);
}

}  // namespace corvane
