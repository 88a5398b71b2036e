// The stand-in runtime's live mode against a loopback server playing an OpenAI-compatible,
// Anthropic or Gemini provider, and the whole road through corvane-headless with the live
// stand-in.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "provider_wire.h"
#include "support/loopback_server.h"
#include "support/test_support.h"

using namespace corvane;
using namespace corvane::test;
namespace stdfs = std::filesystem;

namespace {

// One tool call of a scripted answer: id, name and the arguments as JSON text.
struct Call {
    std::string id;
    std::string name;
    std::string arguments;
};

ScriptedReply tool_answer(const std::vector<Call>& calls, const std::string& content = "") {
    Json list = Json::array();
    for (const auto& c : calls) {
        Json call = Json::object();
        call["id"] = c.id;
        call["type"] = "function";
        call["function"] = Json::object({{"name", c.name}, {"arguments", c.arguments}});
        list.push_back(call);
    }
    Json message = Json::object({{"role", "assistant"}, {"content", content.empty() ? Json(nullptr) : Json(content)}});
    message["tool_calls"] = list;
    Json answer = Json::object({{"choices", Json::array({Json::object({{"index", 0}, {"message", message}})})}});
    return ScriptedReply::json(200, dump(answer));
}

ScriptedReply text_answer(const std::string& text) {
    Json message = Json::object({{"role", "assistant"}, {"content", text}});
    Json answer = Json::object({{"choices", Json::array({Json::object({{"index", 0}, {"message", message}})})}});
    return ScriptedReply::json(200, dump(answer));
}

std::string args(const Json& value) { return dump(value); }

// corvane-agent in live mode as a child process with pipes on its standard streams.
class LiveAgent {
public:
    LiveAgent()
        : m_child({built_binary("corvane-agent").string(), script_in(m_resources).string()},
                  ChildOptions{.set_env = {"CORVANE_HOME=" + m_home.path().string()}}) {
        stdfs::create_directories(workspace());
    }

    stdfs::path workspace() const { return m_home / "workspace"; }
    const TempDir& home() const { return m_home; }
    pid_t pid() const { return m_child.pid(); }

    void send(const Json& line) { ASSERT_TRUE(m_child.write_line(dump(line))); }
    void start(const std::string& base_url, const std::optional<std::string>& prompt, const std::string& kind = "custom-openai",
               const std::string& key = "sk-live") {
        Json model = Json::object({{"id", "agent"}, {"name", "Agent model"}, {"description", ""}, {"capability", "agent"},
                                   {"kind", kind}, {"baseUrl", base_url}, {"model", "test-model"}, {"apiKey", key}});
        Json line = Json::object({{"id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                                  {"type", "start"},
                                  {"workspaceRoot", workspace().string()},
                                  {"selectedPaths", Json::array({"selection.txt"})},
                                  {"agentModelId", "agent"},
                                  {"models", Json::array({model})}});
        if (prompt) line["prompt"] = *prompt;
        send(line);
    }
    void follow_up(const std::string& prompt, const std::string& key) {
        send(Json::object({{"id", "1"},
                           {"type", "follow_up"},
                           {"prompt", prompt},
                           {"credentials", Json::array({Json::object({{"id", "agent"}, {"apiKey", key}})})}}));
    }
    void close_input() { m_child.close_stdin(); }

    // The next event, or nullopt at the end of output or after the time limit.
    std::optional<Json> next(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto line = m_child.read_line(limit);
        if (!line) return std::nullopt;
        return Json::parse(*line);
    }
    // Events up to and including the first of that type (the test fails when it never comes).
    std::vector<Json> until(const std::string& type) {
        std::vector<Json> seen;
        while (auto e = next()) {
            seen.push_back(*e);
            if ((*e)["type"] == type) return seen;
        }
        ADD_FAILURE() << "no " << type << " event; last: " << (seen.empty() ? "none" : dump(seen.back()));
        return seen;
    }
    // Waits for the exit (bounded) and answers the status, -1 when it did not exit.
    int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10)) { return m_child.wait(limit); }

private:
    // The runtime's script, written before the child starts.
    static stdfs::path script_in(const TempDir& resources) {
        write_file(resources / "index.js", "// live\n");
        return resources / "index.js";
    }

    TempDir m_home;
    TempDir m_resources;
    ChildProcess m_child;
};

