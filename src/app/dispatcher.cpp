/*
 * Turns a named request into an answer. dispatch_command looks the name up and run_command chooses
 * where it runs: a main-lane command runs in the caller before the call returns, the others are
 * queued as a job. On both paths run_handler builds the context, calls the handler and turns its
 * result or error into an Answer. An exception from a handler ends the process on the main lane
 * but becomes a failed answer on the others.
 */
#include "app/dispatcher.h"

#include <exception>

#include "app/command_table.h"
#include "command/runtime.h"

namespace corvane {

namespace {

Answer success(const Json& value) { return Answer{true, dump(value)}; }
Answer failure(const std::string& text) { return Answer{false, dump(Json(text))}; }

// Runs the handler on the request's arguments. They are wiped and released on the way out, so
// they are gone before the answer is sent.
Answer run_handler(App& app, const CommandSpec& spec, Request& request) {
    CommandContext context{app.shell(), app.credentials(), app.options().resource_dir,
                           app.state_if_set(), Args(request.command, std::move(request.payload))};
    // A text handler takes precedence, and its text becomes the answer without passing through
    // dump.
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
    // Anything but a JSON string, such as 42 or malformed JSON, comes back unchanged.
    return json;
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
    // The responder has not been called here, so the caller must answer the unknown name itself.
    if (!spec) return false;
    run_command(app, *spec, std::move(request), std::move(respond));
    return true;
}

void run_command(App& app, const CommandSpec& spec_ref, Request request, Responder respond) {
    // The job keeps this pointer after run_command returns, so the spec must outlive it, as
    // entries of the static table do.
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
    // Counted before queueing, so a job still waiting for a thread is already in flight.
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
