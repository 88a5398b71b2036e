/*
 * Runs direct_edit against a scripted HTTP server on loopback and checks both directions: the
 * exact request each provider family receives, and the text each answer or failure is turned into.
 * A test queues its reply first, calls edit() with a config from provider(), then inspects the
 * result and what the server saw. Failures that must happen before sending are proved by a request
 * count of zero. The time limit override and the injected fault outlive a single call, so the
 * tests that set them also reset them.
 */
#include <gtest/gtest.h>

#include "ai/provider_protocol.h"
#include "lib/fault.h"
#include "support/loopback_server.h"

namespace corvane::ai {
namespace {

using test::LoopbackServer;
using test::ScriptedReply;
using namespace std::chrono_literals;

// The user message that edit() must produce, so it has to change together with the two texts
// passed there. It is itself JSON, and the expected bodies below dump it once more to embed it as
// an escaped string.
const std::string k_user_content =
    R"({"instruction":"Reply with exactly the source text.","sourceText":"Corvane connection test"})";

// The defaults are a model and key that pass the checks made before sending, so a test names only
// what it is about.
ProviderConfig provider(std::string kind, std::string base_url, std::string model = "m-1", std::string key = "sk-test") {
    ProviderConfig config;
    config.kind = std::move(kind);
    config.base_url = std::move(base_url);
    config.model = std::move(model);
    config.api_key = SecretBytes(key);
    return config;
}

// Fixed instruction and source text; the expected request bodies depend on them through
// k_user_content.
Result<std::string> edit(const ProviderConfig& config) {
    return direct_edit(config, "Reply with exactly the source text.", "Corvane connection test");
}

// Builds an answer with a single choice. The default finish reason is the one that counts as
// complete.
std::string openai_answer(const std::string& content, const std::string& finish = "stop") {
    FreeJson answer = {{"choices", FreeJson::array({FreeJson{{"message", {{"content", content}}}, {"finish_reason", finish}}})}};
    return answer.dump();
}

// The endpoint is appended to the path of the base URL, and the model's space stays as it is
// because the model travels in the JSON body.
TEST(DirectEditTest, OpenAiCompatibleRequestIsExact) {
    LoopbackServer server;
    server.push(ScriptedReply::json(200, openai_answer("Corvane connection test")));
    auto result = edit(provider("groq", server.origin() + "/openai/v1", "llama 3:8b"));
    ASSERT_TRUE(result.ok()) << result.error_text();
    EXPECT_EQ(*result, "Corvane connection test");

    auto seen = server.last_request();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/openai/v1/chat/completions");
    EXPECT_EQ(seen.header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    // The key must travel in one header only; the Anthropic test checks the reverse.
    EXPECT_FALSE(seen.header("x-api-key").has_value());
    // Compared as a string, so key order and number format matter too: the keys are in
    // alphabetical order at every level.
    std::string expected = std::string(R"({"max_tokens":32768,"messages":[{"content":)") +
                           FreeJson(k_direct_edit_system_prompt).dump() + R"(,"role":"system"},{"content":)" +
                           FreeJson(k_user_content).dump() +
                           R"(,"role":"user"}],"model":"llama 3:8b","stream":false,"temperature":0.2})";
    EXPECT_EQ(seen.body, expected);
}

// The system prompt is a field of its own here, not a message, and neither a temperature nor a
// stream flag is sent.
TEST(DirectEditTest, AnthropicRequestIsExact) {
    LoopbackServer server;
    server.push(ScriptedReply::json(200, R"({"content":[{"type":"text","text":"ok"}],"stop_reason":"end_turn"})"));
    auto result = edit(provider("anthropic", server.origin() + "/v1", "claude-x"));
    ASSERT_TRUE(result.ok()) << result.error_text();

    auto seen = server.last_request();
    EXPECT_EQ(seen.target, "/v1/messages");
    EXPECT_EQ(seen.header("x-api-key"), "sk-test");
    EXPECT_EQ(seen.header("anthropic-version"), "2023-06-01");
    EXPECT_FALSE(seen.header("Authorization").has_value());
    std::string expected = std::string(R"({"max_tokens":32768,"messages":[{"content":)") +
                           FreeJson(k_user_content).dump() + R"(,"role":"user"}],"model":"claude-x","system":)" +
                           FreeJson(k_direct_edit_system_prompt).dump() + "}";
    EXPECT_EQ(seen.body, expected);
}

// The model is part of the path and the key part of the query, so both contain characters that
// would change the URL if left unescaped. The base URL's trailing slash must not lead to a double
// one.
TEST(DirectEditTest, GeminiRequestIsExact) {
    LoopbackServer server;
    server.push(ScriptedReply::json(
        200, R"({"candidates":[{"content":{"parts":[{"text":"o"},{"text":"k"}]},"finishReason":"STOP"}]})"));
    auto result = edit(provider("gemini", server.origin() + "/v1beta/", "gemini 1.5/pro?", "k y&=+"));
    ASSERT_TRUE(result.ok()) << result.error_text();
    EXPECT_EQ(*result, "ok");

    auto seen = server.last_request();
    // The slash and question mark of the model are escaped, which keeps it a single path segment:
    // "gemini 1.5/pro?" becomes gemini%201.5%2Fpro%3F. The colon before the method name stays
    // literal.
    EXPECT_EQ(seen.path(), "/v1beta/models/gemini%201.5%2Fpro%3F:generateContent");
    // Form encoding: the space becomes "+", so the key's own plus has to become %2B.
    EXPECT_EQ(seen.query(), "key=k+y%26%3D%2B");
    EXPECT_FALSE(seen.header("Authorization").has_value());
    EXPECT_FALSE(seen.header("x-goog-api-key").has_value());
    std::string expected = std::string(R"({"contents":[{"parts":[{"text":)") + FreeJson(k_user_content).dump() +
                           R"(}],"role":"user"}],"generationConfig":{"maxOutputTokens":32768,"temperature":0.2},)"
                           R"("systemInstruction":{"parts":[{"text":)" +
                           FreeJson(k_direct_edit_system_prompt).dump() + "}]}}";
    EXPECT_EQ(seen.body, expected);
}

// Quotes and line breaks in either text are escaped, so they cannot end the JSON string early.
TEST(DirectEditTest, UserContentKeepsInstructionFirst) {
    EXPECT_EQ(edit_user_content("b \"q\"", "a\n"), R"({"instruction":"b \"q\"","sourceText":"a\n"})");
}

struct KindCase {
    const char* kind;
    std::string_view protocol;
};

class ProtocolTest : public ::testing::TestWithParam<KindCase> {};

// Kinds are matched exactly and whatever is not recognised counts as OpenAI-compatible; that is
// why "Gemini" with a capital and "something" are in the list.
TEST_P(ProtocolTest, KindSpeaksItsProtocol) { EXPECT_EQ(provider_protocol(GetParam().kind), GetParam().protocol); }

INSTANTIATE_TEST_SUITE_P(Kinds, ProtocolTest,
                         ::testing::Values(KindCase{"openai", k_protocol_openai}, KindCase{"groq", k_protocol_openai},
                                           KindCase{"mistral", k_protocol_openai},
                                           KindCase{"deepseek", k_protocol_openai},
                                           KindCase{"openrouter", k_protocol_openai},
                                           KindCase{"custom-openai", k_protocol_openai},
                                           KindCase{"Gemini", k_protocol_openai},
                                           KindCase{"something", k_protocol_openai},
                                           KindCase{"anthropic", k_protocol_anthropic},
                                           KindCase{"gemini", k_protocol_gemini}));

// One scripted answer per family and the text each must give.
struct AnswerCase {
    // Used as the gtest name, so it must be unique and made of letters and digits.
    const char* name;
    const char* kind;
    ScriptedReply reply;
    const char* expected;  // the error text, or the result with a leading "=" for success
};

// Gives the reply a reason phrase of the server's own choosing. The expected texts show that it is
// ignored: "Bad Key Buddy" is still reported as 401 Unauthorized, and the unassigned 599 as an
// unknown status code.
ScriptedReply with_reason(ScriptedReply reply, int status, std::string reason) {
    reply.status = status;
    reply.reason = std::move(reason);
    return reply;
}

// Declares 400 bytes but carries 11, so the body ends early. This must be reported as unreadable,
// not as invalid JSON, which the fragment would also be.
ScriptedReply short_body() {
    ScriptedReply reply = ScriptedReply::json(200, R"({"choices":)");
    reply.declared_length = 400;
    return reply;
}

// The caller chooses where the body is split. The row that uses it cuts inside the word "Hello",
// so the pieces have to be joined before they are parsed.
ScriptedReply chunked(std::vector<std::string> chunks) {
    ScriptedReply reply;
    reply.framing = ScriptedReply::Framing::Chunked;
    reply.chunks = std::move(chunks);
    return reply;
}

// A body that never ends. After 401 the status alone must settle the outcome; after 200 the client
// has to stop at its size cap, since waiting for the end would never finish.
ScriptedReply endless_after(int status) {
    ScriptedReply reply;
    reply.status = status;
    reply.reason = "Nope Nope";
    reply.endless = true;
    return reply;
}

// Each row gives a status, transport, size or shape failure its own text, prefixed with the
// provider family. The oversized body is 524289 spaces, one byte over the cap; it would not parse
// either, so the row also shows that size is judged before content. The redirect is reported like
// any other refusal.
std::vector<AnswerCase> answer_cases() {
    return {
        {"OpenAiUnauthorized", "openai", with_reason(ScriptedReply::json(401, "{}"), 401, "Bad Key Buddy"),
         "OpenAI-compatible provider rejected the request (401 Unauthorized)"},
        {"OpenAiEndlessBodyAfter401", "custom-openai", endless_after(401),
         "OpenAI-compatible provider rejected the request (401 Unauthorized)"},
        {"AnthropicUnknownStatus", "anthropic", with_reason(ScriptedReply::json(599, "{}"), 599, "Whatever"),
         "Anthropic rejected the request (599 <unknown status code>)"},
        {"AnthropicTooLarge", "anthropic", with_reason(ScriptedReply::json(413, "{}"), 413, "Payload Too Large"),
         "Anthropic rejected the request (413 Content Too Large)"},
        {"GeminiRedirectNotFollowed", "gemini", ScriptedReply::redirect(301, "http://127.0.0.1:9/elsewhere"),
         "Gemini rejected the request (301 Moved Permanently)"},
        {"OpenAiShortBody", "openai", short_body(), "OpenAI-compatible provider returned an unreadable response"},
        {"OpenAiNotJson", "openai", ScriptedReply::json(200, "<html>busy</html>"),
         "OpenAI-compatible provider returned an invalid response"},
        {"OpenAiChunked", "openai", chunked({R"({"choices":[{"message":)", R"({"content":"Hel)", R"(lo"},"finish_reason":"stop"}]})"}),
         "=Hello"},
        {"OpenAiOversized", "openai", ScriptedReply::json(200, std::string(524289, ' ')),
         "OpenAI-compatible provider returned an oversized response"},
        {"GeminiOversizedEndless", "gemini", endless_after(200), "Gemini returned an oversized response"},
        {"AnthropicWrongShape", "anthropic", ScriptedReply::json(200, R"({"content":"text","stop_reason":"end_turn"})"),
         "Anthropic returned an invalid response"},
        {"GeminiCandidateWithoutContent", "gemini", ScriptedReply::json(200, R"({"candidates":[{"finishReason":"STOP"}]})"),
         "Gemini returned an invalid response"},
    };
}

// Lets gtest print a failing row by name instead of dumping the struct's bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class AnswerTest : public ::testing::TestWithParam<AnswerCase> {};

// The base URL ends in /v1 for every family, because these rows are about the answer and not the
// request path.
TEST_P(AnswerTest, GivesItsText) {
    LoopbackServer server;
    server.push(GetParam().reply);
    auto result = edit(provider(GetParam().kind, server.origin() + "/v1"));
    std::string expected = GetParam().expected;
    if (expected.front() == '=') {
        ASSERT_TRUE(result.ok()) << result.error_text();
        EXPECT_EQ(*result, expected.substr(1));
    } else {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error_text(), expected);
    }
    // Exactly one request: a refusal is not retried and a redirect is not followed.
    EXPECT_EQ(server.request_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Families, AnswerTest, ::testing::ValuesIn(answer_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DirectEditTest, ABodyOfExactlyTheCapIsParsed) {
    LoopbackServer server;
    std::string answer = openai_answer("fits");
    // Pads with spaces up to the cap, which works because JSON allows white space after the value.
    // The answer must start out shorter than the cap, or the unsigned subtraction would wrap.
    answer += std::string(k_max_answer_bytes - answer.size(), ' ');
    // Pins the constant to 512 * 1024, so a changed cap fails here and not in a less obvious
    // place.
    ASSERT_EQ(answer.size(), 524288u);
    server.push(ScriptedReply::json(200, answer));
    auto result = edit(provider("openai", server.origin() + "/v1"));
    ASSERT_TRUE(result.ok()) << result.error_text();
    EXPECT_EQ(*result, "fits");
}

// Shortens the client's time limit so that a stalled server costs a fraction of a second. gtest
// calls TearDown even after a fatal assertion, so the following tests get the normal limit back.
class StallTest : public ::testing::Test {
protected:
    void SetUp() override { set_time_limit_override_for_test(300ms); }
    void TearDown() override { set_time_limit_override_for_test(std::nullopt); }
};

// With no status line received, the outcome is the same text as for a failed connection. Each
// family waits out the limit once, so the loop takes about 0.9 seconds.
TEST_F(StallTest, AStallBeforeTheStatusIsASendingFailure) {
    struct Case {
        const char* kind;
        const char* text;
    };
    for (const Case& c : {Case{"openai", "The OpenAI-compatible request failed"},
                          Case{"anthropic", "The Anthropic request failed"}, Case{"gemini", "The Gemini request failed"}}) {
        LoopbackServer server;
        ScriptedReply reply;
        reply.stall_before_status = true;
        server.push(reply);
        auto result = edit(provider(c.kind, server.origin() + "/v1"));
        ASSERT_FALSE(result.ok()) << c.kind;
        EXPECT_EQ(result.error_text(), c.text);
    }
}

// The status has arrived here, so the text changes from a failed request to an unreadable
// response. The body has the OpenAI shape although the provider is Anthropic; this does not
// matter, since after 5 bytes there is never anything complete to parse.
TEST_F(StallTest, AStallInsideTheBodyIsAnUnreadableAnswer) {
    LoopbackServer server;
    ScriptedReply reply = ScriptedReply::json(200, openai_answer("never complete"));
    reply.stall_after_bytes = 5;
    server.push(reply);
    auto result = edit(provider("anthropic", server.origin() + "/v1"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error_text(), "Anthropic returned an unreadable response");
}

// A refused connection gives the same text as a stall before the status.
TEST(DirectEditTest, NoListeningProviderIsASendingFailure) {
    // Port 9 (discard) on loopback has no listener here.
    auto result = edit(provider("openai", "http://127.0.0.1:9/v1"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error_text(), "The OpenAI-compatible request failed");
}

// Covers the families that send the key in a header. Gemini is absent because its key goes into
// the query, where such bytes can be encoded.
TEST(DirectEditTest, AKeyThatCannotBeAHeaderValueFailsWithTheSendingText) {
    struct Case {
        const char* kind;
        const char* text;
    };
    for (const Case& c :
         {Case{"openai", "The OpenAI-compatible request failed"}, Case{"anthropic", "The Anthropic request failed"}}) {
        // A line feed, a NUL and a DEL, none of which a header value may contain. The NUL key
        // needs its explicit length of 4; built from the bare literal it would stop at "sk" and be
        // a valid key.
        for (std::string key : {std::string("sk\nX-Injected: 1"), std::string("sk\0x", 4), std::string("sk\x7f")}) {
            LoopbackServer server;
            auto result = edit(provider(c.kind, server.origin() + "/v1", "m", key));
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error_text(), c.text);
            // The text alone could also come from a failed transfer; the zero count shows that
            // nothing was sent.
            EXPECT_EQ(server.request_count(), 0u);
        }
    }
}

// These are refused by checks on the config, each with a text that says what to correct.
TEST(DirectEditTest, FailuresBeforeSendingSendNothing) {
    LoopbackServer server;
    struct Case {
        ProviderConfig config;
        const char* text;
    };
    std::vector<Case> cases;
    // The model holds a space, a tab and an ideographic space, so blank is meant in the Unicode
    // sense.
    cases.push_back({provider("openai", server.origin() + "/v1", " \t\u3000"), "Configure a model before editing"});
    cases.push_back({provider("openai", server.origin() + "/v1", "m", ""), "The API key is missing from settings.json"});
    // A private network address is not loopback, so plain HTTP is refused even though the URL
    // itself is well formed.
    cases.push_back({provider("openai", "http://192.168.1.5/v1"), "Use HTTPS, or HTTP only for a loopback provider"});
    cases.push_back({provider("openai", "not a url"), "Enter a valid AI API base URL"});
    // A blank model is refused before the key is looked at.
    cases.push_back({provider("anthropic", server.origin() + "/v1", "  ", ""), "Configure a model before editing"});
    for (const auto& c : cases) {
        auto result = edit(c.config);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error_text(), c.text);
    }
    // One server is shared by the cases that point at it, so this single check covers them
    // together.
    EXPECT_EQ(server.request_count(), 0u);
}

// Makes creating the HTTP client fail through the fault hook, a path that ordinary input does not
// reach.
TEST(DirectEditTest, AClientThatCannotBeBuiltIsReported) {
    LoopbackServer server;
    fault::set_fault("http_client_create", 1);
    auto result = edit(provider("gemini", server.origin() + "/v1"));
    // Cleared before the assertions, because a fatal one returns at once and would leave the fault
    // set for later tests.
    fault::clear_faults();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error_text(), "The AI client could not be initialized");
    EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace corvane::ai