// Waits until the provider has received that many requests (bounded, so a broken agent fails the test).
void wait_requests(const LoopbackServer& provider, size_t count) {
    for (int i = 0; i < 2000 && provider.request_count() < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(provider.request_count(), count);
}

std::vector<std::string> types(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["type"]);
    return out;
}

// The tool_end event of a call.
Json tool_end(const std::vector<Json>& events, const std::string& id) {
    for (const auto& e : events)
        if (e["type"] == "tool_end" && e["toolCallId"] == id) return e;
    ADD_FAILURE() << "no tool_end for " << id;
    return Json::object();
}

// The text a tool gave back to the provider (from the next request's messages).
std::string tool_result(const RecordedRequest& request, const std::string& id) {
    Json body = Json::parse(request.body);
    for (const auto& m : body["messages"])
        if (m["role"] == "tool" && m["tool_call_id"] == id) return m["content"];
    ADD_FAILURE() << "no tool result for " << id;
    return "";
}

TEST(LiveAgent, ToolLoopEditsTheWorkingCopyAndStaysInsideIt) {
    LoopbackServer provider;
    LiveAgent agent;
    TempDir outside;
    write_file(outside / "secret.txt", "outside");
    write_file(agent.workspace() / "selection.txt", "hello world");
    write_file(agent.workspace() / "old.txt", "old");
    stdfs::create_directories(agent.workspace() / "docs");
    stdfs::create_symlink(outside.path(), agent.workspace() / "out");                    // a directory outside
    stdfs::create_symlink(outside / "secret.txt", agent.workspace() / "abs-link");        // absolute target
    stdfs::create_symlink("../../" + outside.path().filename().string(), agent.workspace() / "rel-out");
    stdfs::create_symlink("selection.txt", agent.workspace() / "inner-link");             // stays inside

    provider.push(tool_answer({{"c1", "list_files", args({{"path", "."}})},
                               {"c2", "read_file", args({{"path", "selection.txt"}})}}));
    provider.push(tool_answer({
        {"w1", "write_file", args({{"path", "selection.txt"}, {"content", "Hello, World"}})},
        {"w2", "write_file", args({{"path", "notes/new/today.txt"}, {"content", "new"}})},
        {"w3", "delete_file", args({{"path", "old.txt"}})},
        {"r1", "read_file", args({{"path", "inner-link"}})},
        {"x1", "read_file", args({{"path", (outside / "secret.txt").string()}})},
        {"x2", "read_file", args({{"path", "../" + outside.path().filename().string() + "/secret.txt"}})},
        {"x3", "read_file", args({{"path", "out/secret.txt"}})},
        {"x4", "write_file", args({{"path", "abs-link"}, {"content", "pwned"}})},
        {"x5", "write_file", args({{"path", "out/new.txt"}, {"content", "pwned"}})},
        {"x6", "delete_file", args({{"path", "rel-out/secret.txt"}})},
        {"x7", "list_files", args({{"path", "out"}})},
        {"x8", "read_file", args({{"path", "docs/../../x"}})},
        {"x9", "delete_file", args({{"path", "docs"}})},
        {"x10", "read_file", "{not json"},
        {"x11", "shell", args({{"command", "rm -rf /"}})},
    }));
    provider.push(text_answer("Capitalised."));

    agent.start(provider.origin() + "/v1", "capitalise");
    auto events = agent.until("completed");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front()["type"], "ready");
    EXPECT_EQ(events.at(1), Json::parse(R"({"phase":"thinking","type":"activity"})"));
    for (const auto& e : events) {
        if (e["type"] == "tool_start" && e["toolCallId"] == "c2") {
            EXPECT_EQ(e["args"], Json::parse(R"({"path":"selection.txt"})"));
        }
        if (e["type"] == "tool_update" && e["toolCallId"] == "c2") {
            EXPECT_EQ(e["text"], "hello world");
        }
        if (e["type"] == "tool_start" && e["toolCallId"] == "x10") {
            EXPECT_EQ(e["args"], "{not json");
        }
    }
    EXPECT_EQ(events[events.size() - 2], Json::parse(R"({"text":"Capitalised.","type":"text_delta"})"));

    // The working copy changed as asked, and nothing outside it.
    EXPECT_EQ(read_file(agent.workspace() / "selection.txt"), "Hello, World");
    EXPECT_EQ(read_file(agent.workspace() / "notes" / "new" / "today.txt"), "new");
    EXPECT_FALSE(stdfs::exists(agent.workspace() / "old.txt"));
    EXPECT_EQ(read_file(outside / "secret.txt"), "outside");
    EXPECT_FALSE(stdfs::exists(outside / "new.txt"));
    EXPECT_TRUE(stdfs::is_directory(agent.workspace() / "docs"));

    for (const char* ok : {"c1", "c2", "w1", "w2", "w3", "r1"}) EXPECT_EQ(tool_end(events, ok)["isError"], false) << ok;
    for (const char* refused : {"x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9", "x10", "x11"})
        EXPECT_EQ(tool_end(events, refused)["isError"], true) << refused;

    // The provider saw each request with the key, the tools and the results of the last round.
    auto requests = provider.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.path(), "/v1/chat/completions");
        EXPECT_EQ(r.header("Authorization"), std::optional<std::string>("Bearer sk-live"));
    }
    Json first = Json::parse(requests[0].body);
    EXPECT_EQ(first["model"], "test-model");
    std::vector<std::string> tools;
    for (const auto& t : first["tools"]) tools.push_back(t["function"]["name"]);
    EXPECT_EQ(tools, (std::vector<std::string>{"list_files", "read_file", "write_file", "delete_file"}));
    EXPECT_EQ(first["messages"].back(), Json::parse(R"({"content":"capitalise","role":"user"})"));
    const std::string listing = tool_result(requests[1], "c1");
    EXPECT_NE(listing.find("docs/\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find("selection.txt\n"), std::string::npos) << listing;
    EXPECT_EQ(tool_result(requests[1], "c2"), "hello world");
    EXPECT_EQ(tool_result(requests[2], "r1"), "Hello, World");
    EXPECT_NE(tool_result(requests[2], "x1").find("Absolute paths are not allowed"), std::string::npos);
    EXPECT_NE(tool_result(requests[2], "x3").find("leads outside the working copy"), std::string::npos);
    EXPECT_EQ(tool_result(requests[2], "x11"), "Error: Unknown tool shell");

    // A shutdown line ends it, and live mode never records what it received.
    agent.send(Json::object({{"id", "2"}, {"type", "shutdown"}}));
    EXPECT_EQ(agent.wait_exit(), 0);
    std::vector<std::string> left;
    for (const auto& entry : stdfs::directory_iterator(agent.home().path())) left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"workspace"});
}

