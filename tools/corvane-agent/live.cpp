#include "live.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ai/model_config.h"
#include "ai/provider_protocol.h"
#include "ai/unicode_text.h"
#include "dialects.h"
#include "event_stream.h"
#include "http/client.h"
#include "lib/json.h"
#include "lib/secret.h"
#include "lib/utf8.h"
#include "working_copy.h"

namespace corvane::agent_standin {

namespace {

// One answer, streamed or whole; the write_file calls it carries may hold whole files.
constexpr std::size_t k_max_answer_bytes = 8 << 20;
// What is read of a refusal's body for the provider's own message.
constexpr std::size_t k_max_refusal_bytes = 64 << 10;
constexpr int k_max_rounds = 40;

std::mutex g_output;

void emit(const FreeJson& event) {
    std::string line = dump(event) + "\n";
    std::lock_guard lock(g_output);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

FreeJson event(const char* type) {
    FreeJson e = FreeJson::object();
    e["type"] = type;
    return e;
}

void emit_activity(const char* phase) {
    FreeJson activity = event("activity");
    activity["phase"] = phase;
    emit(activity);
}

// Takes a key out of a parsed command, wiping the parsed copy.
SecretBytes take_key(FreeJson& entry) {
    if (!entry.contains("apiKey") || !entry["apiKey"].is_string()) return {};
    std::string& text = entry["apiKey"].get_ref<std::string&>();
    SecretBytes key(text);
    wipe_string(text);
    return key;
}

// The provider as failure texts name it: the kind's own name, or the protocol's for a custom
// endpoint (the cloud's entries among them).
std::string provider_name(const std::string& kind) {
    if (ai::is_supported_kind(kind) && kind != ai::k_custom_openai_kind) return ai::provider_label(kind);
    return std::string(ai::protocol_label(ai::provider_protocol(kind)));
}

bool is_event_stream(const http::Response& response) {
    auto type = response.header("Content-Type");
    if (!type) return false;
    std::string lowered = ai::text::lower(*type);
    return lowered.rfind("text/event-stream", 0) == 0;
}

// Standard input a line at a time, read without stdio's buffer: the one buffer that holds a
// received key is this one, and the bytes of each line are wiped from it as it is taken out.
class InputLines {
public:
    InputLines() = default;
    InputLines(const InputLines&) = delete;
    InputLines& operator=(const InputLines&) = delete;
    ~InputLines() { wipe_string(m_pending); }

    bool next(std::string& line) {
        for (;;) {
            if (auto end = m_pending.find('\n'); end != std::string::npos) {
                line.assign(m_pending, 0, end);
                take(end + 1);
                return true;
            }
            // Read straight into the buffer: no other copy of the bytes is made.
            const std::size_t held = m_pending.size();
            m_pending.resize(held + 4096);
            ssize_t got = ::read(0, m_pending.data() + held, 4096);
            m_pending.resize(held + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                // The last line may lack its line feed.
                if (m_pending.empty()) return false;
                line.assign(m_pending);
                take(m_pending.size());
                return true;
            }
        }
    }

private:
    void take(std::size_t count) {
        const std::size_t before = m_pending.size();
        m_pending.erase(0, count);
        // The tail the erase moved down from is still in the buffer.
        OPENSSL_cleanse(m_pending.data() + m_pending.size(), before - m_pending.size());
    }

    std::string m_pending;
};

// Overwrites the stack below the caller's frame, where the handling of a line (its parsing, the
// library calls that move it through vector registers) may have left pieces of it, keys among them.
[[gnu::noinline]] void scrub_stack() {
    unsigned char area[64 << 10];
    OPENSSL_cleanse(area, sizeof area);
}

// The Agent model of the session; the specialists' keys are never kept.
struct Model {
    std::string id;
    std::string kind;
    std::string base_url;
    std::string model;
    SecretBytes api_key;
};

enum class Outcome { Done, Aborted, Failed };

class Session {
public:
    explicit Session(http::Client client) : m_client(std::move(client)) {}

    // Main thread: one input line.
    bool handle(FreeJson& command) {
        const std::string type = command.is_object() ? command.value("type", "") : "";
        if (type == "shutdown") return false;
        if (type == "start" && !m_started) {
            m_started = true;
            start(command);
        } else if (type == "follow_up" && m_started) {
            if (command.contains("credentials") && command["credentials"].is_array()) {
                std::lock_guard lock(m_mutex);
                for (auto& entry : command["credentials"]) {
                    if (!entry.is_object()) continue;
                    SecretBytes key = take_key(entry);
                    if (m_agent && m_agent->id == entry.value("id", "")) m_agent->api_key = std::move(key);
                }
            }
            if (command.contains("prompt") && command["prompt"].is_string()) queue(command["prompt"].get<std::string>());
        } else if (type == "abort") {
            // Every abort is answered: at the end of the running turn, or at once when none runs.
            std::lock_guard lock(m_mutex);
            m_prompts.clear();
            if (m_running) {
                m_abort = true;
                if (m_cancellation) m_cancellation->cancel();
            } else {
                emit(event("aborted"));
            }
        }
        return true;
    }

    // Main thread, at shutdown or end of input: stops a running turn without a word.
    void finish() {
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
            m_abort = true;
            if (m_cancellation) m_cancellation->cancel();
        }
        m_changed.notify_all();
        if (m_worker.joinable()) m_worker.join();
    }

private:
    void start(FreeJson& command) {
        const std::string agent_id = command.value("agentModelId", "");
        if (command.contains("models") && command["models"].is_array()) {
            for (auto& entry : command["models"]) {
                if (!entry.is_object()) continue;
                SecretBytes key = take_key(entry);
                if (m_agent || entry.value("id", "") != agent_id) continue;
                m_agent = Model{agent_id, entry.value("kind", ""), entry.value("baseUrl", ""), entry.value("model", ""),
                                std::move(key)};
            }
        }
        std::string selected;
        if (command.contains("selectedPaths") && command["selectedPaths"].is_array())
            for (const auto& p : command["selectedPaths"])
                if (p.is_string()) selected += "\n- " + p.get<std::string>();
        std::string system = "You edit files in a working copy by calling the tools list_files, read_file, "
                             "write_file and delete_file with paths relative to it. The user selected:" +
                             selected + "\nRead before you change a file, then answer briefly.";
        if (m_agent)
            m_dialect = make_dialect(ai::provider_protocol(m_agent->kind), provider_name(m_agent->kind), std::move(system));
        auto opened = m_copy.open(command.value("workspaceRoot", ""));
        m_worker = std::thread([this] { work(); });
        if (!opened) {
            FreeJson failed = event("failed");
            failed["error"] = opened.error_text();
            emit(failed);
            return;
        }
        m_ready = true;
        emit(event("ready"));
        if (command.contains("prompt") && command["prompt"].is_string()) queue(command["prompt"].get<std::string>());
    }

    void queue(std::string prompt) {
        std::lock_guard lock(m_mutex);
        m_prompts.push_back(std::move(prompt));
        m_changed.notify_all();
    }

    // Worker thread: one turn at a time, in the order the prompts came.
    void work() {
        for (;;) {
            std::string prompt;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] { return m_quit || !m_prompts.empty(); });
                if (m_quit) return;
                prompt = std::move(m_prompts.front());
                m_prompts.pop_front();
                m_running = true;
                m_abort = false;
                m_cancellation = std::make_shared<http::Cancellation>();
            }
            const std::size_t before = m_dialect ? m_dialect->size() : 0;
            std::string error;
            Outcome outcome = m_ready ? turn(prompt, error) : (error = "Ostra Agent is not ready", Outcome::Failed);
            bool quit;
            {
                std::lock_guard lock(m_mutex);
                // An abort that came while the turn was ending still ends it as aborted.
                if (m_abort && outcome == Outcome::Done) outcome = Outcome::Aborted;
                m_running = false;
                m_abort = false;
                m_cancellation.reset();
                quit = m_quit;
            }
            // An unfinished turn leaves no half conversation behind for the next one.
            if (outcome != Outcome::Done && m_dialect) m_dialect->truncate(before);
            if (quit) return;
            if (outcome == Outcome::Done) {
                emit(event("completed"));
            } else if (outcome == Outcome::Aborted) {
                emit(event("aborted"));
            } else {
                FreeJson failed = event("failed");
                failed["error"] = error;
                emit(failed);
            }
        }
    }

    bool aborted() {
        std::lock_guard lock(m_mutex);
        return m_abort;
    }

    Outcome turn(const std::string& prompt, std::string& error) {
        // A follow-up may bring a fresh key meanwhile; the turn uses the one it started with.
        std::optional<Model> agent;
        std::shared_ptr<http::Cancellation> cancellation;
        {
            std::lock_guard lock(m_mutex);
            agent = m_agent;
            cancellation = m_cancellation;
        }
        if (!agent || !m_dialect) {
            error = "The Agent model is missing from the start command";
            return Outcome::Failed;
        }
        // The base URL is checked before the key goes anywhere: settings.json may have been edited
        // by hand, and only HTTPS, or HTTP to a loopback provider, may carry it.
        auto base_url = ai::validate_base_url(agent->base_url);
        if (!base_url) {
            error = base_url.error_text();
            return Outcome::Failed;
        }
        if (utf8::is_blank(agent->model)) {
            error = "Configure a model before editing";
            return Outcome::Failed;
        }
        ai::ProviderConfig provider{agent->kind, *base_url, agent->model, std::move(agent->api_key)};
        auto key = ai::load_api_key(provider);
        provider.api_key.wipe();
        if (!key) {
            error = key.error_text();
            return Outcome::Failed;
        }

        m_dialect->add_user(prompt);
        for (int round = 0; round < k_max_rounds; ++round) {
            if (aborted()) return Outcome::Aborted;
            emit_activity(round == 0 ? "thinking" : "reviewing");
            Reply reply;
            Outcome sent = request(provider, *key, cancellation, reply, error);
            if (sent != Outcome::Done) return sent;
            if (!reply.text.empty() || !reply.calls.empty()) m_dialect->add_reply(reply);
            if (reply.calls.empty()) return Outcome::Done;
            std::vector<ToolResult> results;
            for (const auto& call : reply.calls) {
                if (aborted()) return Outcome::Aborted;
                results.push_back(run_tool(call));
            }
            m_dialect->add_results(results);
        }
        error = "The agent stopped after " + std::to_string(k_max_rounds) + " model requests without finishing";
        return Outcome::Failed;
    }

    // Runs one tool call with its events.
    ToolResult run_tool(const ToolCall& call) {
        FreeJson args = FreeJson::object();
        bool parsed = true;
        try {
            if (!call.arguments.empty()) args = FreeJson::parse(call.arguments);
        } catch (...) {
            parsed = false;
            args = call.arguments;
        }
        FreeJson start = event("tool_start");
        start["toolCallId"] = call.id;
        start["name"] = call.name;
        start["args"] = args;
        emit(start);

        Result<std::string> result = Error("The arguments are not JSON");
        if (parsed) {
            if (call.name == "list_files") result = m_copy.list_files(args);
            else if (call.name == "read_file") result = m_copy.read_file(args);
            else if (call.name == "write_file") result = m_copy.write_file(args);
            else if (call.name == "delete_file") result = m_copy.delete_file(args);
            else result = Error("Unknown tool " + call.name);
        }
        ToolResult out{call, result.ok() ? result.value() : "Error: " + result.error_text(), !result.ok()};
        FreeJson update = event("tool_update");
        update["toolCallId"] = call.id;
        update["text"] = out.text;
        emit(update);
        FreeJson end = event("tool_end");
        end["toolCallId"] = call.id;
        end["isError"] = out.is_error;
        emit(end);
        return out;
    }

    // One step of the conversation: the request, then the answer as it streams in, its text
    // relayed piece by piece. An abort cancels the request at once, wherever it is.
    Outcome request(const ai::ProviderConfig& provider, const SecretBytes& key,
                    const std::shared_ptr<http::Cancellation>& cancellation, Reply& reply, std::string& error) {
        const std::string& label = m_dialect->label();
        auto url = m_dialect->url(provider.base_url, provider.model);
        if (!url) {
            error = url.error_text();
            return Outcome::Failed;
        }
        http::Request request("POST", std::move(*url));
        request.headers = ai::key_headers(ai::provider_protocol(provider.kind), key);
        request.headers.push_back({"Content-Type", "application/json"});
        request.headers.push_back({"Accept", "text/event-stream"});
        request.body = m_dialect->body(provider.model);
        request.cancellation = cancellation;

        auto sent = m_client.send(std::move(request));
        if (!sent) {
            if (aborted()) return Outcome::Aborted;
            error = "The " + label + " request failed: " + sent.error_text();
            return Outcome::Failed;
        }
        http::Response& response = **sent;
        const int status = response.status();
        if (status < 200 || status > 299) {
            error = ai::rejected_text(label, status);
            http::BodyRead body = response.read_body(k_max_refusal_bytes);
            if (body.outcome == http::BodyRead::Outcome::Complete) {
                try {
                    std::string message = provider_message(FreeJson::parse(body.body));
                    if (!message.empty()) error += ": " + message;
                } catch (...) {
                }
            }
            return Outcome::Failed;
        }

        bool responding = false;
        auto reader = m_dialect->reader([&](std::string_view piece) {
            if (!responding) {
                emit_activity("responding");
                responding = true;
            }
            FreeJson delta = event("text_delta");
            delta["text"] = std::string(piece);
            emit(delta);
        });
        if (is_event_stream(response)) {
            EventStreamDecoder decoder(k_max_answer_bytes);
            std::size_t received = 0;
            for (;;) {
                auto piece = response.next_chunk();
                if (!piece) {
                    if (aborted()) return Outcome::Aborted;
                    error = label + " returned an unreadable response";
                    return Outcome::Failed;
                }
                if (!piece->has_value()) break;
                received += (*piece)->size();
                if (received > k_max_answer_bytes) {
                    error = label + " returned an oversized response";
                    return Outcome::Failed;
                }
                auto fed = decoder.feed(**piece, [&](const StreamEvent& e) { return reader->event(e); });
                if (aborted()) return Outcome::Aborted;
                if (!fed) {
                    error = fed.error_text();
                    return Outcome::Failed;
                }
            }
        } else {
            http::BodyRead body = response.read_body(k_max_answer_bytes);
            if (aborted()) return Outcome::Aborted;
            if (body.outcome != http::BodyRead::Outcome::Complete) {
                error = label + (body.outcome == http::BodyRead::Outcome::TooLarge ? " returned an oversized response"
                                                                                   : " returned an unreadable response");
                return Outcome::Failed;
            }
            FreeJson answer;
            try {
                answer = FreeJson::parse(body.body);
            } catch (...) {
                error = label + " returned an invalid response";
                return Outcome::Failed;
            }
            if (auto read = reader->whole(answer); !read) {
                error = read.error_text();
                return Outcome::Failed;
            }
        }
        auto finished = reader->finish();
        if (!finished) {
            error = finished.error_text();
            return Outcome::Failed;
        }
        reply = finished.release_value();
        return Outcome::Done;
    }

    http::Client m_client;
    WorkingCopy m_copy;
    std::unique_ptr<Dialect> m_dialect;  // the worker's alone once it runs
    bool m_started = false;
    bool m_ready = false;
    std::thread m_worker;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<Model> m_agent;
    std::deque<std::string> m_prompts;
    std::shared_ptr<http::Cancellation> m_cancellation;  // of the running turn
    bool m_running = false;
    bool m_abort = false;
    bool m_quit = false;
};

}  // namespace

int run_live() {
    // Redirects are never followed: the key would go with them. A streamed answer may take long,
    // so the limit is on silence rather than on the whole exchange.
    http::ClientOptions options;
    options.follow_redirects = false;
    options.connect_timeout = std::chrono::seconds(30);
    options.stall_timeout = std::chrono::minutes(5);
    auto client = http::Client::create(std::move(options));
    if (!client) {
        std::fputs("corvane-agent: the HTTP client could not be set up\n", stderr);
        return 1;
    }
    Session session(client.release_value());
    InputLines input;
    std::string line;
    while (input.next(line)) {
        FreeJson command;
        try {
            command = FreeJson::parse(line);
        } catch (...) {
            wipe_string(line);
            continue;
        }
        wipe_string(line);
        const bool more = session.handle(command);
        command = FreeJson();
        scrub_stack();
        if (!more) break;
    }
    session.finish();
    return 0;
}

}  // namespace corvane::agent_standin
