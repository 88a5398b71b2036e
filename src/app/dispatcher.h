#pragma once
// The command dispatcher: finds a command by its name, reads its arguments, runs it on its lane
// and answers exactly once. Each area registers its own commands (command_table.cpp).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "lib/json.h"
#include "lib/result.h"

namespace corvane {

// Where a command runs: on the main thread, on a worker of the task runtime, or on a thread of
// the blocking pool.
enum class Lane { Main, Runtime, Pool };

struct Request {
    std::string command;
    // The payload: a JSON object, or nullopt when the call carried raw bytes.
    std::optional<Json> payload = Json::object();
};

struct Answer {
    bool ok = false;
    std::string json;  // compact JSON of the result, or the error text as a JSON string
    std::string error_text() const;
};
using Responder = std::function<void(Answer)>;

// Reads arguments by key with the dispatcher's texts. Each read fails with
// "invalid args `{key}` for command `{command}`: {reason}". The payload may carry keys and tokens:
// every text in it is wiped when the Args is dropped.
class Args {
public:
    Args(std::string command, std::optional<Json> payload) : m_command(std::move(command)), m_payload(std::move(payload)) {}
    Args(const Args&) = default;
    Args& operator=(const Args&) = default;
    ~Args();

    Result<std::string> text(const std::string& key) const;
    // The same text without a copy, valid as long as these arguments.
    Result<std::string_view> text_view(const std::string& key) const;
    Result<std::optional<std::string>> optional_text(const std::string& key) const;
    Result<uint64_t> u64(const std::string& key) const;
    Result<bool> boolean(const std::string& key) const;
    Result<std::vector<std::string>> text_list(const std::string& key) const;
    Result<std::optional<std::vector<std::string>>> optional_text_list(const std::string& key) const;
    // The raw value of a required key, for records that the owning area reads and checks.
    Result<Json> value(const std::string& key) const;
    Result<std::optional<Json>> optional_value(const std::string& key) const;

    // Builds the outer error text around a reason, for records read by their owners.
    Error invalid(const std::string& key, const std::string& reason) const;
    const std::string& command() const { return m_command; }

private:
    const Json* find(const std::string& key) const;
    Result<const Json*> required(const std::string& key) const;
    std::string m_command;
    std::optional<Json> m_payload;
};

struct CommandContext {
    App& app;
    Args args;
    AppState& state() { return app.state(); }
};

using Handler = std::function<Result<Json>(CommandContext&)>;

// A result's compact JSON text, written by the command itself: answers too large to build as JSON
// values first (a large diff holds hundreds of thousands of spans) are answered as written.
struct JsonText {
    std::string text;
};
using TextHandler = std::function<Result<JsonText>(CommandContext&)>;

// A command answers through `handler`, or through `text_handler` when it writes its own JSON text.
struct CommandSpec {
    std::string name;
    Lane lane;
    Handler handler;
    TextHandler text_handler = nullptr;
};

class CommandTable {
public:
    void add(std::string name, Lane lane, Handler handler);
    void add_text(std::string name, Lane lane, TextHandler handler);
    const CommandSpec* find(const std::string& name) const;
    std::vector<std::string> names() const;

private:
    std::vector<CommandSpec> m_commands;
};

// The table with every registered command (built once).
const CommandTable& command_table();

// Any thread, but a command of the main lane only from the main thread. Answers whether the name
// is in the table; for a name in the table it answers the request exactly once.
bool dispatch_command(App& app, Request request, Responder respond);

// Runs one command of the table on its lane and answers exactly once (used by dispatch_command).
void run_command(App& app, const CommandSpec& spec, Request request, Responder respond);

// The shell's text for a name that is not in the table.
std::string command_not_found(const std::string& name);

// The reason for a value of the wrong type, e.g. "invalid type: string \"x\", expected u64".
std::string type_error(const Json& value, const std::string& expected);

}  // namespace corvane