TEST(LiveAgent, AbortStopsTheRequestInFlightAndTheNextTurnUsesFreshCredentials) {
    LoopbackServer provider;
    LiveAgent agent;
    ScriptedReply stalled;
    stalled.stall_before_status = true;
    provider.push(stalled);
    provider.push(text_answer("Second answer."));

    // An abort with no turn running is answered at once.
    agent.start(provider.origin() + "/v1", std::nullopt);
    ASSERT_EQ((*agent.next())["type"], "ready");
    agent.send(Json::object({{"id", "a0"}, {"type", "abort"}}));
    EXPECT_EQ(*agent.next(), Json::parse(R"({"type":"aborted"})"));

    agent.follow_up("first", "sk-one");
    EXPECT_EQ((*agent.next())["type"], "activity");
    wait_requests(provider, 1);
    agent.send(Json::object({{"id", "a1"}, {"type", "abort"}}));
    EXPECT_EQ(*agent.next(), Json::parse(R"({"type":"aborted"})"));
    provider.wait_abandoned(1);  // the request was dropped, not left waiting

    agent.follow_up("second", "sk-two");
    auto events = agent.until("completed");
    EXPECT_EQ(types(events), (std::vector<std::string>{"activity", "activity", "text_delta", "completed"}));
    auto requests = provider.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Authorization"), std::optional<std::string>("Bearer sk-one"));
    EXPECT_EQ(requests[1].header("Authorization"), std::optional<std::string>("Bearer sk-two"));
    // The aborted turn left nothing in the conversation.
    Json messages = Json::parse(requests[1].body)["messages"];
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["role"], "system");
    EXPECT_EQ(messages[1], Json::parse(R"({"content":"second","role":"user"})"));

    // End of input ends it too.
    agent.close_input();
    EXPECT_EQ(agent.wait_exit(), 0);
}

