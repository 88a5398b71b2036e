/*
 * Tests the agent session at two levels. The AgentProcess tests mostly drive an AgentController
 * inside the test process through Session, which records the events it emits; the AgentRoad tests
 * send commands to a separate headless driver and wait for its events. In both, the runtime script
 * is replaced by a scenario: a marker line followed by one JSON step per line, which the child
 * plays. What the child was sent is read back from agent-received.jsonl in the temporary home, so
 * a test can check both directions of the conversation.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <sstream>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "agent/agent_controller.h"
#include "agent/event_reader.h"
#include "app/app.h"
#include "lib/fs.h"
#include "support/recording_shell.h"
#include "support/test_support.h"

using namespace corvane;
using namespace corvane::test;
namespace stdfs = std::filesystem;

namespace {

// A run identifier has to be a UUID, or start refuses it. The second one tells a replacing session
// from the one it replaced.
const char* k_run = "0f8fad5b-d9cb-469f-a165-70867728950e";
const char* k_run2 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// One controller with a hand-made capture around it. The capture lists no original files and has
// no baseline, so a test that needs a scan result supplies its own scanner. The controller is
// declared last and is therefore destroyed before the shell and the directories it works with.
struct Session {
    TempDir home;
    TempDir resources;
    RecordingShell shell{{.window = false}};
    // Held by pointer because the environment and the options must be ready before the App is
    // constructed.
    std::unique_ptr<App> app;
    model::AgentWorkspaceCapture capture;
    agent::AgentController controller;

    explicit Session(const std::string& scenario) {
        ::setenv("CORVANE_HOME", home.path().c_str(), 1);
        // The marker has to be the first line, with the steps below it; the file sits where the
        // bundled runtime is looked for.
        write_file(resources / "agent-runtime" / "index.js", "#corvane-agent-scenario\n" + scenario);
        AppOptions options;
        options.resource_dir = resources.path();
        app = std::make_unique<App>(shell, options);
        capture.root = home / "task" / "workspace";
        capture.workspace = home / "task" / "workspace";
        capture.selected_paths = {"selection.txt"};
        stdfs::create_directories(capture.workspace);
        write_file(capture.workspace / "selection.txt", "hello");
    }
    // Ends the child while the members still exist, since the callback given to start reaches the
    // shell through this object.
    ~Session() { (void)controller.stop(); }

    ai::ResolvedModelSettings models(const std::string& key = "sk-test", const std::string& identity = "id-1") {
        ai::ResolvedModelSettings resolved;
        resolved.agent_model_id = "agent";
        resolved.identity = identity;
        ai::ResolvedAgentModel m;
        m.config.id = "agent";
        m.config.name = "Agent model";
        m.config.capability = "agent";
        m.config.provider.kind = "custom-openai";
        m.config.provider.base_url = "http://127.0.0.1:1/v1";
        m.config.provider.model = "m";
        // Deliberately unlike the resolved key set next: the start line is expected to carry the
        // resolved one, so a mix-up of the two fields would show.
        m.config.provider.api_key = SecretBytes("stored-key-field");
        m.api_key = SecretBytes(key);
        resolved.models.push_back(std::move(m));
        return resolved;
    }
    // A prompt of nullopt prepares a session without giving it work. The models always have the
    // default identity here, which a later follow_up must match.
    Result<void> start(const std::optional<std::string>& prompt = "do it", const std::string& run = k_run) {
        return controller.start(
            app->options().resource_dir, [this](const std::string& event, const Json& payload) { shell.emit(event, payload); },
            capture, models(), prompt, run);
    }
    // Waits until `count` agent events arrived (bounded) and answers the payloads of all so far.
    std::vector<Json> wait_events(size_t count) {
        // The count is the total since the session began, not the number of new events: a test
        // that has seen one waits for two next. When the time runs out, the answer may hold fewer
        // than asked for.
        shell.wait_until([&](const auto& events) { return events.size() >= count; }, std::chrono::seconds(20));
        std::vector<Json> out;
        for (auto& [name, payload] : shell.events()) out.push_back(payload);
        return out;
    }
    std::vector<std::string> received() {
        std::string text = read_file(home / "agent-received.jsonl");
        std::vector<std::string> lines;
        size_t start = 0;
        // Only text ended by a line feed becomes a line, so a tail the child is still writing is
        // left out.
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) lines.push_back(text.substr(start, nl - start));
        return lines;
    }
};

TEST(AgentProcess, StartLineEnvironmentAndStampedRelay) {
    Session s(R"({"step":"read"}
{"step":"emit_env","name":"CORVANE_HOME"}
{"step":"emit","event":{"zeta":1,"type":"text_delta","text":"hi","sequence":99,"runId":"forged"}}
{"step":"raw","text":"not json"}
{"step":"emit","event":[1,2]}
{"step":"emit","event":{"type":"changes","changes":[]}}
{"step":"raw","text":"{\"type\":\"activity\",\"phase\":\"x\"}\r"}
)");
    // Six outputs follow the read step, and four reach the page. The text that is not JSON and the
    // "changes" event sent by the child itself are dropped.
    ASSERT_TRUE(s.start().ok());
    auto events = s.wait_events(4);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0]["value"], s.home.path().string());
    // The child's own sequence 99 and its forged runId are overwritten by the controller's values,
    // while unknown fields such as zeta pass through. Keys come out in alphabetical order.
    EXPECT_EQ(dump(events[1]),
              std::string(R"({"runId":")") + k_run + R"(","sequence":2,"text":"hi","type":"text_delta","zeta":1})");
    // An array has no place for a stamp and is relayed bare.
    EXPECT_EQ(dump(events[2]), "[1,2]");
    // The array used up number 3, while the two dropped outputs used none: environment 1, text 2,
    // array 3, activity 4. The carriage return before the line feed did no harm to the parsing.
    EXPECT_EQ(events[3]["sequence"], 4);
    EXPECT_EQ(events[3]["type"], "activity");

    auto lines = s.received();
    ASSERT_FALSE(lines.empty());
    // The whole line is compared, so a renamed, added or reordered field fails here. A change to
    // this text is a change to what the runtime has to understand.
    EXPECT_EQ(lines[0], std::string(R"({"id":")") + k_run + R"(","type":"start","workspaceRoot":")" +
                            s.capture.workspace.string() +
                            R"(","selectedPaths":["selection.txt"],"agentModelId":"agent","models":[{"id":"agent",)"
                            R"("name":"Agent model","description":"","capability":"agent","kind":"custom-openai",)"
                            R"("baseUrl":"http://127.0.0.1:1/v1","model":"m","apiKey":"sk-test"}],"prompt":"do it"})");
}

TEST(AgentProcess, PreparedSessionHasNoPromptAndFollowUpCarriesCredentials) {
    Session s(R"({"step":"read"}
{"step":"until","type":"follow_up"}
{"step":"emit","event":{"type":"ok"}}
{"step":"until","type":"abort"}
{"step":"emit","event":{"type":"aborted"}}
)");
    // The session runs but has no instruction yet; the scenario waits for the follow-up.
    ASSERT_TRUE(s.start(std::nullopt).ok());
    ASSERT_TRUE(s.controller.follow_up("next", s.models("sk-fresh")).ok());
    s.wait_events(1);
    // A new key alone is accepted, as the call above shows, but another identity is refused.
    EXPECT_EQ(s.controller.follow_up("next", s.models("sk", "other-identity")).error_text(),
              "The AI models changed. Capture again to start a new Agent session.");
    ASSERT_TRUE(s.controller.abort().ok());
    auto events = s.wait_events(2);
    EXPECT_EQ(events[1]["type"], "aborted");
    auto lines = s.received();
    // Start, follow-up and abort, in that order. With the abort at index 2, the refused follow-up
    // cannot have been written to the child in between.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0].find("\"prompt\""), std::string::npos);
    EXPECT_NE(lines[1].find(R"("type":"follow_up","prompt":"next","credentials":[{"id":"agent","apiKey":"sk-fresh"}])"),
              std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find(R"("type":"abort"})"), std::string::npos) << lines[2];
}

TEST(AgentProcess, RefusalsBeforeAnyChildIsSpawned) {
    Session s(R"({"step":"read"})");
    EXPECT_EQ(s.controller.follow_up("x", s.models()).error_text(), "Start Ostra Agent first");
    EXPECT_EQ(s.controller.abort().error_text(), "Start Ostra Agent first");
    EXPECT_EQ(s.start("do it", "not-a-uuid").error_text(), "Agent run identifier is invalid");
    // White space alone counts as no instruction.
    EXPECT_EQ(s.start("   \n\t").error_text(), "Agent instructions must be between 1 and 20,000 characters");
    EXPECT_EQ(s.start(std::string(20001, 'a')).error_text(), "Agent instructions must be between 1 and 20,000 characters");
    // With its two blanks this prompt has exactly 20,000 characters, the largest length allowed;
    // the one above is a single character over.
    EXPECT_TRUE(s.start(" " + std::string(19998, 'a') + " ").ok());
    // The script is removed while a session runs, so the next start fails on the missing file.
    // That check must come before the old session is shut down, or the user would lose it for
    // nothing.
    stdfs::remove(s.resources / "agent-runtime" / "index.js");
    EXPECT_EQ(s.start().error_text(), "The bundled Ostra Agent JavaScript runtime is missing");
    EXPECT_TRUE(s.controller.current_run_for_test().has_value());  // the running session is left alone
}

TEST(AgentProcess, CompletedTurnSendsScannedChangesThenCompleted) {
    // Stands in for the real scan, and is taken out again at the end so that later tests do not
    // get it.
    agent::set_change_scanner_for_test([](const model::AgentWorkspaceCapture& capture)
                                  -> Result<std::vector<model::AgentWorkspaceChange>> {
        model::AgentWorkspaceChange change;
        change.path = "selection.txt";
        change.kind = "modified";
        change.content_kind = "text";
        // Read when the scan runs, so finding HELLO rather than hello shows that the scan comes
        // after the agent's write.
        change.proposed_text = read_file(capture.workspace / "selection.txt");
        change.byte_length = change.proposed_text->size();
        return std::vector<model::AgentWorkspaceChange>{change};
    });
    Session s(R"({"step":"read"}
{"step":"write","path":"selection.txt","text":"HELLO"}
{"step":"emit","event":{"type":"completed"}}
)");
    ASSERT_TRUE(s.start().ok());
    // The child emits a single event, but two arrive: its "completed" is held back until the
    // scanned changes have gone out, which is why the changes get number 1 and the completion
    // number 2.
    auto events = s.wait_events(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["type"], "changes");
    EXPECT_EQ(events[0]["sequence"], 1);
    // Fields the scanner left unset appear as null instead of being left out.
    EXPECT_EQ(dump(events[0]["changes"][0]),
              R"({"byteLength":5,"contentKind":"text","kind":"modified","originalHash":null,"originalText":null,)"
              R"("path":"selection.txt","proposedHash":null,"proposedText":"HELLO"})");
    EXPECT_EQ(events[1]["type"], "completed");
    EXPECT_EQ(events[1]["sequence"], 2);
    // The controller also keeps the scanned list, for callers that ask after the event has passed.
    EXPECT_EQ(s.controller.changes()->size(), 1u);
    agent::set_change_scanner_for_test(nullptr);
}

TEST(AgentProcess, UnexpectedExitIsExplainedAndLogged) {
    Session s(R"({"step":"read"}
{"step":"stderr","text":"  panic:\n   out of   memory \n"}
{"step":"exit","code":3}
)");
    ASSERT_TRUE(s.start().ok());
    auto events = s.wait_events(1);
    ASSERT_EQ(events.size(), 1u);
    // The child's stderr becomes the detail after the last colon, with its line breaks and runs of
    // blanks reduced to single blanks and its ends trimmed.
    const std::string text =
        "AGENT_PROCESS_EXITED: The internal Agent process exited before the secure workspace was ready: panic: out of memory";
    EXPECT_EQ(events[0]["error"], text);
    EXPECT_NE(read_file(s.home / "logs" / "agent.log").find(text), std::string::npos);
    // The run is already cleared when the failure event arrives.
    EXPECT_FALSE(s.controller.current_run_for_test().has_value());
    // The pipe closes as the child exits; wait until the exit is visible to waitpid.
    std::string answer;
    // At most 200 tries 25 ms apart, about five seconds. The loop ends as soon as the wanted
    // answer comes.
    for (int i = 0; i < 200 && answer != text; ++i) {
        answer = s.controller.abort().error_text();
        if (answer != text) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // The ended session is remembered: abort explains the exit instead of saying that no agent was
    // started.
    EXPECT_EQ(answer, text);
}

TEST(AgentProcess, ExitDiagnosticsAreDecodedCollapsedAndCutByCharacters) {
    const std::string prefix =
        "AGENT_PROCESS_EXITED: The internal Agent process exited before the secure workspace was ready: ";
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    std::string long_tail;
    // 4,001 characters of two bytes each, one more than is kept. Dropping the first character
    // means dropping two bytes, hence substr(2) in the expected value.
    for (int i = 0; i < 4001; ++i) long_tail += "\xC3\xA9";
    // In the first case E2 82 is one cut-off character and gives one replacement, while FF, C0 and
    // A0 give one each, three after the b. The literal is split before the c because c is a hex
    // digit and would otherwise be read as part of the escape.
    const std::vector<std::pair<std::string, std::string>> cases = {
        // One replacement per ill-formed part; an overlong blank is no blank.
        {"a\xE2\x82 b\xFF\xC0\xA0" "c", "a" + r + " b" + r + r + r + "c"},
        // Unicode white space collapses like blanks; the lone byte 0x85 is not U+0085.
        {"\xE3\x80\x80 x\xC2\x85\n\xE2\x80\xA8y\x85 ", "x y" + r},
        // The last 4,000 characters, not bytes.
        {long_tail, long_tail.substr(2)},
    };
    for (const auto& [raw, detail] : cases) {
        // The text function is called directly with prepared diagnostics, so no child is needed
        // for these cases.
        auto diagnostics = std::make_shared<PoisonLock<std::string>>("Agent diagnostics lock failed", raw);
        EXPECT_EQ(agent::agent_process_exited(diagnostics), prefix + detail);
    }
}

TEST(AgentProcess, LineLimitIncludesTheLineFeed) {
    // The body is the line without its line feed. The first size makes a line of exactly the
    // limit, which passes; the second is one byte over and is refused.
    for (size_t body : {agent::k_max_event_line - 1, agent::k_max_event_line}) {
        // {"type":"big","pad":"<body - 29 x>"} plus the line feed is body + 1 bytes in all.
        const size_t pad = body - std::string(R"({"type":"big","pad":""})").size();
        Session s(R"({"step":"read"}
{"step":"repeat","char":"x","count":)" + std::to_string(pad) + R"(,"prefix":"{\"type\":\"big\",\"pad\":\"","suffix":"\"}"}
{"step":"emit","event":{"type":"after"}}
)");
        ASSERT_TRUE(s.start().ok());
        // A line within the limit is relayed and reading goes on to "after". An oversized one ends
        // the session, so its error is the only event to wait for.
        auto events = s.wait_events(body + 1 <= agent::k_max_event_line ? 2 : 1);
        if (body + 1 <= agent::k_max_event_line) {
            ASSERT_EQ(events.size(), 2u);
            EXPECT_EQ(events[0]["type"], "big");
            EXPECT_EQ(events[1]["type"], "after");
        } else {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0]["error"], "Ostra Agent emitted an oversized event");
            // The child is ended before the event is sent, so the next instruction reports the exit.
            EXPECT_NE(s.controller.abort().error_text().find("AGENT_PROCESS_EXITED"), std::string::npos);
        }
    }
}

TEST(AgentProcess, NewStartShutsTheOldSessionDownAndSilencesIt) {
    Session s(R"({"step":"read"}
{"step":"ignore_shutdown"}
)");
    ASSERT_TRUE(s.start().ok());
    auto first_pid_run = s.controller.current_run_for_test();
    // start returns only when the old child has been dealt with, so the checks below need no
    // waiting.
    ASSERT_TRUE(s.start("again", k_run2).ok());  // the old child ignores shutdown and is killed
    EXPECT_EQ(s.controller.current_run_for_test(), std::optional<std::string>(k_run2));
    EXPECT_EQ(s.shell.events().size(), 0u);  // the killed child's end is not reported
    auto lines = s.received();
    bool shutdown_seen = false;
    // The test does not fix where the shutdown line stands, so the received lines are searched for
    // it. It shows that the child was asked to stop before it was killed.
    for (const auto& l : lines) shutdown_seen |= l.find("\"type\":\"shutdown\"") != std::string::npos;
    EXPECT_TRUE(shutdown_seen);
}

TEST(AgentProcess, ChildThatStopsReadingCannotHangTheStart) {
    Session s(R"({"step":"stop_reading"}
)");
    // A prompt larger than a pipe's buffer: the write stalls, then fails and the child is ended.
    std::string prompt(20000, 'a');
    for (auto& ch : prompt) ch = 'a';
    std::string wide;
    // 20,000 characters of four bytes make 80,000 bytes. That is within the prompt limit, which
    // counts characters, but over the 65,536 bytes a Linux pipe holds by default, so the write
    // cannot finish unless the child reads.
    for (int i = 0; i < 20000; ++i) wide += "\xF0\x9F\x98\x80";
    auto started = s.start(wide);
    ASSERT_FALSE(started.ok());
    // 110 is ETIMEDOUT on Linux, so the stalled write is given up by a time limit and not by a
    // closed pipe.
    EXPECT_EQ(started.error_text(), "Connection timed out (os error 110)");
    // A start that failed halfway leaves no session behind.
    EXPECT_FALSE(s.controller.current_run_for_test().has_value());
}

}  // namespace

namespace {

// save_ai_models input: one OpenAI-compatible Agent model on a loopback endpoint.
Json save_input(const std::string& key, const std::string& base_url = "http://127.0.0.1:1/v1") {
    // The result is nested as the command expects it: the model in a one-element models array,
    // inside input, inside the arguments.
    Json model = Json::object();
    model["id"] = "agent";
    model["name"] = "Agent model";
    model["capability"] = "agent";
    model["kind"] = "custom-openai";
    model["baseUrl"] = base_url;
    model["model"] = "test-model";
    model["apiKey"] = key;
    Json input = Json::object();
    input["models"] = Json::array({model});
    Json args = Json::object();
    args["input"] = input;
    return args;
}

// The whole road through corvane-headless: copied text becomes a task, the agent edits it, and
// the page hears the stamped events and the scanned change.
TEST(AgentRoad, CapturedTextEditedByAScenarioThroughTheDriver) {
    TempDir home;
    TempDir resources;
    write_file(resources / "agent-runtime" / "index.js", R"(#corvane-agent-scenario
{"step":"read"}
{"step":"emit","event":{"type":"ready"}}
{"step":"write","path":"selection.txt","text":"Hello, World"}
{"step":"emit","event":{"type":"completed"}}
)");
    Headless app({"--home", home.path().string(), "--free-bytes", "4294967296", "--resource-dir", resources.path().string()});
    app.harness("set_clipboard", Json::parse(R"({"text":"hello world"})"));
    // The clipboard has text, but nothing has been captured yet, so there is no task to start on.
    EXPECT_EQ(app.call("start_agent", Json::parse(std::string(R"({"prompt":"capitalise","runId":")") + k_run + "\"}"))["error"],
              "Copy multiple files or a directory before starting Ostra Agent");
    ASSERT_TRUE(app.call("capture_clipboard")["ok"].get<bool>());
    ASSERT_TRUE(app.wait_event("corvane://captured").has_value());
    // The default model list holds only the cloud Agent model, and nobody is signed in: the first
    // of the two cloud requests to fail gives the answer.
    std::string refused =
        app.call("start_agent", Json::parse(std::string(R"({"prompt":"capitalise","runId":")") + k_run + "\"}"))["error"];
    EXPECT_TRUE(refused == "Connect your Corvane account before using Cloud Agent" ||
                refused == "Connect your Corvane account before loading Cloud models")
        << refused;
    // The saved list replaces the default one, so the same start command that was just refused now
    // needs no account.
    ASSERT_TRUE(app.call("save_ai_models", save_input("sk-one"))["ok"].get<bool>());
    Json started = app.call("start_agent", Json::parse(std::string(R"({"prompt":"capitalise","runId":")") + k_run + "\"}"));
    ASSERT_TRUE(started["ok"].get<bool>()) << dump(started);
    auto ready = app.wait_event("corvane://agent-event");
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ((*ready)["payload"]["type"], "ready");
    EXPECT_EQ((*ready)["payload"]["runId"], k_run);
    // Waiting again for the same event name gives the next one, so the three waits also check the
    // order: ready, changes, completed.
    auto changes = app.wait_event("corvane://agent-event");
    ASSERT_TRUE(changes.has_value());
    EXPECT_EQ((*changes)["payload"]["type"], "changes");
    EXPECT_EQ((*changes)["payload"]["changes"][0]["path"], "selection.txt");
    EXPECT_EQ((*changes)["payload"]["changes"][0]["proposedText"], "Hello, World");
    auto completed = app.wait_event("corvane://agent-event");
    ASSERT_TRUE(completed.has_value());
    EXPECT_EQ((*completed)["payload"]["type"], "completed");
    // The scenario emitted two events and the scan added one between them: ready 1, changes 2,
    // completed 3.
    EXPECT_EQ((*completed)["payload"]["sequence"], 3);
    Json listed = app.call("get_agent_changes");
    // Here the real scan ran against a real capture. The copied text is its original
    // selection.txt, so the edit counts as modified and not as created.
    EXPECT_EQ(listed["value"][0]["kind"], "modified");
    // The start line carries the saved model with its key from the credential store.
    std::string received = read_file(home / "agent-received.jsonl");
    EXPECT_NE(received.find(R"("agentModelId":"agent","models":[{"id":"agent","name":"Agent model","description":"",)"
                            R"("capability":"agent","kind":"custom-openai","baseUrl":"http://127.0.0.1:1/v1",)"
                            R"("model":"test-model","apiKey":"sk-one"}],"prompt":"capitalise"})"),
              std::string::npos)
        << received;
    // The session outlives a completed turn and still takes instructions.
    EXPECT_EQ(app.call("abort_agent")["ok"], true);
    // A new key changes the model-settings identity, so the session refuses further instructions.
    ASSERT_TRUE(app.call("save_ai_models", save_input("sk-two"))["ok"].get<bool>());
    EXPECT_EQ(app.call("follow_up_agent", Json::parse(R"({"prompt":"again"})"))["error"],
              "The AI models changed. Capture again to start a new Agent session.");
    EXPECT_EQ(app.finish(), 0);
}


// The one runtime child of a driver process, found in /proc while it runs.
std::optional<pid_t> runtime_child_of(pid_t parent) {
    for (const auto& entry : stdfs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only entries made up of digits are processes; /proc holds much else.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_file(entry.path() / "stat");
        // "pid (comm) state ppid ...": the name may hold anything, so read after its last ')'.
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        // For "12 (corvane-agent) S 7 ..." the rest is " S 7 ...", so the first word is the state
        // and the second the parent's pid.
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        // Linux cuts this name to 15 bytes. corvane-agent has 13 and can be compared whole.
        if (ppid == parent && stat.substr(open + 1, close - open - 1) == "corvane-agent") return std::stoi(name);
    }
    return std::nullopt;
}

// A pidfd of a process this test did not start: readable once it has exited.
class Watched {
public:
    // A pidfd keeps referring to the same process, whereas a bare pid may be given to another one
    // after the exit. That makes the late check and the kill below hit the right process.
    explicit Watched(pid_t pid) : m_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    ~Watched() {
        // Reached with a living child only when a test went wrong; the kill keeps that runtime
        // from staying behind.
        if (valid() && !exited()) ::syscall(SYS_pidfd_send_signal, m_fd.get(), SIGKILL, nullptr, 0);
    }
    bool valid() const { return m_fd.valid(); }
    bool exited() const {
        pollfd p{m_fd.get(), POLLIN, 0};
        // The zero timeout makes this a look at the present state, never a wait.
        return ::poll(&p, 1, 0) == 1;
    }

private:
    corvane::fs::UniqueFd m_fd;
};

// corvane-headless running a scenario runtime: copied text is captured, an agent session is
// started and has said it is ready, and its child is watched.
struct ScenarioRoad {
    TempDir home;
    TempDir resources;
    std::unique_ptr<Headless> app;
    // Declared last, so it is destroyed first and a leftover child is killed before the driver and
    // the directories go.
    std::unique_ptr<Watched> child;

    // The steps must emit "ready" as their first event. A failed ASSERT only leaves this function,
    // so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void start(const std::string& steps) {
        write_file(resources / "agent-runtime" / "index.js", "#corvane-agent-scenario\n" + steps);
        app = std::make_unique<Headless>(std::vector<std::string>{"--home", home.path().string(), "--free-bytes", "4294967296",
                                                                  "--resource-dir", resources.path().string()});
        app->harness("set_clipboard", Json::parse(R"({"text":"hello world"})"));
        ASSERT_TRUE(app->call("capture_clipboard")["ok"].get<bool>());
        ASSERT_TRUE(app->wait_event("corvane://captured").has_value());
        ASSERT_TRUE(app->call("save_ai_models", save_input("sk-one"))["ok"].get<bool>());
        Json started = app->call("start_agent", Json::parse(std::string(R"({"prompt":"go","runId":")") + k_run + "\"}"));
        ASSERT_TRUE(started["ok"].get<bool>()) << dump(started);
        auto ready = app->wait_event("corvane://agent-event");
        ASSERT_TRUE(ready.has_value());
        ASSERT_EQ((*ready)["payload"]["type"], "ready");
        // The ready event came from the child, so it is certain to have been started by the time
        // /proc is searched.
        auto pid = runtime_child_of(app->pid());
        ASSERT_TRUE(pid.has_value());
        child = std::make_unique<Watched>(*pid);
        ASSERT_TRUE(child->valid());
    }
};

// A runtime that closes its output but keeps running is ended with its run: the page hears of
// the exit only once the child is gone, and the next instruction is refused as for any exit.
TEST(AgentRoad, RuntimeThatClosesItsOutputIsEndedWithTheRun) {
    ScenarioRoad road;
    ASSERT_NO_FATAL_FAILURE(road.start(R"({"step":"read"}
{"step":"emit","event":{"type":"ready"}}
{"step":"until","type":"abort"}
{"step":"close_stdout"}
{"step":"ignore_shutdown"}
)"));
    // The abort is the cue the scenario waits for before it closes its output, so the closing
    // cannot come before the child is being watched.
    EXPECT_EQ(road.app->call("abort_agent")["ok"], true);
    auto failed = road.app->wait_event("corvane://agent-event");
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ((*failed)["payload"]["type"], "failed");
    const std::string exited = "AGENT_PROCESS_EXITED: The internal Agent process exited before the secure workspace was ready";
    // The child wrote nothing to stderr, so the text ends here without a colon and detail.
    EXPECT_EQ((*failed)["payload"]["error"], exited);
    // Checked at once, without waiting: the child must already be gone when the event arrives.
    EXPECT_TRUE(road.child->exited());
    EXPECT_EQ(road.app->call("follow_up_agent", Json::parse(R"({"prompt":"again"})"))["error"], exited);
    // The refused follow-up never reached the child's input.
    EXPECT_EQ(read_file(road.home / "agent-received.jsonl").find("follow_up"), std::string::npos);
    EXPECT_EQ(road.app->finish(), 0);
}

// A runtime that ignores the shutdown line does not outlive the driver.
TEST(AgentRoad, RuntimeIsStoppedWhenTheDriverExits) {
    ScenarioRoad road;
    ASSERT_NO_FATAL_FAILURE(road.start(R"({"step":"read"}
{"step":"emit","event":{"type":"ready"}}
{"step":"ignore_shutdown"}
)"));
    // The driver must end normally even though its child will not stop when asked.
    EXPECT_EQ(road.app->finish(), 0);
    EXPECT_TRUE(road.child->exited());
    // The child was sent the shutdown line first, so it was not simply killed without notice.
    EXPECT_NE(read_file(road.home / "agent-received.jsonl").find(R"("type":"shutdown")"), std::string::npos);
}

}  // namespace
