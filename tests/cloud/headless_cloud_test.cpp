// Sign-in, the cloud model commands and the credits page through corvane-headless, against the
// loopback cloud service.
#include <gtest/gtest.h>

#include "support/loopback_server.h"
#include "support/test_support.h"
#include "lib/strict_json.h"

using namespace corvane;
using namespace corvane::test;

namespace {

// Any status but 200 goes out with the reason "Nope", so the 404 fallbacks in the handlers below
// read "404 Nope" on the wire.
ScriptedReply reply(int status, std::string body) {
    return ScriptedReply::json(status, std::move(body), status == 200 ? "OK" : "Nope");
}

// The data argument is spliced in as raw JSON, so it must be one complete JSON value; plain text
// without quotes would make the whole envelope unparseable.
std::string envelope(const std::string& data) { return R"({"code":0,"message":"ok","data":)" + data + "}"; }

// SignInListAndChooseModels checks this text by its numbers: two models, "i1" as the image
// preference and 5 credits. A change here has to be matched there.
const std::string k_catalog =
    R"({"models":[{"id":"c1","name":"Chat One","provider":"p","capability":"chat","recommended":true},)"
    R"({"id":"i1","name":"Image One","provider":"p","capability":"image"}],)"
    R"("preferences":{"chatModelId":"c1","imageModelId":"i1"},"credits":5,"updatedAt":"2030-01-01T00:00:00Z"})";

// Signs the driver in through the loopback service's sign-in answers.
void sign_in(Headless& app, LoopbackServer& server) {
    // The registration must come first: its request body carries the state that the callback has
    // to repeat. That body is read straight away, while it is still the server's last request.
    auto begun = app.call("begin_login");
    // A failed ASSERT returns from this helper alone; the calling test goes on to its next line.
    ASSERT_TRUE(begun["ok"].get<bool>()) << begun.dump();
    auto body = strict_json::parse(server.last_request().body);
    ASSERT_TRUE(body.ok());
    std::string state = (*body)["state"].get<std::string>();
    // The request_id must be the "req-7" that service_answer hands out, and the state the one just
    // registered. The code can be any text, since service_answer does not look at it.
    auto done = app.call("complete_login",
                         {{"callbackUrl", "corvane://auth/callback?state=" + state + "&code=xyz&request_id=req-7"}});
    ASSERT_TRUE(done["ok"].get<bool>()) << done.dump();
}

// Holds the answers for sign-in and cancel that two tests share. A path it does not know gets a
// 404, so a handler with paths of its own tries those first and calls this last.
ScriptedReply service_answer(const LoopbackServer& server, const RecordedRequest& r) {
    if (r.path() == "/api/desktop/auth/requests")
        return reply(200, envelope(R"({"requestId":"req-7","authorizeUrl":")" + server.origin() +
                                   R"(/desktop/authorize?r=req-7"})"));
    // Both expiry times lie far in the future, so the tokens stay current for the whole test. No
    // refresh path is scripted here; a refresh would meet the 404.
    if (r.path() == "/api/desktop/auth/exchange")
        return reply(200, envelope(R"({"deviceId":"d","accessToken":"acc","accessTokenExpiresAt":"2999-01-01T00:00:00Z",)"
                                   R"("refreshToken":"ref","refreshTokenExpiresAt":"2999-01-01T00:00:00Z"})"));
    if (r.path() == "/api/desktop/agent/cancel") return reply(200, envelope(R"({"canceled":1})"));
    return reply(404, "{}");
}

// Counts by path, because registration and exchange requests land in the same list. Each
// comparison adds 1 for a match and 0 otherwise.
std::size_t cancels(const LoopbackServer& server) {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path() == "/api/desktop/agent/cancel";
    return n;
}

}  // namespace

