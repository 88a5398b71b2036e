/*
 * Feeds provider answer bodies straight to the parsing and output steps, with no server or HTTP
 * client involved. Each row of a table goes through run(), which picks the record reader and
 * output function of its protocol and folds a failed read into the error "!". The parameterised
 * test then compares the result or error text with the row's expectation. A separate test pins the
 * percent and form encodings used for URLs.
 */
#include <gtest/gtest.h>

#include "ai/provider_protocol.h"

namespace corvane::ai {
namespace {

// An answer body per family and what the output step gives: "=text" for a result, "!" for an
// answer that does not read as the family's record, anything else for the error text.
struct OutputCase {
    // Becomes part of the gtest test name, so it must be unique in the table and made of letters
    // and digits.
    const char* name;
    std::string_view protocol;
    std::string body;
    // Never empty, since the test reads its first character. The leading "=" is stripped before
    // comparing, so white space after it is significant.
    std::string expected;
};

// Found by gtest through the namespace. Without it a failing row would be printed as the raw bytes
// of the struct.
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

// Keeps two kinds of failure apart: a body whose structure the reader refuses gives "!", while a
// record that reads well but holds no usable answer gives the output function's own text. A
// protocol other than Anthropic or Gemini is read as OpenAI-compatible.
Result<std::string> run(std::string_view protocol, const std::string& body) {
    FreeJson value = FreeJson::parse(body);
    if (protocol == k_protocol_anthropic) {
        auto record = anthropic_response_from_json(value);
        if (!record) return Error("!");
        return anthropic_output(*record);
    }
    if (protocol == k_protocol_gemini) {
        auto record = gemini_response_from_json(value);
        if (!record) return Error("!");
        return gemini_output(*record);
    }
    auto record = openai_response_from_json(value);
    if (!record) return Error("!");
    return openai_output(*record);
}

// ASCII only, so the byte count is also the character count; the limit cases rely on that.
std::string big_text(std::size_t bytes) { return std::string(bytes, 'a'); }

// The size limit is 128 KiB, 128 * 1024 = 131072 bytes, of answer text. Exactly that many pass and
// one more fails. The mixed case has 131071 letters plus an "é" of two bytes: 131072 characters
// but 131073 bytes, so it is refused and shows that bytes are counted.
std::vector<OutputCase> cases() {
    // Wraps a choices array in the outer object, so a row shows just the part that varies. Rows
    // that test the outer object itself write their body in full.
    auto openai = [](std::string choices) { return R"({"choices":)" + choices + "}"; };
    // A missing or wrongly typed structural field makes the record unreadable, while null or
    // absent OpenAI content reads well and counts as empty. Finish reasons must match exactly, so
    // "STOP" fails for OpenAI but is the complete answer for Gemini. Only the first choice or
    // candidate decides, even when a later one is complete. Text pieces are joined without a
    // separator, and blocks of another type or without text add nothing. Blank answers include
    // no-break and em spaces, written as JSON escapes inside the raw strings.
    return {
        // OpenAI-compatible
        {"OpenAiStop", k_protocol_openai, openai(R"([{"message":{"content":"done"},"finish_reason":"stop"}])"), "=done"},
        {"OpenAiKeepsSurroundingWhiteSpace", k_protocol_openai,
         openai(R"([{"message":{"content":"  done\n"},"finish_reason":"stop","index":0}])"), "=  done\n"},
        {"OpenAiNoChoices", k_protocol_openai, openai("[]"), "The provider returned no completion"},
        {"OpenAiFirstChoiceCounts", k_protocol_openai,
         openai(R"([{"message":{"content":"a"},"finish_reason":"length"},{"message":{"content":"b"},"finish_reason":"stop"}])"),
         "The provider did not return a complete result"},
        {"OpenAiFinishAbsent", k_protocol_openai, openai(R"([{"message":{"content":"a"}}])"),
         "The provider did not return a complete result"},
        {"OpenAiFinishNull", k_protocol_openai, openai(R"([{"message":{"content":"a"},"finish_reason":null}])"),
         "The provider did not return a complete result"},
        {"OpenAiFinishCase", k_protocol_openai, openai(R"([{"message":{"content":"a"},"finish_reason":"STOP"}])"),
         "The provider did not return a complete result"},
        {"OpenAiContentNull", k_protocol_openai, openai(R"([{"message":{"content":null},"finish_reason":"stop"}])"),
         "The provider returned an empty result"},
        {"OpenAiContentAbsent", k_protocol_openai, openai(R"([{"message":{},"finish_reason":"stop"}])"),
         "The provider returned an empty result"},
        {"OpenAiWhiteSpaceOnly", k_protocol_openai,
         openai(R"([{"message":{"content":" \n\t\u00a0\u2003"},"finish_reason":"stop"}])"),
         "The provider returned an empty result"},
        {"OpenAiExactlyTheLimit", k_protocol_openai,
         openai(R"([{"message":{"content":")" + big_text(131072) + R"("},"finish_reason":"stop"}])"),
         "=" + big_text(131072)},
        {"OpenAiOverTheLimit", k_protocol_openai,
         openai(R"([{"message":{"content":")" + big_text(131073) + R"("},"finish_reason":"stop"}])"),
         "The provider returned more than 128 KiB"},
        {"OpenAiLimitInBytesNotCharacters", k_protocol_openai,
         openai(R"([{"message":{"content":")" + big_text(131071) + "\u00e9" + R"("},"finish_reason":"stop"}])"),
         "The provider returned more than 128 KiB"},
        {"OpenAiChoicesMissing", k_protocol_openai, R"({"id":"x"})", "!"},
        {"OpenAiMessageMissing", k_protocol_openai, openai(R"([{"finish_reason":"stop"}])"), "!"},
        {"OpenAiContentNotText", k_protocol_openai, openai(R"([{"message":{"content":[1]},"finish_reason":"stop"}])"), "!"},
        {"OpenAiChoicesNull", k_protocol_openai, R"({"choices":null})", "!"},
        {"OpenAiNotAnObject", k_protocol_openai, R"("stop")", "!"},
        // Anthropic
        {"AnthropicJoinsTextBlocks", k_protocol_anthropic,
         R"({"content":[{"type":"tool_use","text":"no"},{"type":"text","text":"Hel"},{"type":"text","text":"lo"}],"stop_reason":"end_turn"})",
         "=Hello"},
        {"AnthropicStopSequence", k_protocol_anthropic,
         R"({"content":[{"type":"text","text":"x"},{"type":"text"}],"stop_reason":"stop_sequence"})", "=x"},
        {"AnthropicMaxTokens", k_protocol_anthropic, R"({"content":[{"type":"text","text":"x"}],"stop_reason":"max_tokens"})",
         "Anthropic did not return a complete result"},
        {"AnthropicStopAbsent", k_protocol_anthropic, R"({"content":[{"type":"text","text":"x"}]})",
         "Anthropic did not return a complete result"},
        {"AnthropicNoText", k_protocol_anthropic, R"({"content":[],"stop_reason":"end_turn"})",
         "The provider returned an empty result"},
        {"AnthropicTypeMissing", k_protocol_anthropic, R"({"content":[{"text":"x"}],"stop_reason":"end_turn"})", "!"},
        {"AnthropicStopNotText", k_protocol_anthropic, R"({"content":[],"stop_reason":5})", "!"},
        // Gemini
        {"GeminiJoinsParts", k_protocol_gemini,
         R"({"candidates":[{"content":{"parts":[{"text":"a"},{"inlineData":{}},{"text":"b"}]},"finishReason":"STOP"}]})",
         "=ab"},
        {"GeminiNoCandidate", k_protocol_gemini, R"({"candidates":[]})", "Gemini returned no candidate"},
        {"GeminiMaxTokens", k_protocol_gemini,
         R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"MAX_TOKENS"}]})",
         "Gemini did not return a complete result"},
        {"GeminiFirstCandidateCounts", k_protocol_gemini,
         R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"SAFETY"},{"content":{"parts":[{"text":"b"}]},"finishReason":"STOP"}]})",
         "Gemini did not return a complete result"},
        {"GeminiEmptyParts", k_protocol_gemini, R"({"candidates":[{"content":{"parts":[]},"finishReason":"STOP"}]})",
         "The provider returned an empty result"},
        {"GeminiContentMissing", k_protocol_gemini, R"({"candidates":[{"finishReason":"STOP"}]})", "!"},
        {"GeminiPartsMissing", k_protocol_gemini, R"({"candidates":[{"content":{},"finishReason":"STOP"}]})", "!"},
        {"GeminiCandidatesMissing", k_protocol_gemini, R"({"promptFeedback":{}})", "!"},
    };
}