TEST(LiveAgent, ShutdownDuringATurnEndsItWithoutAWord) {
    LoopbackServer provider;
    LiveAgent agent;
    ScriptedReply stalled;
    stalled.stall_before_status = true;
    provider.push(stalled);
    agent.start(provider.origin() + "/v1", "go");
    ASSERT_EQ((*agent.next())["type"], "ready");
    wait_requests(provider, 1);
    agent.send(Json::object({{"id", "s"}, {"type", "shutdown"}}));
    EXPECT_EQ(agent.wait_exit(), 0);
    provider.wait_abandoned(1);
    // It has ended: everything it wrote is read up to the end of its output.
    while (auto e = agent.next()) EXPECT_NE((*e)["type"], "aborted") << dump(*e);
}

// How often a text occurs in the readable memory of a process.
size_t occurrences(pid_t pid, const std::string& text) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(mem, 0);
    size_t count = 0;
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long start = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3 || perms[0] != 'r') continue;
        if (line.find("[vvar") != std::string::npos || line.find("[vsyscall]") != std::string::npos) continue;
        std::string bytes(end - start, '\0');
        ssize_t got = ::pread(mem, bytes.data(), bytes.size(), static_cast<off_t>(start));
        if (got <= 0) continue;
        bytes.resize(static_cast<size_t>(got));
        for (size_t at = bytes.find(text); at != std::string::npos; at = bytes.find(text, at + 1)) ++count;
    }
    ::close(mem);
    return count;
}

// Keys that are done with leave no copy in the runtime's memory: a specialist's key (never
// used) once the start line is read, the Agent model's key once a follow-up replaced it.
TEST(LiveAgent, KeysDoneWithLeaveNoCopyInMemory) {
    const std::string specialist_key = "sk-specialist-" + std::string(24, 's');
    const std::string first_key = "sk-agent-first-" + std::string(24, 'f');
    const std::string second_key = "sk-agent-second-" + std::string(24, 'n');
    LoopbackServer provider;
    provider.push(text_answer("One."));
    provider.push(text_answer("Two."));
    LiveAgent agent;
    auto model = [&](const char* id, const char* capability, const std::string& key) {
        return Json::object({{"id", id}, {"name", id}, {"description", ""}, {"capability", capability}, {"kind", "custom-openai"},
                             {"baseUrl", provider.origin() + "/v1"}, {"model", "test-model"}, {"apiKey", key}});
    };
    agent.send(Json::object({{"id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                             {"type", "start"},
                             {"workspaceRoot", agent.workspace().string()},
                             {"selectedPaths", Json::array({"selection.txt"})},
                             {"agentModelId", "agent"},
                             {"models", Json::array({model("agent", "agent", first_key), model("helper", "text", specialist_key)})},
                             {"prompt", "first"}}));
    agent.until("completed");
    EXPECT_EQ(provider.last_request().header("Authorization"), std::optional<std::string>("Bearer " + first_key));
    EXPECT_EQ(occurrences(agent.pid(), specialist_key), 0u);

    agent.follow_up("second", second_key);
    agent.until("completed");
    EXPECT_EQ(provider.last_request().header("Authorization"), std::optional<std::string>("Bearer " + second_key));
    EXPECT_EQ(occurrences(agent.pid(), first_key), 0u);
    EXPECT_EQ(occurrences(agent.pid(), specialist_key), 0u);
    // The key of the next turn is held once.
    EXPECT_EQ(occurrences(agent.pid(), second_key), 1u);
}

struct FailureCase {
    const char* name;
    const char* kind;
    ScriptedReply reply;
    const char* error;
};

TEST(LiveAgent, FailedTurnsNameTheProviderAndWhy) {
    ScriptedReply moved = ScriptedReply::redirect(301, "http://127.0.0.1:1/v1/chat/completions");
    ScriptedReply cut = streamed_reply(sse({{"choices", Json::array({{{"index", 0}, {"delta", {{"content", "Hal"}}}}})}}));
    ScriptedReply overloaded = streamed_reply(
        sse({{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}}, "error"));
    const FailureCase cases[] = {
        {"refused key", "custom-openai", ScriptedReply::json(401, R"({"error":{"message":"Incorrect API key provided"}})"),
         "OpenAI-compatible provider rejected the request (401 Unauthorized): Incorrect API key provided"},
        {"anthropic limit", "anthropic",
         ScriptedReply::json(429, R"({"type":"error","error":{"type":"rate_limit_error","message":"Slow down"}})"),
         "Anthropic rejected the request (429 Too Many Requests): Slow down"},
        {"gemini key", "gemini", ScriptedReply::json(400, R"({"error":{"code":400,"message":"API key not valid."}})"),
         "Google Gemini rejected the request (400 Bad Request): API key not valid."},
        {"no phrase", "groq", ScriptedReply::json(599, "<html>"), "Groq rejected the request (599 <unknown status code>)"},
        {"redirect not followed", "openai", moved, "OpenAI rejected the request (301 Moved Permanently)"},
        {"not json", "openrouter", ScriptedReply::json(200, "<html>"), "OpenRouter returned an invalid response"},
        {"no choice", "deepseek", ScriptedReply::json(200, R"({"choices":[]})"), "DeepSeek returned an invalid response"},
        {"stream cut short", "mistral", cut, "Mistral ended its answer before it was complete"},
        {"stream error", "anthropic", overloaded, "Anthropic reported an error: Overloaded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer provider;
        provider.push(c.reply);
        LiveAgent agent;
        agent.start(provider.origin() + "/v1", "go", c.kind);
        auto events = agent.until("failed");
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back()["error"], c.error);
        EXPECT_EQ(provider.request_count(), 1u);
    }
}

// A base URL the core would refuse (settings.json edited by hand) never gets the key: the server
// listening there sees no request at all.
TEST(LiveAgent, BaseUrlsTheCoreRefusesGetNoRequest) {
    LoopbackServer other_loopback("127.0.0.2");
    LoopbackServer provider;
    const std::pair<std::string, const char*> cases[] = {
        {other_loopback.origin() + "/v1", "Use HTTPS, or HTTP only for a loopback provider"},
        {"http://192.168.1.5/v1", "Use HTTPS, or HTTP only for a loopback provider"},
        {"http://user:secret@127.0.0.1:" + std::to_string(provider.port()) + "/v1",
         "The AI API base URL cannot contain credentials or a query string"},
        {provider.origin() + "/v1?key=1", "The AI API base URL cannot contain credentials or a query string"},
        {"ftp://127.0.0.1/v1", "Use HTTPS, or HTTP only for a loopback provider"},
        {"not a url", "Enter a valid AI API base URL"},
    };
    for (const auto& [base_url, error] : cases) {
        SCOPED_TRACE(base_url);
        LiveAgent agent;
        agent.start(base_url, "go", "openai");
        auto events = agent.until("failed");
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back()["error"], error);
    }
    EXPECT_EQ(other_loopback.request_count(), 0u);
    EXPECT_EQ(provider.request_count(), 0u);
}