// Runs the same prepare and abort twice in one driver, before and after sign-in. The abort answers
// null both times, so the cancel count, going from 0 to 1, is what tells the two apart.
TEST(HeadlessCloud, AbortSendsTheCancelWhenSignedIn) {
    TempDir home;
    TempDir resources;
    // The script takes turns: it reads once and emits "ready", reads again and emits "aborted",
    // then waits on a last read. This matches one prepare_agent followed by one abort_agent.
    write_file(resources / "agent-runtime" / "index.js", R"(#corvane-agent-scenario
{"step":"read"}
{"step":"emit","event":{"type":"ready"}}
{"step":"read"}
{"step":"emit","event":{"type":"aborted"}}
{"step":"read"}
)");
    LoopbackServer server;
    // The handler holds a reference to the server. The driver is declared after the server, so it
    // is destroyed first and cannot call a server that is already gone.
    server.set_handler([&](const RecordedRequest& r) { return service_answer(server, r); });
    Headless app({"--home", home.path().string(), "--free-bytes", "4294967296", "--resource-dir",
                  resources.path().string(), "--cloud-url", server.origin()});
    app.harness("set_clipboard", Json::parse(R"({"text":"hello world"})"));
    // A model for the "agent" capability is saved before prepare_agent is called. This test never
    // calls start_agent, so no prompt is given to the model.
    ASSERT_TRUE(app.call("save_ai_models",
                         Json::parse(R"({"input":{"models":[{"id":"agent","name":"Agent model","capability":"agent",)"
                                     R"("kind":"custom-openai","baseUrl":"http://127.0.0.1:1/v1","model":"m","apiKey":"sk"}]}})"))
                    ["ok"]
                        .get<bool>());
    ASSERT_TRUE(app.call("capture_clipboard")["ok"].get<bool>());
    // The call's own answer is not enough here: the test also waits for the captured event before
    // it prepares an agent.
    ASSERT_TRUE(app.wait_event("corvane://captured").has_value());
    const std::string run = "6f1c1a4e-8b1f-4e43-9a55-0c8f7b3e2d10";

    // Signed out: the abort reaches the runtime and no cancel is sent.
    ASSERT_TRUE(app.call("prepare_agent", {{"runId", run}})["ok"].get<bool>());
    // The awaited event is the script's "ready", so the abort that follows meets a runtime that is
    // already running.
    ASSERT_TRUE(app.wait_event("corvane://agent-event").has_value());
    EXPECT_EQ(app.call("abort_agent")["value"], nullptr);
    EXPECT_EQ(cancels(server), 0u);

    sign_in(app, server);
    // The same run id is prepared a second time, which works because the first run with it was
    // aborted.
    ASSERT_TRUE(app.call("prepare_agent", {{"runId", run}})["ok"].get<bool>());
    auto aborted = app.call("abort_agent");
    EXPECT_TRUE(aborted["ok"].get<bool>()) << aborted.dump();
    EXPECT_EQ(aborted["value"], nullptr);
    // This has to hold before the checks below, which take the server's last request to be the
    // cancel. "Bearer acc" is the access token from the scripted exchange.
    ASSERT_EQ(cancels(server), 1u);
    EXPECT_EQ(server.last_request().header("Authorization"), "Bearer acc");
    EXPECT_EQ(server.last_request().method, "POST");
    EXPECT_EQ(app.finish(), 0);
}

// Takes one driver from signed out through a pending sign-in to signed in. The blocks depend on
// the state left by the ones before, so their order matters.
TEST(HeadlessCloud, SignInListAndChooseModels) {
    TempDir home;
    LoopbackServer server;
    std::string state;
    server.set_handler([&](const RecordedRequest& r) {
        if (r.path() == "/api/desktop/auth/requests") {
            return reply(200, envelope(R"({"requestId":"req-7","authorizeUrl":")" + server.origin() +
                                       R"(/desktop/authorize?r=req-7"})"));
        }
        if (r.path() == "/api/desktop/auth/exchange")
            return reply(200, envelope(R"({"deviceId":"d","accessToken":"acc","accessTokenExpiresAt":"2999-01-01T00:00:00Z",)"
                                       R"("refreshToken":"ref","refreshTokenExpiresAt":"2999-01-01T00:00:00Z"})"));
        // Listing and choosing share one path and differ only in the method; any other method
        // falls through to the 404.
        if (r.path() == "/api/desktop/models" && r.method == "GET") return reply(200, envelope(k_catalog));
        // This answer is fixed and does not echo the request, so the check on the recorded body at
        // the end is what shows which choice was really sent.
        if (r.path() == "/api/desktop/models" && r.method == "PUT")
            return reply(200, envelope(R"({"chatModelId":"c2","imageModelId":"i1"})"));
        return reply(404, "{}");
    });
    Headless app({"--home", home.path().string(), "--cloud-url", server.origin()});

    EXPECT_EQ(app.call("auth_status")["value"], false);
    EXPECT_EQ(app.call("get_cloud_models")["error"], "Connect your Corvane account before loading Cloud models");
    // The credits address is answered while signed out, unlike the model list, and is built on the
    // configured cloud origin.
    EXPECT_EQ(app.call("get_cloud_credits_url")["value"], server.origin() + "/settings/credits");

    auto begun = app.call("begin_login");
    ASSERT_EQ(begun["value"], server.origin() + "/desktop/authorize?r=req-7") << begun.dump();
    auto body = strict_json::parse(server.last_request().body);
    ASSERT_TRUE(body.ok());
    state = (*body)["state"].get<std::string>();
    // The expected platform is fixed, so this test passes only where the driver reports "linux".
    EXPECT_EQ((*body)["platform"], "linux");

    // The wrong scheme is refused without using up the pending sign-in: the correct callback below
    // succeeds with the same state.
    EXPECT_EQ(app.call("complete_login", {{"callbackUrl", "corvane-dev://auth/callback?state=" + state}})["error"],
              "Invalid authorization callback scheme");
    std::string callback = "corvane://auth/callback?state=" + state + "&code=xyz&request_id=req-7";
    auto completed = app.call("complete_login", {{"callbackUrl", callback}});
    ASSERT_TRUE(completed["ok"].get<bool>()) << completed.dump();
    EXPECT_EQ(completed["value"], nullptr);
    EXPECT_EQ(app.call("auth_status")["value"], true);
    // Success clears the pending sign-in, so replaying the very same callback finds nothing to
    // complete.
    EXPECT_EQ(app.call("complete_login", {{"callbackUrl", callback}})["error"], "No Corvane authorization is pending");

    auto catalog = app.call("get_cloud_models");
    ASSERT_TRUE(catalog["ok"].get<bool>()) << catalog.dump();
    EXPECT_EQ(catalog["value"]["models"].size(), 2u);
    EXPECT_EQ(catalog["value"]["preferences"]["imageModelId"], "i1");
    EXPECT_EQ(catalog["value"]["credits"], 5);
    EXPECT_EQ(server.last_request().header("Authorization"), "Bearer acc");

    // The model id "c2" is accepted for "chat" just below, so it is the capability "agent" that
    // causes this refusal.
    EXPECT_EQ(app.call("set_cloud_model", {{"capability", "agent"}, {"modelId", "c2"}})["error"],
              "Choose a valid Corvane Cloud model");
    auto chosen = app.call("set_cloud_model", {{"capability", "chat"}, {"modelId", "c2"}});
    ASSERT_TRUE(chosen["ok"].get<bool>()) << chosen.dump();
    EXPECT_EQ(chosen["value"]["chatModelId"], "c2");
    // The body is compared as exact text, so key order and spacing count as well as the values.
    EXPECT_EQ(server.last_request().body, R"({"capability":"chat","modelId":"c2"})");
    EXPECT_EQ(app.finish(), 0);
}

// A saved cloud agent model: the driver signs in, the model resolves to a cloud session, and the
// live stand-in runtime found beside the driver talks to the cloud service's agent endpoint with
// the session token.
TEST(HeadlessCloud, ACloudAgentModelRunsTheAgentOnACloudSession) {
    TempDir home;
    LoopbackServer server;
    // A plain chat completion, sent without the code, message and data wrapper that the other
    // endpoints use.
    const std::string answer =
        R"({"choices":[{"index":0,"message":{"role":"assistant","content":"The text reads well as it is."}}]})";
    server.set_handler([&](const RecordedRequest& r) {
        // The session token differs from the access token "acc", which lets the last checks tell
        // which of the two the runtime used.
        if (r.path() == "/api/desktop/agent/session")
            return reply(200, envelope(R"({"token":"session-1","expiresAt":"2999-01-01T00:00:00Z"})"));
        if (r.path() == "/api/desktop/models" && r.method == "GET") return reply(200, envelope(k_catalog));
        if (r.path() == "/api/desktop/agent/v1/chat/completions") return reply(200, answer);
        return service_answer(server, r);
    });
    Headless app({"--home", home.path().string(), "--free-bytes", "4294967296", "--cloud-url", server.origin()});
    app.harness("set_clipboard", Json::parse(R"({"text":"hello world"})"));
    ASSERT_TRUE(app.call("capture_clipboard")["ok"].get<bool>());
    ASSERT_TRUE(app.wait_event("corvane://captured").has_value());
    Json saved = app.call("save_ai_models", Json::parse(R"({"input":{"models":[{"id":"agent","name":"Cloud Agent",)"
                                                        R"("capability":"agent","kind":"corvane-cloud","baseUrl":"","model":""}]}})"));
    ASSERT_TRUE(saved["ok"].get<bool>()) << saved.dump();

    // Signed out, the run is refused with the cloud's own text.
    const std::string first = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // Saving the cloud model worked without an account; the sign-in check comes only here. The
    // refusal does not spend the run id, as the same id is prepared again after sign-in.
    EXPECT_EQ(app.call("prepare_agent", {{"runId", first}})["error"],
              "Connect your Corvane account before using Cloud Agent");

    sign_in(app, server);
    ASSERT_TRUE(app.call("prepare_agent", {{"runId", first}})["ok"].get<bool>());
    // Takes the event of the prepared runtime off the queue, so the loop below begins with what
    // follows.
    ASSERT_TRUE(app.wait_event("corvane://agent-event").has_value());
    const std::string run = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    Json started = app.call("start_agent", {{"prompt", "Check the wording"}, {"runId", run}});
    ASSERT_TRUE(started["ok"].get<bool>()) << started.dump();
    std::vector<Json> events;
    // Ends at "completed" or "failed", or when no further event arrives. In that last case the
    // final event has another type and the check after the loop fails, printing every event
    // collected.
    while (auto e = app.wait_event("corvane://agent-event")) {
        events.push_back((*e)["payload"]);
        if ((*e)["payload"]["type"] == "completed" || (*e)["payload"]["type"] == "failed") break;
    }
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back()["type"], "completed") << Json(events).dump();
    std::string text;
    // The answer may arrive in several pieces, so they are joined before comparing and their
    // number does not matter.
    for (const auto& e : events)
        if (e["type"] == "text_delta") text += e.value("text", "");
    EXPECT_EQ(text, "The text reads well as it is.");

    std::optional<RecordedRequest> completion;
    // Keeps the latest matching request and stays empty if the agent endpoint was never reached.
    for (const auto& r : server.requests())
        if (r.path() == "/api/desktop/agent/v1/chat/completions") completion = r;
    ASSERT_TRUE(completion.has_value());
    EXPECT_EQ(completion->header("Authorization"), "Bearer session-1");
    auto body = strict_json::parse(completion->body);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ((*body)["model"], "corvane-cloud");
    EXPECT_EQ(app.finish(), 0);
}
