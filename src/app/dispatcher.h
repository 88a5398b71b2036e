#pragma once
// The command dispatcher: finds a command by its name, reads its arguments, runs it on its lane
// and answers exactly once. Each area registers its own commands (app/command_table.cpp composes them).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "command/command_table.h"
#include "lib/json.h"
#include "lib/result.h"

namespace corvane {

struct Request {
    std::string command;
    // The arguments: a JSON object.
    Json payload = Json::object();
};

struct Answer {
    bool ok = false;
    std::string json;  // compact JSON of the result, or the error text as a JSON string
    std::string error_text() const;
};
using Responder = std::function<void(Answer)>;

// The table with every registered command (built once).
const CommandTable& command_table();

// Any thread, but a command of the main lane only from the main thread. Answers whether the name
// is in the table; for a name in the table it answers the request exactly once.
bool dispatch_command(App& app, Request request, Responder respond);

// Runs one command of the table on its lane and answers exactly once (used by dispatch_command).
void run_command(App& app, const CommandSpec& spec, Request request, Responder respond);

// The shell's text for a name that is not in the table.
std::string command_not_found(const std::string& name);

}  // namespace corvane
