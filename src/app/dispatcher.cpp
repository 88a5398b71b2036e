#include "app/dispatcher.h"

#include <exception>

#include "app/command_table.h"
#include "lib/secret.h"

namespace corvane {

namespace {

std::string missing_key(const std::string& command, const std::string& key) {
    return "command " + command + " missing required key " + key;
}

Answer success(const Json& value) { return Answer{true, dump(value)}; }
Answer failure(const std::string& text) { return Answer{false, dump(Json(text))}; }

// Runs the handler on the request's arguments. They are wiped and released on the way out, so
// they are gone before the answer is sent.
Answer run_handler(App& app, const CommandSpec& spec, Request& request) {
    CommandContext context{app, Args(request.command, std::move(request.payload))};
    if (spec.text_handler) {
        Result<JsonText> written = spec.text_handler(context);
        if (!written) return failure(written.error_text());
        return Answer{true, std::move(written.value().text)};
    }
    Result<Json> result = spec.handler(context);
    if (!result) return failure(result.error_text());
    return success(result.value());
}

}  // namespace

std::string Answer::error_text() const {
    try {
        auto value = Json::parse(json);
        if (value.is_string()) return value.get<std::string>();
    } catch (const std::exception&) {
    }
    return json;
}

std::string type_error(const Json& value, const std::string& expected) {
    switch (value.type()) {
    case Json::value_t::string: return "invalid type: string " + dump(value) + ", expected " + expected;
    case Json::value_t::number_integer:
        if (expected == "u64" && value.get<int64_t>() < 0)
            return "invalid value: integer `" + dump(value) + "`, expected u64";
        return "invalid type: integer `" + dump(value) + "`, expected " + expected;
    case Json::value_t::number_unsigned: return "invalid type: integer `" + dump(value) + "`, expected " + expected;
    case Json::value_t::number_float: {
        std::string text = dump(value);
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

Args::~Args() {
    if (m_payload) wipe_texts(*m_payload);
}

const Json* Args::find(const std::string& key) const {
    if (!m_payload || !m_payload->is_object()) return nullptr;
    auto it = m_payload->find(key);
    if (it == m_payload->end() || it->is_null()) return nullptr;
    return &*it;
}

Result<const Json*> Args::required(const std::string& key) const {
    if (!m_payload)
        return invalid(key, "command " + m_command + " expected a value for key " + key +
                                " but the IPC call used a bytes payload");
    if (!m_payload->is_object() || !m_payload->contains(key)) return invalid(key, missing_key(m_command, key));
    return &(*m_payload)[key];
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
    if (!m_payload)
        return invalid(key, "command " + m_command + " expected a value for key " + key +
                                " but the IPC call used a bytes payload");
    const Json* v = find(key);
    if (!v) return std::optional<std::string>();
    if (!v->is_string()) return invalid(key, type_error(*v, "a string"));
    return std::optional<std::string>(v->get<std::string>());
}

Result<uint64_t> Args::u64(const std::string& key) const {
    const Json* v = TRY(required(key));
    if (!v->is_number_unsigned()) return invalid(key, type_error(*v, "u64"));
    return v->get<uint64_t>();
}

Result<bool> Args::boolean(const std::string& key) const {
    const Json* v = TRY(required(key));
    if (!v->is_boolean()) return invalid(key, type_error(*v, "a boolean"));
    return v->get<bool>();
}

namespace {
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
    if (!m_payload)
        return invalid(key, "command " + m_command + " expected a value for key " + key +
                                " but the IPC call used a bytes payload");
    const Json* v = find(key);
    if (!v) return std::optional<std::vector<std::string>>();
    std::vector<std::string> out;
    if (auto problem = read_text_list(*v, out)) return invalid(key, *problem);
    return std::optional<std::vector<std::string>>(std::move(out));
}

Result<Json> Args::value(const std::string& key) const {
    const Json* v = TRY(required(key));
    return *v;
}

Result<std::optional<Json>> Args::optional_value(const std::string& key) const {
    if (!m_payload)
        return invalid(key, "command " + m_command + " expected a value for key " + key +
                                " but the IPC call used a bytes payload");
    const Json* v = find(key);
    if (!v) return std::optional<Json>();
    return std::optional<Json>(*v);
}

void CommandTable::add(std::string name, Lane lane, Handler handler) {
    m_commands.push_back(CommandSpec{std::move(name), lane, std::move(handler)});
}

void CommandTable::add_text(std::string name, Lane lane, TextHandler handler) {
    m_commands.push_back(CommandSpec{std::move(name), lane, nullptr, std::move(handler)});
}

const CommandSpec* CommandTable::find(const std::string& name) const {
    for (const auto& c : m_commands)
        if (c.name == name) return &c;
    return nullptr;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    for (const auto& c : m_commands) out.push_back(c.name);
    return out;
}

const CommandTable& command_table() {
    static const CommandTable table = [] {
        CommandTable t;
        register_all_commands(t);
        return t;
    }();
    return table;
}

std::string command_not_found(const std::string& name) { return "Command " + name + " not found"; }

bool dispatch_command(App& app, Request request, Responder respond) {
    const CommandSpec* spec = command_table().find(request.command);
    if (!spec) return false;
    run_command(app, *spec, std::move(request), std::move(respond));
    return true;
}

void run_command(App& app, const CommandSpec& spec_ref, Request request, Responder respond) {
    const CommandSpec* spec = &spec_ref;
    if (spec->lane == Lane::Main) {
        Answer answer;
        try {
            answer = run_handler(app, *spec, request);
        } catch (const std::exception& e) {
            abort_main_thread(e.what());
        } catch (...) {
            abort_main_thread("unknown exception");
        }
        respond(std::move(answer));
        return;
    }
    app.in_flight.fetch_add(1);
    auto job = [&app, spec, request = std::move(request), respond = std::move(respond)]() mutable {
        Answer answer;
        try {
            answer = run_handler(app, *spec, request);
        } catch (const std::exception& e) {
            answer = failure(std::string("task ended abnormally: ") + e.what());
        } catch (...) {
            answer = failure("task ended abnormally");
        }
        respond(std::move(answer));
        app.in_flight.fetch_sub(1);
    };
    if (spec->lane == Lane::Runtime)
        app.runtime().spawn(std::move(job));
    else
        spawn_blocking(std::move(job));
}

}  // namespace corvane
