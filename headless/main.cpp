// corvane-headless: the core with a fake shell, driven by JSON lines.
//   in:  {"id": X, "cmd": "name", "args": {...}}
//        (test builds also take {"id": X, "harness": "op", ...}: harness.h, and the option
//        --cloud-url ORIGIN for a loopback stand-in of the vendor service)
//   out: {"id": X, "ok": true, "value": V} | {"id": X, "ok": false, "error": "text"}
//        {"event": "corvane://...", "payload": P}
// At end of input it waits (at most 30 s) until nothing is in flight, closes the journal and exits 0;
// quit_app, SIGTERM and SIGINT stop the agent, close the journal and exit 0 at once.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/dispatcher.h"
#include "app/lifetime.h"
#include "cloud/cloud.h"
#include "corvane_native.h"
#include "fake_shell.h"
#ifdef CORVANE_TEST_HOOKS
#include "harness.h"
#endif
#include "lib/strict_json.h"
#include "native_module.h"
#include "secret_store.h"
#include "storage/storage.h"

using namespace corvane;
using namespace corvane::headless;

namespace {

// The signal that asked the driver to end (SIGTERM or SIGINT); 0 while none did. The main loop
// ends the process on it the way quit_app does.
volatile std::sig_atomic_t g_stop_signal = 0;

void on_stop_signal(int signal_number) { g_stop_signal = signal_number; }

struct Options {
    AppOptions app;
#ifdef CORVANE_TEST_HOOKS
    // The vendor service's origin for the tests' loopback stand-in; empty: the build's.
    std::string cloud_url;
#endif
    std::string credentials = "memory";
    bool native_x11 = false;
    bool ok = true;
    std::string problem;
};

#ifdef CORVANE_TEST_HOOKS
// An origin without a path; plain http only on a loopback host.
bool is_test_origin(const std::string& origin) {
    std::string rest;
    bool plain = false;
    if (origin.rfind("https://", 0) == 0) {
        rest = origin.substr(8);
    } else if (origin.rfind("http://", 0) == 0) {
        rest = origin.substr(7);
        plain = true;
    } else {
        return false;
    }
    if (rest.empty() || rest.find_first_of("/?#@ ") != std::string::npos) return false;
    std::string host = rest;
    if (host[0] == '[') {
        auto close = host.find(']');
        if (close == std::string::npos) return false;
        std::string port = host.substr(close + 1);
        host = host.substr(0, close + 1);
        if (!port.empty() && (port[0] != ':' || port.size() == 1 || port.find_first_not_of("0123456789", 1) != std::string::npos))
            return false;
    } else if (auto colon = host.find(':'); colon != std::string::npos) {
        std::string port = host.substr(colon + 1);
        host = host.substr(0, colon);
        if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return false;
    }
    if (host.empty()) return false;
    return !plain || host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}
#endif

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool has_value = false;
        if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            has_value = true;
        }
        auto take = [&]() -> std::string {
            if (has_value) return value;
            if (i + 1 < argc) return argv[++i];
            o.ok = false;
            o.problem = "missing value for " + arg;
            return {};
        };
        if (arg == "--home") {
            std::string home = take();
            ::setenv("CORVANE_HOME", home.c_str(), 1);
        } else if (arg == "--free-bytes") {
            std::string n = take();
            storage::set_free_bytes_override(std::strtoll(n.c_str(), nullptr, 10));
        } else if (arg == "--resource-dir") {
            o.app.resource_dir = take();
        } else if (arg == "--credentials") {
            o.credentials = take();
        } else if (arg == "--native") {
            std::string name = take();
            if (name == "x11") {
                o.native_x11 = true;
            } else if (o.ok) {
                o.ok = false;
                o.problem = "unknown native module " + name;
            }
#ifdef CORVANE_TEST_HOOKS
        } else if (arg == "--cloud-url") {
            o.cloud_url = take();
            if (!is_test_origin(o.cloud_url)) {
                o.ok = false;
                o.problem = "--cloud-url takes an origin without a path: https://host[:port], or plain http on "
                            "localhost, 127.0.0.1 or [::1]";
            }
#endif
        } else if (o.ok) {
            // The first problem is the one told (an unknown option's value is no option either).
            o.ok = false;
            o.problem = "unknown option " + arg;
        }
    }
    return o;
}

// An answer line is its head, the value's or the error's JSON text, and "}".
std::string answer_head(const Json& id, bool ok) {
    return std::string("{\"id\":") + dump(id) + (ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":");
}

std::string answer_line(const Json& id, bool ok, const std::string& body_json) {
    return answer_head(id, ok) + body_json + "}";
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTERM, on_stop_signal);
    std::signal(SIGINT, on_stop_signal);
    Options options = parse_options(argc, argv);
    if (!options.ok) {
        std::fprintf(stderr, "corvane-headless: %s\n", options.problem.c_str());
        return 2;
    }
#ifdef CORVANE_TEST_HOOKS
    if (!options.cloud_url.empty()) cloud::set_api_base_url_for_test(options.cloud_url);
