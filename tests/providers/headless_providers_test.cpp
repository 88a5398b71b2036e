// The provider commands through corvane-headless, against a loopback provider.
#include <gtest/gtest.h>

#include "support/loopback_server.h"
#include "support/test_support.h"

namespace corvane {
namespace {

using test::Headless;
using test::LoopbackServer;
using test::RecordedRequest;
using test::ScriptedReply;
using test::TempDir;

// Gives the flat form a model has in settings.json, with camel-case names and the key in plain
// text, in contrast to the nested provider of ModelConfig.
FreeJson stored_model(const std::string& id, const std::string& name, const std::string& capability,
                      const std::string& kind, const std::string& base_url, const std::string& model,
                      const std::string& key) {
    return FreeJson{{"id", id},      {"name", name},         {"description", ""}, {"capability", capability},
                    {"kind", kind},  {"baseUrl", base_url},  {"model", model},    {"apiKey", key}};
}

class HeadlessProvidersTest : public ::testing::Test {
protected:
    // The order matters: the stored models need the server's address, and settings.json is in
    // place before the program that reads it is started.
    void SetUp() override {
        server.set_handler([](const RecordedRequest& request) {
            if (request.path() == "/v1/chat/completions")
                return ScriptedReply::json(
                    200, R"({"choices":[{"message":{"content":"Corvane connection test"},"finish_reason":"stop"}]})");
            // A list with chat, embedding and image ids mixed, so the text and the image
            // capability each have something to drop.
            if (request.path() == "/v1/models")
                return ScriptedReply::json(
                    200, R"({"data":[{"id":"zephyr"},{"id":"text-embedding-3"},{"id":"Alpha-2","display_name":"alpha"},{"id":"flux-pro"}]})");
            // The body stops after two bytes. A model test that waited for the rest could not
            // finish, so this path needs the status to be enough.
            if (request.path() == "/img/models") {
                ScriptedReply reply = ScriptedReply::json(200, "[{\"id\":");
                reply.stall_after_bytes = 2;
                return reply;
            }
            // Refuses with a reason of its own, which must not show up in the error text.
            if (request.path().rfind("/v1beta/models/", 0) == 0)
                return ScriptedReply::json(429, "{}", "Slow Down Please");
            // A wrong path becomes a visible 404 and not a test that hangs.
            return ScriptedReply::json(404, "{}", "Lost");
        });
        // Keys left in the document by an earlier version are still read.
        FreeJson models = FreeJson::array({
            stored_model("agent", "Agent", "agent", "custom-openai", server.origin() + "/v1", "local-model", "sk-agent"),
            stored_model("pics", "Pictures", "image", "openrouter", server.origin() + "/img", "flux", "sk-pics"),
            stored_model("gem", "Gem", "text", "gemini", server.origin() + "/v1beta", "g-1", "sk-gem"),
        });
        FreeJson document = {{"version", 1}, {"aiModels", models}};
        test::write_file(home / "settings.json", document.dump(2) + "\n");
        headless = std::make_unique<Headless>(std::vector<std::string>{"--home", home.path().string()});
    }

    // Members are destroyed in reverse order, so the program goes first, while its home directory
    // and the server it talks to still exist.
    LoopbackServer server;
    TempDir home;
    std::unique_ptr<Headless> headless;
};

TEST_F(HeadlessProvidersTest, TestAiModelAnswersPerFamily) {
    struct Case {
        const char* id;
        bool ok;
        const char* text;
    };
    for (const Case& c : {Case{"agent", true, "Agent is ready."},
                          Case{"pics", true, "Pictures is ready for image requests."},
                          Case{"gem", false, "Gemini rejected the request (429 Too Many Requests)"},
                          Case{"missing", false, "The selected model is no longer configured"}}) {
        Json answer = headless->call("test_ai_model", {{"modelId", c.id}});
        EXPECT_EQ(answer["ok"], c.ok) << c.id << ": " << answer.dump();
        EXPECT_EQ(answer[c.ok ? "value" : "error"], c.text) << c.id;
    }
    auto requests = server.requests();
    // Four calls but three requests, since the unknown id is refused before anything is sent.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-agent");
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer sk-pics");
    // The Gemini model test passes the key in the query, where the other two use a header.
    EXPECT_EQ(requests[2].query(), "key=sk-gem");
}

TEST_F(HeadlessProvidersTest, ListAiProviderModelsUsesTheSavedKeyAndSorts) {
    // No key is given, so it comes from the saved agent model. That one has the same kind, and its
    // URL differs by the final slash; its capability is agent, not text, and does not matter for
    // the lookup.
    Json input = {{"capability", "text"}, {"kind", "custom-openai"}, {"baseUrl", server.origin() + "/v1/"}};
    Json answer = headless->call("list_ai_provider_models", {{"input", input}});
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    // The embedding and flux entries are filtered out, and a missing display name is filled with
    // the id.
    EXPECT_EQ(answer["value"].dump(), R"([{"id":"Alpha-2","name":"alpha"},{"id":"zephyr","name":"zephyr"}])");
    EXPECT_EQ(server.last_request().header("Authorization"), "Bearer sk-agent");

    input["capability"] = "image";
    // A typed key takes precedence over the saved one for the same kind and URL.
    input["apiKey"] = "sk-typed";
    answer = headless->call("list_ai_provider_models", {{"input", input}});
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["value"].dump(), R"([{"id":"flux-pro","name":"flux-pro"}])");
    EXPECT_EQ(server.last_request().header("Authorization"), "Bearer sk-typed");
}

TEST_F(HeadlessProvidersTest, ListAiProviderModelsArgumentAndRefusalTexts) {
    Json answer = headless->call("list_ai_provider_models", {{"input", {{"capability", "text"}, {"baseUrl", ""}}}});
    // The decoder's own text is wrapped with the names of the argument and the command.
    EXPECT_EQ(answer["error"], "invalid args `input` for command `list_ai_provider_models`: missing field `kind`");
    answer = headless->call("list_ai_provider_models",
                            {{"input", {{"capability", "text"}, {"kind", "corvane-cloud"}, {"baseUrl", ""}}}});
    EXPECT_EQ(answer["error"], "Choose a direct AI provider before loading its models");
    EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace corvane