class OutputTest : public ::testing::TestWithParam<OutputCase> {};

// Success and failure are asserted before the value or error text is read, because a fatal
// assertion leaves the test before the wrong one is touched.
TEST_P(OutputTest, GivesItsText) {
    auto result = run(GetParam().protocol, GetParam().body);
    const std::string& expected = GetParam().expected;
    if (expected.front() == '=') {
        ASSERT_TRUE(result.ok()) << result.error_text();
        EXPECT_EQ(*result, expected.substr(1));
    } else {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error_text(), expected);
    }
}

// The generator names each test after its row, where gtest would otherwise use the row's index.
INSTANTIATE_TEST_SUITE_P(Families, OutputTest, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The two encodings differ on purpose. A path segment turns a space into %20 and keeps the colon
// that Gemini's method suffix needs, while a form value turns a space into "+" and therefore must
// escape a real plus as %2B. Both work on UTF-8 bytes, so "é" becomes %C3%A9. The form rules keep
// "*" but escape "~".
TEST(EncodingTest, PathSegmentsAndFormValues) {
    EXPECT_EQ(encode_path_segment("gemini-1.5-pro:generateContent"), "gemini-1.5-pro:generateContent");
    EXPECT_EQ(encode_path_segment("a b/c?d#e%f\"g<h>`{}"), "a%20b%2Fc%3Fd%23e%25f%22g%3Ch%3E%60%7B%7D");
    EXPECT_EQ(encode_path_segment("caf\xc3\xa9\x01"), "caf%C3%A9%01");
    EXPECT_EQ(form_encode("AZaz09*-._"), "AZaz09*-._");
    EXPECT_EQ(form_encode("a b+c&d=e/\xc3\xa9~"), "a+b%2Bc%26d%3De%2F%C3%A9%7E");
}

}  // namespace
}  // namespace corvane::ai