#endif

    // With the real module the main thread also runs GTK, so the clipboard we own answers others.
    if (options.native_x11 && !cv_native_gtk_init()) {
        std::fprintf(stderr, "corvane-headless: no X display for --native=x11\n");
        return 2;
    }

    Output output;
    MainQueue queue;
    FakeShell shell(output, queue);
    App app(shell, options.app);
    shell.set_app(&app);
    // The credential store: memory (default), the desktop's Secret Service, or a directory of
    // item files that survives restarts of the driver.
    if (options.credentials == "secret") {
        app.set_credentials(native::make_secret_credential_store());
    } else if (options.credentials.rfind("dir:", 0) == 0 && options.credentials.size() > 4) {
        app.set_credentials(std::make_unique<platform::DirectoryCredentialStore>(options.credentials.substr(4)));
    } else if (options.credentials != "memory") {
        std::fprintf(stderr, "corvane-headless: --credentials must be memory, secret or dir:PATH\n");
        return 2;
    }

    if (auto setup = setup_application(app); !setup) {
        std::fprintf(stderr, "%s\n", setup_failure_line(setup.error_text()).c_str());
        std::fflush(stderr);
        ::_exit(101);
    }

    install_native_module(options.native_x11);
#ifdef CORVANE_TEST_HOOKS
    HarnessTable harness;
    register_all_harness(harness);
    if (options.native_x11) register_native_harness(harness);
#endif

    std::atomic<bool> input_done{false};
    std::thread reader([&] {
        // Standard input is read in large blocks and split at line feeds; a request of megabytes
        // costs a few reads instead of a stdio call per byte.
        std::vector<char> block(1 << 20);
        std::string pending;
        bool at_end = false;
        while (!at_end) {
            const ssize_t n = ::read(STDIN_FILENO, block.data(), block.size());
            if (n < 0 && errno == EINTR) continue;
            std::vector<std::string> lines;
            if (n <= 0) {
                // The last line may lack its line feed.
                at_end = true;
                if (!pending.empty()) lines.push_back(std::move(pending));
            } else {
                const char* data = block.data();
                const char* end = data + n;
                while (const char* nl = static_cast<const char*>(std::memchr(data, '\n', static_cast<size_t>(end - data)))) {
                    pending.append(data, nl);
                    lines.push_back(std::move(pending));
                    pending.clear();
                    data = nl + 1;
                }
                pending.append(data, end);
            }
            for (auto& line : lines) {
                if (line.empty()) continue;
                app.in_flight.fetch_add(1);
                queue.post([&, line = std::move(line)] {
                    // Nesting is limited before anything copies the request, which would recurse once
                    // per level.
                    auto parsed = strict_json::parse_ordered(line);
                    if (!parsed) {
                        output.line(answer_line(nullptr, false, dump(Json("invalid request: " + parsed.error_text()))));
                        app.in_flight.fetch_sub(1);
                        return;
                    }
                    Json request = std::move(parsed.value());
                    Json id = request.is_object() && request.contains("id") ? request["id"] : Json(nullptr);
#ifdef CORVANE_TEST_HOOKS
                    if (request.is_object() && request.contains("harness") && request["harness"].is_string()) {
                        std::string op = request["harness"].get<std::string>();
                        auto it = harness.find(op);
                        if (it == harness.end()) {
                            output.line(answer_line(id, false, dump(Json("unknown harness operation " + op))));
                        } else {
                            HarnessContext context{app, shell, request};
                            Result<Json> result = Error("");
                            try {
                                result = it->second(context);
                            } catch (const nlohmann::json::exception& e) {
                                // A missing or mistyped field of the line.
                                result = Error("invalid harness line: " + std::string(e.what()));
                            }
                            output.line(result ? answer_line(id, true, dump(result.value()))
                                               : answer_line(id, false, dump(Json(result.error_text()))));
                        }
                        app.in_flight.fetch_sub(1);
                        return;
                    }
#endif
                    if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
                        output.line(answer_line(id, false, dump(Json("invalid request: missing cmd"))));
                        app.in_flight.fetch_sub(1);
                        return;
                    }
                    Request req;
                    req.command = request["cmd"].get<std::string>();
                    if (request.contains("args") && !request["args"].is_null())
                        req.payload = std::move(request["args"]);
                    else
                        req.payload = Json::object();
                    std::string name = req.command;
                    bool found = dispatch_command(app, std::move(req), [&output, id](Answer answer) {
                        output.line({answer_head(id, answer.ok), answer.json, "}"});
                    });
                    if (!found) output.line(answer_line(id, false, dump(Json(command_not_found(name)))));
                    app.in_flight.fetch_sub(1);
                });
            }
        }
        input_done.store(true);
    });

    using clock = std::chrono::steady_clock;
    std::optional<clock::time_point> drain_started;
    for (;;) {
        if (options.native_x11) {
            while (cv_native_iterate()) {
            }
            queue.run_one(5);
        } else {
            queue.run_one(10);
        }
        // Between two jobs of the main thread: no command of it holds the journal.
        if (g_stop_signal != 0) shell.exit(0);
        if (!input_done.load()) continue;
        if (!drain_started) drain_started = clock::now();
        bool idle = app.in_flight.load() == 0 && queue.empty() && !output.busy() &&
                    !(app.has_state() && app.state().capture_jobs.is_active());
        if (idle || clock::now() - *drain_started > std::chrono::seconds(30)) break;
    }
    reader.join();
    stop_agent_for_exit(app);
    close_journal_for_exit(app);
    std::fflush(stdout);
    ::_exit(0);
}
