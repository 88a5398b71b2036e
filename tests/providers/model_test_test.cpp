/*
 * Runs the connection test for a saved model and checks the sentence it answers. The loader
 * supplies the saved models, the id picks one, and its capability decides the path: agent and text
 * models send a small chat request, while image models ask for the model list and are judged by
 * the status alone. Scripted replies are pushed before the call, and the server's record then
 * shows what was sent, or that nothing was.
 */
#include <gtest/gtest.h>

#include "ai/model_test.h"
#include "ai/provider_protocol.h"
#include "lib/fault.h"
#include "support/loopback_server.h"

namespace corvane::ai {
namespace {

using test::LoopbackServer;
using test::ScriptedReply;

// Fills a saved model. The key has a usable default, so a test of a missing key has to pass an
// empty string for it.
ModelConfig model(std::string id, std::string name, std::string capability, std::string kind, std::string base_url,
                  std::string model_name = "m", std::string key = "sk-saved") {
    ModelConfig config;
    config.id = std::move(id);
    config.name = std::move(name);
    config.capability = std::move(capability);
    config.provider.kind = std::move(kind);
    config.provider.base_url = std::move(base_url);
    config.provider.model = std::move(model_name);
    config.provider.api_key = SecretBytes(key);
    return config;
}

// A loader that answers copies of a fixed list and counts its calls.
struct Saved {
    std::vector<ModelConfig> models;
    int loads = 0;
    // The function points back at this object, so the Saved must outlive the call it is passed to.
    SavedModelsLoader loader() {
        return [this]() -> Result<std::vector<ModelConfig>> {
            ++loads;
            return models;
        };
    }
};

TEST(ModelTestTest, ATextModelIsReadyWhateverTextComesBack) {
    LoopbackServer server;
    server.push(ScriptedReply::json(
        200, R"({"choices":[{"message":{"content":"something else entirely"},"finish_reason":"stop"}]})"));
    Saved saved;
    // An unrelated first entry shows that the model is found by id and not by position.
    saved.models.push_back(model("agent", "Agent model", "agent", "corvane-cloud", ""));
    saved.models.push_back(model("writer", "Writer", "text", "mistral", server.origin() + "/v1", "mistral-large"));
    auto result = test_ai_model(saved.loader(), "writer");
    ASSERT_TRUE(result.ok()) << result.error_text();
    EXPECT_EQ(*result, "Writer is ready.");
    auto seen = server.last_request();
    EXPECT_EQ(seen.target, "/v1/chat/completions");
    EXPECT_EQ(seen.header("Authorization"), "Bearer sk-saved");
    auto body = FreeJson::parse(seen.body);
    EXPECT_EQ(body["model"], "mistral-large");
    // The content is itself a JSON text, compared character for character, so a change in its
    // field order or spacing fails here.
    EXPECT_EQ(body["messages"][1]["content"],
              R"({"instruction":"Reply with exactly the source text.","sourceText":"Corvane connection test"})");
}

TEST(ModelTestTest, TheAgentModelIsTestedLikeATextModel) {
    LoopbackServer server;
    server.push(ScriptedReply::json(
        200, R"({"candidates":[{"content":{"parts":[{"text":"Corvane connection test"}]},"finishReason":"STOP"}]})"));
    Saved saved;
    saved.models.push_back(model("agent", "Planner", "agent", "gemini", server.origin() + "/v1beta", "gemini-pro"));
    auto result = test_ai_model(saved.loader(), "agent");
    ASSERT_TRUE(result.ok()) << result.error_text();
    EXPECT_EQ(*result, "Planner is ready.");
    // Gemini takes the model name in the path, where the OpenAI form has it in the body.
    EXPECT_EQ(server.last_request().path(), "/v1beta/models/gemini-pro:generateContent");
}

TEST(ModelTestTest, ARejectedTextModelShowsTheProtocolLabelAndStandardPhrase) {
    LoopbackServer server;
    server.push(ScriptedReply::json(401, R"({"error":"bad key"})", "Key Is Not Good"));
    Saved saved;
    // Kind openai gives the label OpenAI-compatible provider here, since these errors are named by
    // protocol; discovery says OpenAI for the same kind.
    saved.models.push_back(model("agent", "Agent", "agent", "openai", server.origin() + "/v1"));
    auto result = test_ai_model(saved.loader(), "agent");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error_text(), "OpenAI-compatible provider rejected the request (401 Unauthorized)");
}

TEST(ModelTestTest, AnUnknownIdSendsNothing) {
    LoopbackServer server;
    Saved saved;
    saved.models.push_back(model("agent", "Agent", "agent", "openai", server.origin() + "/v1"));
    // The id must match exactly: the display name, a trailing space and an empty string all miss
    // the saved agent.
    for (const char* id : {"gone", "Agent", "agent ", ""}) {
        auto result = test_ai_model(saved.loader(), id);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error_text(), "The selected model is no longer configured");
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(ModelTestTest, ABrokenSettingsLockIsReported) {
    SavedModelsLoader broken = []() -> Result<std::vector<ModelConfig>> { return Error("Settings lock failed"); };
    auto result = test_ai_model(broken, "agent");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error_text(), "Settings lock failed");
}

TEST(ModelTestTest, ACloudModelWhileSignedOutContactsNoServer) {
    Saved saved;
    saved.models.push_back(model("agent", "Agent model", "agent", "corvane-cloud", "", "", ""));
    auto result = test_ai_model(saved.loader(), "agent");
    ASSERT_FALSE(result.ok());
    // The missing account is what gets reported, not the empty URL, model name or key.
    EXPECT_EQ(result.error_text(), "Connect a Corvane Cloud account first");
}

TEST(ModelTestTest, AnImageModelIsReadyFromTheStatusWithoutReadingTheBody) {
    LoopbackServer server;
    // The body stalls forever: only answering from the status lets the test finish.
    ScriptedReply reply = ScriptedReply::json(200, std::string(2000, '['));
    // Three of the 2000 bytes are sent, so the status and headers arrive but the body does not
    // end.
    reply.stall_after_bytes = 3;
    server.push(reply);
    Saved saved;
    saved.models.push_back(model("pics", "Pictures", "image", "openrouter", server.origin() + "/api/v1"));
    auto result = test_ai_model(saved.loader(), "pics");
    ASSERT_TRUE(result.ok()) << result.error_text();
    EXPECT_EQ(*result, "Pictures is ready for image requests.");
    auto seen = server.last_request();
    EXPECT_EQ(seen.method, "GET");
    // Asking for the model list exercises the address and the key without making the provider
    // generate an image.
    EXPECT_EQ(seen.target, "/api/v1/models");
    EXPECT_EQ(seen.header("Authorization"), "Bearer sk-saved");
}

struct ImageCase {
    const char* name;
    ScriptedReply reply;
    const char* text;
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

// A reply whose body has no end, so a rejection must be reported from the status without draining
// the body.
ScriptedReply endless(int status) {
    ScriptedReply reply;
    reply.status = status;
    reply.reason = "Sure Whatever";
    reply.endless = true;
    return reply;
}

class ImageRejectionTest : public ::testing::TestWithParam<ImageCase> {};

TEST_P(ImageRejectionTest, NamesTheStandardPhrase) {
    LoopbackServer server;
    server.push(GetParam().reply);
    Saved saved;
    saved.models.push_back(model("pics", "Pictures", "image", "custom-openai", server.origin() + "/v1"));
    auto result = test_ai_model(saved.loader(), "pics");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error_text(), GetParam().text);
}

// The phrase comes from the status number and not from the server's reason: a 404 sent as "Nothing
// Here Friend" is still Not Found. 499 has no standard phrase and gets a fixed text in angle
// brackets. The 308 is reported, since redirects are not followed.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ImageRejectionTest,
    ::testing::Values(
        ImageCase{"NotFound", ScriptedReply::json(404, "{}", "Nothing Here Friend"),
                  "The image provider rejected the connection test (404 Not Found)"},
        ImageCase{"EndlessAfter403", endless(403), "The image provider rejected the connection test (403 Forbidden)"},
        ImageCase{"RedirectNotFollowed", ScriptedReply::redirect(308, "http://127.0.0.1:9/"),
                  "The image provider rejected the connection test (308 Permanent Redirect)"},
        ImageCase{"UnknownStatus", ScriptedReply::json(499, "{}"),
                  "The image provider rejected the connection test (499 <unknown status code>)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModelTestTest, ImageModelFailuresBeforeAndWhileSending) {
    LoopbackServer server;
    struct Case {
        ModelConfig config;
        const char* text;
    };
    std::vector<Case> cases;
    cases.push_back({model("p", "P", "image", "openrouter", "http://127.0.0.1:9/v1"),
                     "The image provider connection test failed"});
    // A line break cannot stand in a header value, so this counts as a failure to send.
    cases.push_back({model("p", "P", "image", "openrouter", server.origin() + "/v1", "m", "sk\r\nX: y"),
                     "The image provider connection test failed"});
    cases.push_back({model("p", "P", "image", "openrouter", server.origin() + "/v1", "m", ""),
                     "The API key is missing from settings.json"});
    cases.push_back({model("p", "P", "image", "openrouter", "ftp://127.0.0.1/v1"),
                     "Use HTTPS, or HTTP only for a loopback provider"});
    for (auto& c : cases) {
        // A fresh list per case, because the cases share the id p.
        Saved saved;
        saved.models.push_back(std::move(c.config));
        auto result = test_ai_model(saved.loader(), "p");
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error_text(), c.text);
    }
    EXPECT_EQ(server.request_count(), 0u);

    fault::set_fault("http_client_create", 1);
    Saved saved;
    saved.models.push_back(model("p", "P", "image", "openrouter", server.origin() + "/v1"));
    auto result = test_ai_model(saved.loader(), "p");
    // Cleared before the assertion, since a failing ASSERT leaves the test at once and would keep
    // the fault set for the tests that follow.
    fault::clear_faults();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error_text(), "The AI client could not be initialized");
}

}  // namespace
}  // namespace corvane::ai