struct KindCase {
    const char* kind;
    const char* protocol;
    const char* base_path;
};

const KindCase k_kinds[] = {
    {"openai", "openai-compatible", "/v1"},
    {"anthropic", "anthropic", "/v1"},
    {"gemini", "gemini", "/v1beta"},
};

// An abort while the answer streams in stops it at once, in every protocol.
TEST(LiveAgent, AbortDuringAStreamedAnswerIsAnsweredWithAborted) {
    for (const auto& c : k_kinds) {
        SCOPED_TRACE(c.kind);
        LoopbackServer provider;
        // Everything up to the end of the event with the second piece of text, then silence.
        const std::string wire = streamed_answer(c.protocol, WireAnswer{{"One ", "two ", "three"}, {}});
        ScriptedReply stalled;
        stalled.headers.emplace_back("Content-Type", "text/event-stream");
        stalled.body = wire;
        stalled.stall_after_bytes = wire.find("\n\n", wire.find("two ")) + 2;
        provider.push(stalled);
        LiveAgent agent;
        agent.start(provider.origin() + c.base_path, "count", c.kind);
        std::vector<std::string> pieces;
        while (pieces.size() < 2) {
            auto e = agent.next();
            ASSERT_TRUE(e.has_value());
            if ((*e)["type"] == "text_delta") pieces.push_back((*e)["text"]);
        }
        EXPECT_EQ(pieces, (std::vector<std::string>{"One ", "two "}));
        agent.send(Json::object({{"id", "a"}, {"type", "abort"}}));
        EXPECT_EQ(*agent.next(), Json::parse(R"({"type":"aborted"})"));
        provider.wait_abandoned(1);
    }
}

