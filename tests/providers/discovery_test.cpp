/*
 * Checks model discovery from the inside out: first the parsing and filtering of a provider's
 * answer, then the sort, then whole calls against a loopback server, and last the decoding of the
 * command's input. The fixture carries the server, the saved models and a load counter, and its
 * loader hands those models to the code under test. A test pushes its scripted reply before the
 * call that uses it and reads the recorded request afterwards. A request count of zero shows that
 * a refusal sent nothing.
 */
#include <gtest/gtest.h>

#include "ai/model_discovery.h"
#include "ai/unicode_text.h"
#include "lib/fault.h"
#include "support/loopback_server.h"

namespace corvane::ai {
namespace {

using test::LoopbackServer;
using test::ScriptedReply;

std::vector<std::string> ids(const std::vector<DiscoveredModel>& models) {
    std::vector<std::string> out;
    for (const auto& m : models) out.push_back(m.id);
    return out;
}

FreeJson entries(std::initializer_list<const char*> list) {
    FreeJson data = FreeJson::array();
    for (const char* id : list) data.push_back({{"id", id}, {"object", "model"}});
    return FreeJson{{"data", data}};
}

TEST(DiscoveryFilterTest, CapabilityChoosesChatOrImageModels) {
    // gpt-4o-transcribe begins like the accepted gpt-4o and must still be dropped, and
    // FLUX.1-schnell and SDXL-turbo need image names to be recognised in upper case too.
    FreeJson answer = entries({"gpt-4o", "text-embedding-3-small", "whisper-1", "tts-1", "dall-e-3", "gpt-image-1",
                               "omni-moderation-latest", "gpt-4o-transcribe", "FLUX.1-schnell", "SDXL-turbo",
                               "imagen-3", "text-to-speech-x", "stable-diffusion-3", "dalle-mini", "o3"});
    EXPECT_EQ(ids(parse_discovered_models(answer, "text")), (std::vector<std::string>{"gpt-4o", "o3"}));
    EXPECT_EQ(ids(parse_discovered_models(answer, "agent")), (std::vector<std::string>{"gpt-4o", "o3"}));
    // Seven ids count as image models. Six of the fifteen appear under neither capability, so the
    // image list is not simply what the chat filter refused.
    EXPECT_EQ(ids(parse_discovered_models(answer, "image")),
              (std::vector<std::string>{"dall-e-3", "gpt-image-1", "FLUX.1-schnell", "SDXL-turbo", "imagen-3",
                                        "stable-diffusion-3", "dalle-mini"}));
}

struct ShapeCase {
    const char* name;
    const char* answer;
    std::vector<DiscoveredModel> expected;
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class DiscoveryShapeTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(DiscoveryShapeTest, ReadsTheList) {
    // Compares whole models and their order, not just ids. The capability is fixed to text, so the
    // ids in the cases also pass through the chat filter; that is why embedding-001 is missing
    // from the Gemini result.
    EXPECT_EQ(parse_discovered_models(FreeJson::parse(GetParam().answer), "text"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DiscoveryShapeTest,
    ::testing::Values(
        ShapeCase{"GeminiNamesWithPrefix",
                  R"({"models":[{"name":"models/gemini-1.5-pro","displayName":"Gemini 1.5 Pro"},{"name":"models/embedding-001","displayName":"Embedding"}]})",
                  {{"gemini-1.5-pro", "Gemini 1.5 Pro"}}},
        ShapeCase{"TrimmedIdAndBlankDisplayName", R"({"data":[{"id":"  gpt-4o \t","displayName":"   "}]})",
                  {{"gpt-4o", "gpt-4o"}}},
        ShapeCase{"UnicodeWhiteSpaceTrimmed", R"({"data":[{"id":"\u3000m1\u00a0","display_name":"\u2003Model One\u2028"}]})",
                  {{"m1", "Model One"}}},
        ShapeCase{"PrefixRestNotTrimmedAgain", R"({"data":[{"id":" models/ x"}]})", {{" x", " x"}}},
        ShapeCase{"IdAndNameButNoDisplayName", R"({"data":[{"id":"claude-x","name":"Claude X"}]})",
                  {{"claude-x", "claude-x"}}},
        ShapeCase{"DisplayNameSnakeCase", R"({"data":[{"id":"a","display_name":"Alpha"}]})", {{"a", "Alpha"}}},
        ShapeCase{"DisplayNameWinsEvenWhenNull", R"({"data":[{"id":"a","displayName":null,"display_name":"Alpha"}]})",
                  {{"a", "a"}}},
        ShapeCase{"DisplayNameNotText", R"({"data":[{"id":"a","displayName":7}]})", {{"a", "a"}}},
        ShapeCase{"IdNotTextFallsBackToName", R"({"data":[{"id":5,"name":"named"}]})", {{"named", "named"}}},
        ShapeCase{"EntriesWithoutIdOrNameSkipped", R"({"data":[{"model":"x"},"plain",3,{"id":"kept"}]})",
                  {{"kept", "kept"}}},
        ShapeCase{"FirstOfDuplicatesWins",
                  R"({"data":[{"id":"m","displayName":"First"},{"id":"m","displayName":"Second"},{"id":"M"}]})",
                  {{"m", "First"}, {"M", "M"}}},
        ShapeCase{"DuplicatesAfterTrimming", R"({"data":[{"id":"models/m"},{"id":" m "}]})", {{"m", "m"}}},
        ShapeCase{"BareArray", R"([{"id":"a"},{"id":"b"}])", {{"a", "a"}, {"b", "b"}}},
        ShapeCase{"DataNotArrayFallsBackToModels", R"({"data":{"id":"x"},"models":[{"id":"y"}]})", {{"y", "y"}}},
        ShapeCase{"NoArrayAnywhere", R"({"data":{"id":"x"},"models":"y"})", {}},
        ShapeCase{"NotAnObject", R"("gpt-4o")", {}},
        ShapeCase{"EmptyAndControlIdsSkipped",
                  R"({"data":[{"id":"   "},{"id":"models/"},{"id":"a\u0007b"},{"id":"a\u0085b"},{"id":"a\u007fb"},{"id":"ok\u00a0x"}]})",
                  {{"ok\u00a0x", "ok\u00a0x"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DiscoveryFilterTest, IdLimitCountsCharactersNotBytes) {
    std::string ok_id;
    for (int i = 0; i < 200; ++i) ok_id += "\xc3\xa9";  // 200 characters, 400 bytes
    // The second id has 201 characters and must be dropped, which puts the limit exactly at 200. A
    // limit of 200 bytes would refuse the first one as well.
    FreeJson answer = FreeJson{{"data", FreeJson::array({{{"id", ok_id}}, {{"id", ok_id + "x"}}})}};
    EXPECT_EQ(ids(parse_discovered_models(answer, "text")), std::vector<std::string>{ok_id});
}

TEST(DiscoveryFilterTest, StopsAfterAThousandPassedModels) {
    FreeJson data = FreeJson::array();
    for (int i = 0; i < 5000; ++i) {
        data.push_back({{"id", "chat-" + std::to_string(i)}});
        if (i % 2 == 0) data.push_back({{"id", "embedding-" + std::to_string(i)}});
    }
    // The limit counts models that passed. When chat-999 is taken, 1500 entries have been read,
    // 500 of them embeddings; a limit of 1000 entries read would stop at chat-666 with 667 models.
    auto models = parse_discovered_models(FreeJson{{"data", data}}, "text");
    ASSERT_EQ(models.size(), 1000u);
    EXPECT_EQ(models.front().id, "chat-0");
    EXPECT_EQ(models.back().id, "chat-999");
}

TEST(DiscoverySortTest, LowerCasedNameThenId) {
    // Alpha and alpha compare as equal, so the id decides. a2 stands before a1 in the input, so a
    // sort that merely kept ties in place would fail.
    std::vector<DiscoveredModel> models = {{"b", "beta"}, {"a2", "Alpha"}, {"a1", "alpha"}};
    sort_discovered_models(models);
    EXPECT_EQ(models, (std::vector<DiscoveredModel>{{"a1", "alpha"}, {"a2", "Alpha"}, {"b", "beta"}}));
}

TEST(DiscoverySortTest, FullUnicodeLowerCasingComparedByBytes) {
    // "ÄPFEL" lower-cases to "äpfel" (after every ASCII letter); "Zeta" to "zeta"; the
    // Greek final sigma and the dotted capital I lower-case by the full mapping.
    std::vector<DiscoveredModel> models = {{"1", "\xc3\x84PFEL"}, {"2", "Zeta"}, {"3", "apple"}, {"4", "B"}};
    sort_discovered_models(models);
    // The lower-cased keys are apple, b, zeta and one beginning with byte 0xC3. That byte is above
    // 0x7A, the letter z, so id 1 comes last; a dictionary order would put it near apple.
    EXPECT_EQ(ids(models), (std::vector<std::string>{"3", "4", "2", "1"}));
    // The second sigma takes the final form because it ends the word, so mapping each character
    // without regard to its place is not enough.
    EXPECT_EQ(text::lower("\xce\x9f\xce\xa3"), "\xce\xbf\xcf\x82");               // ΟΣ -> ος
    // One character becomes an i and a combining dot, two bytes becoming three, so the result can
    // be longer than the input.
    EXPECT_EQ(text::lower("\xc4\xb0"), "i\xcc\x87");                              // İ -> i̇
    EXPECT_EQ(text::lower("ID"), "id");
}

// The whole discovery against a loopback provider.
class DiscoveryTest : public ::testing::Test {
protected:
    LoopbackServer server;
    std::vector<ModelConfig> saved;
    int loads = 0;

    // The returned function holds a pointer to the fixture and reads saved when called, so models
    // added after this call are still seen. It must not be used once the fixture is gone.
    SavedModelsLoader loader() {
        return [this]() -> Result<std::vector<ModelConfig>> {
            ++loads;
            return saved;
        };
    }
    static ListProviderModelsInput input(std::string capability, std::string kind, std::string base_url,
                                         std::optional<std::string> key = "sk-page") {
        ListProviderModelsInput in;
        in.capability = std::move(capability);
        in.kind = std::move(kind);
        in.base_url = std::move(base_url);
        in.api_key = std::move(key);
        return in;
    }
    // Appends a text model with the id m0, m1 and so on. The order of calls matters, since the key
    // lookup takes the first match.
    void save(std::string kind, std::string base_url, std::string key) {
        ModelConfig config;
        config.id = "m" + std::to_string(saved.size());
        config.name = config.id;
        config.capability = "text";
        config.provider.kind = std::move(kind);
        config.provider.base_url = std::move(base_url);
        config.provider.model = "x";
        config.provider.api_key = SecretBytes(key);
        saved.push_back(std::move(config));
    }
};

TEST_F(DiscoveryTest, RequestsPerKind) {
    struct Case {
        const char* kind;
        const char* query;
        const char* header;
        const char* value;
    };
    // The first two kinds send the key as a bearer token, the others in a header of their own.
    // Gemini and Anthropic also ask for a page of 1000 entries, each under its own parameter name.
    for (const Case& c : {Case{"openai", "", "Authorization", "Bearer sk-page"},
                          Case{"openrouter", "", "Authorization", "Bearer sk-page"},
                          Case{"gemini", "pageSize=1000", "x-goog-api-key", "sk-page"},
                          Case{"anthropic", "limit=1000", "x-api-key", "sk-page"}}) {
        server.push(ScriptedReply::json(200, R"({"data":[{"id":"zeta"},{"id":"alpha"}]})"));
        // The trailing slash of the base URL must not be doubled: /v1/ gives /v1/models.
        auto result = list_provider_models(input("text", c.kind, server.origin() + "/v1/"), loader());
        ASSERT_TRUE(result.ok()) << c.kind << ": " << result.error_text();
        EXPECT_EQ(ids(*result), (std::vector<std::string>{"alpha", "zeta"}));
        auto seen = server.last_request();
        EXPECT_EQ(seen.method, "GET") << c.kind;
        EXPECT_EQ(seen.path(), "/v1/models") << c.kind;
        EXPECT_EQ(seen.query(), c.query) << c.kind;
        EXPECT_EQ(seen.header(c.header), c.value) << c.kind;
        if (std::string(c.kind) == "anthropic") {
            EXPECT_EQ(seen.header("anthropic-version"), "2023-06-01");
        }
        // Where the key has its own header, no Authorization header may go out beside it.
        if (std::string(c.header) != "Authorization") {
            EXPECT_FALSE(seen.header("Authorization").has_value()) << c.kind;
        }
    }
    EXPECT_EQ(loads, 0);
}

TEST_F(DiscoveryTest, AMissingKeyFallsBackToTheSavedModelOfTheSameKindAndUrl) {
    // The first two differ from the request in one point each, URL or kind, and must be passed
    // over. The last two both match, and the earlier one supplies the key.
    save("openai", server.origin() + "/v2", "sk-other-url");
    save("groq", server.origin() + "/v1", "sk-other-kind");
    save("openai", server.origin() + "/v1", "sk-saved");
    save("openai", server.origin() + "/v1", "sk-second");
    for (std::optional<std::string> given : {std::optional<std::string>(), std::optional<std::string>("  \t")}) {
        server.push(ScriptedReply::json(200, R"({"data":[{"id":"gpt"}]})"));
        // The URL here ends in two slashes and the saved one in none, so the lookup must compare
        // them without trailing slashes.
        auto result = list_provider_models(input("text", "openai", server.origin() + "/v1//", given), loader());
        ASSERT_TRUE(result.ok()) << result.error_text();
        EXPECT_EQ(server.last_request().header("Authorization"), "Bearer sk-saved");
    }
    EXPECT_EQ(loads, 2);
}

TEST_F(DiscoveryTest, NoKeyAnywhereIsTheMissingKeyText) {
    // Same URL but another kind: a key saved for openai must not be sent for deepseek.
    save("openai", server.origin() + "/v1", "sk-saved");
    auto result = list_provider_models(input("text", "deepseek", server.origin() + "/v1", std::nullopt), loader());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error_text(), "The API key is missing from settings.json");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(DiscoveryTest, TheKeyLookupComesBeforeTheCapabilityCheck) {
    SavedModelsLoader broken = []() -> Result<std::vector<ModelConfig>> { return Error("Settings lock failed"); };
    // No key, an unknown capability and a loader that fails, all at once: the text that comes back
    // shows which check ran first.
    auto result = list_provider_models(input("video", "openai", "", std::nullopt), broken);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error_text(), "Settings lock failed");
    // With a key given the lock is never needed.
    result = list_provider_models(input("video", "openai", ""), broken);
    EXPECT_EQ(result.error_text(), "Choose Agent, text, or image before loading models");
}

TEST_F(DiscoveryTest, RefusalsBeforeAnyRequest) {
    struct Case {
        ListProviderModelsInput in;
        const char* text;
    };
    std::vector<Case> cases;
    cases.push_back({input("Text", "openai", ""), "Choose Agent, text, or image before loading models"});
    cases.push_back({input("text", "corvane-cloud", ""), "Choose a direct AI provider before loading its models"});
    cases.push_back({input("text", "OpenAI", ""), "Choose a direct AI provider before loading its models"});
    // This kind has no default URL to fall back on, unlike openai, which accepts a blank one.
    cases.push_back({input("text", "custom-openai", "  "), "Enter the provider API base URL"});
    cases.push_back({input("text", "openai", "http://10.0.0.1/v1"), "Use HTTPS, or HTTP only for a loopback provider"});
    cases.push_back({input("text", "openai", server.origin() + "/v1?x=1"),
                     "The AI API base URL cannot contain credentials or a query string"});
    cases.push_back({input("image", "openrouter", server.origin() + "/v1", " "), "The API key is missing from settings.json"});
    for (auto& c : cases) {
        auto result = list_provider_models(std::move(c.in), loader());
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error_text(), c.text);
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(DiscoveryTest, AnswerFailuresUseTheKindsLabel) {
    struct Case {
        const char* kind;
        ScriptedReply reply;
        const char* text;
    };
    ScriptedReply stalled = ScriptedReply::json(200, "[]");
    // Spaces alone are not valid JSON either, so the expected text shows that the size is judged
    // before the parsing.
    ScriptedReply huge = ScriptedReply::json(200, std::string(600000, ' '));
    // Labels follow the kind, such as Google Gemini for gemini. A status is named by its standard
    // phrase, so 401 reads Unauthorized and not the server's own words, and a 302 is reported
    // instead of followed. A list filtered down to nothing and an answer without a list end in the
    // same text.
    std::vector<Case> cases = {
        {"openai", ScriptedReply::json(401, "{}", "Who Are You"), "OpenAI rejected the request (401 Unauthorized)"},
        {"gemini", ScriptedReply::redirect(302, "http://127.0.0.1:9/"), "Google Gemini rejected the request (302 Found)"},
        {"custom-openai", ScriptedReply::json(200, "not json"), "Custom OpenAI-compatible returned an invalid response"},
        {"mistral", huge, "Mistral returned an oversized response"},
        {"deepseek", ScriptedReply::json(200, R"({"data":[{"id":"text-embedding"}]})"),
         "DeepSeek returned no compatible models; enter a model ID manually"},
        {"groq", ScriptedReply::json(200, R"({"data":{"id":"x"}})"),
         "Groq returned no compatible models; enter a model ID manually"},
    };
    for (auto& c : cases) {
        server.push(c.reply);
        auto result = list_provider_models(input("text", c.kind, server.origin() + "/v1"), loader());
        ASSERT_FALSE(result.ok()) << c.kind;
        EXPECT_EQ(result.error_text(), c.text);
    }
}

TEST_F(DiscoveryTest, SendingFailuresAndClientFailures) {
    auto result = list_provider_models(input("text", "anthropic", "http://127.0.0.1:9/v1"), loader());
    EXPECT_EQ(result.error_text(), "Anthropic model discovery failed");
    // A line break cannot stand in a header value. The call ends as a sending failure, and the
    // count below shows that no request arrived.
    result = list_provider_models(input("text", "openai", server.origin() + "/v1", "sk\nInjected: 1"), loader());
    EXPECT_EQ(result.error_text(), "OpenAI model discovery failed");
    fault::set_fault("http_client_create", 1);
    result = list_provider_models(input("text", "openai", server.origin() + "/v1"), loader());
    // Cleared straight after the call, so the fault does not reach later tests.
    fault::clear_faults();
    EXPECT_EQ(result.error_text(), "The AI client could not be initialized");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(DiscoveryTest, ABlankBaseUrlUsesTheKindsDefault) {
    // The default is a public host; pointing the request there is not wanted in a test, so a
    // refused client shows that the default passed validation and was about to be used.
    fault::set_fault("http_client_create", 1);
    auto result = list_provider_models(input("text", "openai", "  "), loader());
    fault::clear_faults();
    EXPECT_EQ(result.error_text(), "The AI client could not be initialized");
}

TEST(DiscoveryInputTest, ReadsObjectsAndArrays) {
    // A null key reads as absent, and the unknown member extra is ignored.
    auto in = list_provider_models_input_from_json(
        Json::parse(R"({"capability":"text","kind":"openai","baseUrl":"","apiKey":null,"extra":1})"));
    ASSERT_TRUE(in.ok()) << in.error_text();
    EXPECT_FALSE(in->api_key.has_value());
    in = list_provider_models_input_from_json(Json::parse(R"(["image","openrouter","https://x","sk"])"));
    ASSERT_TRUE(in.ok()) << in.error_text();
    // The array form goes by position: capability, kind, base URL, key.
    EXPECT_EQ(in->kind, "openrouter");
    EXPECT_EQ(in->api_key, "sk");

    struct Case {
        const char* json;
        const char* text;
    };
    for (const Case& c : {
             Case{R"({"kind":"openai","baseUrl":""})", "missing field `capability`"},
             Case{R"({"capability":"text","kind":"openai"})", "missing field `baseUrl`"},
             Case{R"({"capability":1,"kind":"openai","baseUrl":""})", "invalid type: integer `1`, expected a string"},
             Case{R"({"capability":"text","kind":"openai","baseUrl":"","apiKey":false})",
                  "invalid type: boolean `false`, expected a string"},
             Case{R"("text")", "invalid type: string \"text\", expected struct ListProviderModelsInput"},
             Case{R"(["text","openai"])", "invalid length 2, expected struct ListProviderModelsInput with 4 elements"},
         }) {
        auto result = list_provider_models_input_from_json(Json::parse(c.json));
        ASSERT_FALSE(result.ok()) << c.json;
        EXPECT_EQ(result.error_text(), c.text);
    }
}

}  // namespace
}  // namespace corvane::ai
