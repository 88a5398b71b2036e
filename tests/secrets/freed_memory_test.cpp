// Keys and tokens are wiped before their memory goes back to the allocator. This binary replaces
// the global operator delete: while a test watches, every block that the watching thread frees is
// searched for the head of the secret, so an unwiped copy (also a partial one left behind by a
// growing buffer) is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <malloc.h>

#include "agent/agent_controller.h"
#include "app/app.h"
#include "app/dispatcher.h"
#include "cloud/cloud_fixture.h"
#include "cloud/transport.h"

namespace {

// The head every secret of these tests starts with; long enough never to occur by chance.
constexpr char k_head[] = "sk-WIPECHECK-";
constexpr std::size_t k_head_size = sizeof k_head - 1;

// Off, every thread, or only the threads marked in t_watched.
enum class Scope { Off, AllThreads, MarkedThreads };
std::atomic<Scope> g_scope{Scope::Off};
thread_local bool t_watched = false;
std::atomic<int> g_unwiped{0};

void inspect(void* block) noexcept {
    const Scope scope = g_scope.load();
    if (!block || scope == Scope::Off || (scope == Scope::MarkedThreads && !t_watched)) return;
    const std::size_t size = malloc_usable_size(block);
    if (::memmem(block, size, k_head, k_head_size)) g_unwiped.fetch_add(1);
}

}  // namespace

// The default operator new takes its blocks from malloc, so they go back with free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept {
    inspect(block);
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    inspect(block);
    std::free(block);
}
void operator delete[](void* block) noexcept {
    inspect(block);
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    inspect(block);
    std::free(block);
}
#pragma GCC diagnostic pop

using namespace corvane;
using namespace corvane::test;

namespace {

// Counts the unwiped blocks freed while it lives, by any thread or by this thread only (when
// other threads of the test, such as the loopback server's, hold the secret too).
class Watch {
public:
    explicit Watch(Scope scope = Scope::AllThreads) {
        g_unwiped.store(0);
        t_watched = true;
        g_scope.store(scope);
    }
    ~Watch() {
        g_scope.store(Scope::Off);
        t_watched = false;
    }
    int unwiped() const { return g_unwiped.load(); }
};

// A secret made without a temporary copy: the head, then a tail that makes it long.
SecretBytes secret(const char* tail) {
    std::string text;
    text.reserve(k_head_size + std::strlen(tail));
    text.append(k_head).append(tail);
    SecretBytes out(text);
    wipe_string(text);
    return out;
}

TEST(FreedMemory, TheDispatchersArgumentsAreWipedOnEveryLane) {
    NullShell shell;
    App app(shell);
    for (Lane lane : {Lane::Main, Lane::Runtime}) {
        CommandSpec spec{"probe", lane, [](CommandContext& c) -> Result<Json> {
                             std::optional<Json> key = TRY(c.args.optional_value("nothing"));
                             return Json(key.has_value());
                         }};
        Request request;
        request.command = "probe";
        {
            SecretBytes key = secret("dispatcher-argument-0123456789");
            Json payload = Json::object();
            payload["apiKey"] = std::string(key.view());
            request.payload = std::move(payload);
        }
        std::promise<Answer> answered;
        {
            Watch watch;
            run_command(app, spec, std::move(request), [&](Answer answer) { answered.set_value(std::move(answer)); });
            EXPECT_EQ(answered.get_future().get().json, "false");
            EXPECT_EQ(watch.unwiped(), 0) << static_cast<int>(lane);
        }
    }
}

TEST(FreedMemory, TheRuntimesLinesLeaveNoKeyBehind) {
    TempDir home;
    TempDir resources;
    ::setenv("CORVANE_HOME", home.path().c_str(), 1);
    write_file(resources / "agent-runtime" / "index.js", "#corvane-agent-scenario\n{\"step\":\"read\"}\n");
    NullShell shell;
    AppOptions options;
    options.resource_dir = resources.path();
    App app(shell, options);
    model::AgentWorkspaceCapture capture;
    capture.root = capture.workspace = home / "workspace";
    capture.selected_paths = {"selection.txt"};
    std::filesystem::create_directories(capture.workspace);
    auto resolved = [](const char* tail) {
        ai::ResolvedModelSettings settings;
        settings.agent_model_id = "agent";
        settings.identity = "identity";
        ai::ResolvedAgentModel model;
        model.config.id = "agent";
        model.config.capability = "agent";
        model.config.provider.kind = "custom-openai";
        model.config.provider.base_url = "http://127.0.0.1:1/v1";
        model.api_key = secret(tail);
        settings.models.push_back(std::move(model));
        return settings;
    };
    agent::AgentController controller;
    auto start_settings = resolved("start-line-key-0123456789abcdef");
    auto follow_settings = resolved("follow-up-key-0123456789abcdef");
    {
        Watch watch;
        // The prompt follows the keys in the start line: the line grows past them.
        ASSERT_TRUE(controller.start(app.options().resource_dir, [&app](const std::string& event, const Json& payload) { app.emit(event, payload); },
                                     capture, std::move(start_settings), std::string(600, 'p'),
                                     "0f8fad5b-d9cb-469f-a165-70867728950e")
                        .ok());
        ASSERT_TRUE(controller.follow_up("again", std::move(follow_settings)).ok());
        EXPECT_EQ(watch.unwiped(), 0);
    }
    ASSERT_TRUE(controller.stop().ok());  // the child has read and recorded every line when it exits
    EXPECT_NE(read_file(home / "agent-received.jsonl").find(std::string(k_head) + "follow-up-key"), std::string::npos);
}

TEST(FreedMemory, TheCloudAgentSessionAnswerIsWiped) {
    CloudHome home;
    LoopbackServer server;
    cloud::set_api_base_url_for_test(server.origin());
    home.sign_in("access", "refresh");
    ScriptedReply reply;
    reply.status = 200;
    reply.headers.push_back({"Content-Type", "application/json"});
    reply.body = envelope(std::string(R"({"token":")") + k_head +
                          R"(cloud-session-token-0123456789abcdef","expiresAt":"2999-01-01T00:00:00Z"})");
    server.push(std::move(reply));
    Watch watch(Scope::MarkedThreads);
    {
        auto credentials = cloud::create_agent_credentials();
        ASSERT_TRUE(credentials.ok()) << credentials.error_text();
        EXPECT_EQ(credentials->session_token.view().substr(0, k_head_size), k_head);
    }
    cloud::invalidate_agent_runtime_cache();
    EXPECT_EQ(watch.unwiped(), 0);
}

}  // namespace