// The relayed events of a turn, up to its completion or failure.
std::vector<Json> turn_events(Headless& app) {
    std::vector<Json> events;
    while (auto e = app.wait_event("corvane://agent-event")) {
        events.push_back((*e)["payload"]);
        if ((*e)["payload"]["type"] == "completed" || (*e)["payload"]["type"] == "failed") break;
    }
    return events;
}

const char* k_prepared_run = "0f8fad5b-d9cb-469f-a165-70867728950e";
const char* k_started_run = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Captured text, a saved OpenAI-compatible Agent model on the loopback provider, and the live
// stand-in found beside the driver in the build tree.
TEST(LiveAgentRoad, SavedModelEditsTheCapturedTextThroughTheDriver) {
    LoopbackServer provider;
    provider.push(tool_answer({{"c1", "read_file", args({{"path", "selection.txt"}})}}));
    provider.push(tool_answer({{"c2", "write_file", args({{"path", "selection.txt"}, {"content", "Hello, World"}})}}));
    provider.push(text_answer("Done."));

    TempDir home;
    Headless app({"--home", home.path().string(), "--free-bytes", "4294967296"});
    app.harness("set_clipboard", Json::parse(R"({"text":"hello world"})"));
    ASSERT_TRUE(app.call("capture_clipboard")["ok"].get<bool>());
    ASSERT_TRUE(app.wait_event("corvane://captured").has_value());
    Json model = Json::object({{"id", "agent"}, {"name", "Local agent"}, {"capability", "agent"}, {"kind", "custom-openai"},
                               {"baseUrl", provider.origin() + "/v1/"}, {"model", "test-model"}, {"apiKey", " sk-live "}});
    Json saved = app.call("save_ai_models", Json::object({{"input", Json::object({{"models", Json::array({model})}})}}));
    ASSERT_TRUE(saved["ok"].get<bool>()) << dump(saved);
    EXPECT_EQ(saved["value"]["ready"], true);

    ASSERT_TRUE(app.call("prepare_agent", Json::object({{"runId", k_prepared_run}}))["ok"].get<bool>());
    auto ready = app.wait_event("corvane://agent-event");
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ((*ready)["payload"], Json::parse(std::string(R"({"runId":")") + k_prepared_run + R"(","sequence":1,"type":"ready"})"));

    Json started = app.call("start_agent", Json::object({{"prompt", "Capitalise it"}, {"runId", k_started_run}}));
    ASSERT_TRUE(started["ok"].get<bool>()) << dump(started);
    std::vector<Json> events = turn_events(app);
    ASSERT_GE(events.size(), 3u);
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i]["runId"], k_started_run);
        EXPECT_EQ(events[i]["sequence"], i + 1);
    }
    EXPECT_EQ(events.front()["type"], "ready");
    const Json& changes = events[events.size() - 2];
    ASSERT_EQ(changes["type"], "changes") << dump(Json(events));
    ASSERT_EQ(changes["changes"].size(), 1u);
    EXPECT_EQ(changes["changes"][0]["path"], "selection.txt");
    EXPECT_EQ(changes["changes"][0]["kind"], "modified");
    EXPECT_EQ(changes["changes"][0]["proposedText"], "Hello, World");
    EXPECT_EQ(events.back()["type"], "completed");

    Json listed = app.call("get_agent_changes");
    EXPECT_EQ(FreeJson::parse(dump(listed["value"])), FreeJson::parse(dump(changes["changes"])));
    ASSERT_EQ(provider.request_count(), 3u);
    EXPECT_EQ(provider.last_request().header("Authorization"), std::optional<std::string>("Bearer sk-live"));
    EXPECT_EQ(provider.last_request().path(), "/v1/chat/completions");
    EXPECT_EQ(app.finish(), 0);
}

// The texts of the tool results a request sends back, in the protocol's own shape, and how many
// of the model's calls its history repeats.
std::vector<std::string> sent_results(std::string_view protocol, const RecordedRequest& request) {
    Json body = Json::parse(request.body);
    std::vector<std::string> out;
    if (protocol == "anthropic") {
        for (const auto& m : body["messages"])
            if (m["content"].is_array())
                for (const auto& block : m["content"])
                    if (block["type"] == "tool_result") out.push_back(block["content"]);
    } else if (protocol == "gemini") {
        for (const auto& content : body["contents"])
            for (const auto& part : content["parts"])
                if (part.contains("functionResponse")) out.push_back(part["functionResponse"]["response"]["content"]);
    } else {
        for (const auto& m : body["messages"])
            if (m["role"] == "tool") out.push_back(m["content"]);
    }
    return out;
}

size_t repeated_calls(std::string_view protocol, const RecordedRequest& request) {
    Json body = Json::parse(request.body);
    size_t count = 0;
    if (protocol == "anthropic") {
        for (const auto& m : body["messages"])
            if (m["role"] == "assistant")
                for (const auto& block : m["content"]) count += block["type"] == "tool_use";
    } else if (protocol == "gemini") {
        for (const auto& content : body["contents"])
            for (const auto& part : content["parts"]) count += part.contains("functionCall");
    } else {
        for (const auto& m : body["messages"])
            if (m.contains("tool_calls")) count += m["tool_calls"].size();
    }
    return count;
}

struct RoadCase {
    KindCase kind;
    bool streamed;
};

class LiveAgentKinds : public ::testing::TestWithParam<RoadCase> {};

// Captured files, a saved Agent model of the kind on the loopback provider, and the live stand-in:
// the turn reads one file, writes another and deletes a third, and its answer streams in pieces.
TEST_P(LiveAgentKinds, TurnEditsTheWorkingCopyThroughTheDriver) {
    const KindCase& kind = GetParam().kind;
    const bool streamed = GetParam().streamed;
    const std::string protocol = kind.protocol;
    std::vector<WireAnswer> answers = {
        {{}, {{"c1", "read_file", {{"path", "draft.txt"}}}}},
        {{}, {{"c2", "write_file", {{"path", "notes.txt"}, {"content", "Hello, World"}}}, {"c3", "delete_file", {{"path", "old.txt"}}}}},
        {{"Wrote ", "the notes ", "and removed old.txt."}, {}},
    };
    if (protocol == "gemini")
        for (auto& answer : answers)
            for (auto& call : answer.calls) call.id.clear();
    LoopbackServer provider;
    for (const auto& answer : answers) provider.push(answer_reply(protocol, answer, streamed));

    TempDir dir;
    write_file(dir / "source" / "draft.txt", "hello world");
    write_file(dir / "source" / "old.txt", "old");
    Headless app({"--home", (dir / "home").string(), "--free-bytes", "4294967296"});
    Json captured = app.call("capture_paths", Json{{"paths", Json::array({(dir / "source").string()})}});
    ASSERT_TRUE(captured["ok"].get<bool>()) << dump(captured);
    ASSERT_TRUE(app.wait_event("corvane://captured").has_value());
    Json model = Json::object({{"id", "agent"}, {"name", "Agent model"}, {"capability", "agent"}, {"kind", kind.kind},
                               {"baseUrl", provider.origin() + kind.base_path}, {"model", "test-model"}, {"apiKey", "sk-kind"}});
    Json saved = app.call("save_ai_models", Json::object({{"input", Json::object({{"models", Json::array({model})}})}}));
    ASSERT_TRUE(saved["ok"].get<bool>()) << dump(saved);

    Json started = app.call("start_agent", Json::object({{"prompt", "Tidy up"}, {"runId", k_started_run}}));
    ASSERT_TRUE(started["ok"].get<bool>()) << dump(started);
    std::vector<Json> events = turn_events(app);
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back()["type"], "completed") << dump(Json(events));

    std::vector<std::string> phases, pieces, tool_texts;
    for (const auto& e : events) {
        if (e["type"] == "activity") phases.push_back(e["phase"]);
        if (e["type"] == "text_delta") pieces.push_back(e["text"]);
        if (e["type"] == "tool_update") tool_texts.push_back(e["text"]);
        if (e["type"] == "tool_end") {
            EXPECT_EQ(e["isError"], false) << dump(e);
        }
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"thinking", "reviewing", "reviewing", "responding"}));
    EXPECT_EQ(pieces, streamed ? answers[2].text : std::vector<std::string>{joined(answers[2].text)});
    EXPECT_EQ(tool_texts, (std::vector<std::string>{"hello world", "Wrote 12 bytes to notes.txt", "Deleted old.txt"}));
    const Json& changes = events[events.size() - 2];
    ASSERT_EQ(changes["type"], "changes");
    ASSERT_EQ(changes["changes"].size(), 2u) << dump(changes);
    EXPECT_EQ(changes["changes"][0]["path"], "notes.txt");
    EXPECT_EQ(changes["changes"][0]["kind"], "created");
    EXPECT_EQ(changes["changes"][0]["proposedText"], "Hello, World");
    EXPECT_EQ(changes["changes"][1]["path"], "old.txt");
    EXPECT_EQ(changes["changes"][1]["kind"], "deleted");

    // Each request went to the protocol's endpoint with the key in its header, asked for a
    // stream, and sent back the calls and their results.
    auto requests = provider.requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) {
        if (protocol == "gemini") {
            EXPECT_EQ(r.path(), "/v1beta/models/test-model:streamGenerateContent");
            EXPECT_EQ(r.query(), "alt=sse");
            EXPECT_EQ(r.header("x-goog-api-key"), std::optional<std::string>("sk-kind"));
        } else if (protocol == "anthropic") {
            EXPECT_EQ(r.path(), "/v1/messages");
            EXPECT_EQ(r.header("x-api-key"), std::optional<std::string>("sk-kind"));
            EXPECT_EQ(r.header("anthropic-version"), std::optional<std::string>("2023-06-01"));
            EXPECT_EQ(Json::parse(r.body)["stream"], true);
        } else {
            EXPECT_EQ(r.path(), "/v1/chat/completions");
            EXPECT_EQ(r.header("Authorization"), std::optional<std::string>("Bearer sk-kind"));
            EXPECT_EQ(Json::parse(r.body)["stream"], true);
        }
    }
    EXPECT_EQ(sent_results(protocol, requests[1]), std::vector<std::string>{"hello world"});
    EXPECT_EQ(sent_results(protocol, requests[2]),
              (std::vector<std::string>{"hello world", "Wrote 12 bytes to notes.txt", "Deleted old.txt"}));
    EXPECT_EQ(repeated_calls(protocol, requests[2]), 3u);
    // Nothing was applied: the user's files are as they were.
    EXPECT_EQ(read_file(dir / "source" / "draft.txt"), "hello world");
    EXPECT_EQ(read_file(dir / "source" / "old.txt"), "old");
    EXPECT_EQ(app.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Providers, LiveAgentKinds,
                         ::testing::Values(RoadCase{k_kinds[0], true}, RoadCase{k_kinds[0], false},
                                           RoadCase{k_kinds[1], true}, RoadCase{k_kinds[1], false},
                                           RoadCase{k_kinds[2], true}, RoadCase{k_kinds[2], false}),
                         [](const auto& info) {
                             return std::string(info.param.kind.kind) + (info.param.streamed ? "Streamed" : "Whole");
                         });

// A settings.json edited by hand to send the agent to plain HTTP off the loopback host: the turn
// fails with the core's text and the server there never hears of the key.
TEST(LiveAgentRoad, HandEditedPlainHttpBaseUrlGetsNoRequest) {
    LoopbackServer elsewhere("127.0.0.2");
    TempDir home;
    Json model = Json::object({{"id", "agent"}, {"name", "Agent model"}, {"description", ""}, {"capability", "agent"},
                               {"kind", "openai"}, {"baseUrl", elsewhere.origin() + "/v1"}, {"model", "test-model"},
                               {"apiKey", "sk-hand-edited"}});
    write_file(home / "settings.json", dump(Json::object({{"aiModels", Json::array({model})}})));
    Headless app({"--home", home.path().string(), "--free-bytes", "4294967296"});
    app.harness("set_clipboard", Json::parse(R"({"text":"hello world"})"));
    ASSERT_TRUE(app.call("capture_clipboard")["ok"].get<bool>());
    ASSERT_TRUE(app.wait_event("corvane://captured").has_value());
    Json started = app.call("start_agent", Json::object({{"prompt", "Capitalise it"}, {"runId", k_started_run}}));
    ASSERT_TRUE(started["ok"].get<bool>()) << dump(started);
    std::vector<Json> events = turn_events(app);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), Json::parse(std::string(R"({"error":"Use HTTPS, or HTTP only for a loopback provider",)") +
                                         R"("runId":")" + k_started_run + R"(","sequence":)" +
                                         std::to_string(events.size()) + R"(,"type":"failed"})"));
    EXPECT_EQ(elsewhere.request_count(), 0u);
    EXPECT_EQ(app.finish(), 0);
}

}  // namespace
