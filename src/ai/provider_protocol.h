#pragma once
// The wire side of the core's own provider checks: which protocol a provider kind speaks, the
// shared reading of a provider answer, and the one-shot edit (direct edit) in the three
// protocol forms. Everything here owns what it uses (its client, request and key copy) and takes
// no lock: safe from any thread; the network calls block, so they run on the task runtime.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/model_config.h"
#include "http/client.h"
#include "lib/json.h"
#include "lib/result.h"

namespace corvane::ai {

inline constexpr std::string_view k_protocol_openai = "openai-compatible";
inline constexpr std::string_view k_protocol_anthropic = "anthropic";
inline constexpr std::string_view k_protocol_gemini = "gemini";

inline constexpr std::size_t k_max_answer_bytes = 524288;
inline constexpr std::size_t k_max_edited_bytes = 131072;
inline constexpr int k_output_token_limit = 32768;
inline constexpr std::string_view k_anthropic_version = "2023-06-01";
inline constexpr std::chrono::seconds k_direct_edit_time_limit{180};

extern const char* const k_direct_edit_system_prompt;

// "gemini", "anthropic", or "openai-compatible" for every other kind (exact comparison).
std::string_view provider_protocol(std::string_view kind);
// The label used in answer-reading messages: "OpenAI-compatible provider", "Anthropic", "Gemini".
std::string_view protocol_label(std::string_view protocol);

// A client for provider requests: the given whole-request time limit (or the test override) and
// redirects never followed.
Result<http::Client> provider_client(std::chrono::milliseconds time_limit);

#ifdef CORVANE_TEST_HOOKS
// Test seam: replaces every provider time limit (nullopt restores them).
void set_time_limit_override_for_test(std::optional<std::chrono::milliseconds> limit);
#endif

// "{label} rejected the request ({status} {reason phrase})": the text of a status outside 200-299.
std::string rejected_text(std::string_view label, int status);

// Reads a provider answer: a status outside 200-299 fails from the status alone (the body is
// not read), then the body is read under the 524,288-byte cap and parsed as one JSON value.
Result<FreeJson> read_json(http::Response& response, std::string_view label);

// The headers that carry a key to a provider of the protocol: "Authorization: Bearer {key}",
// Anthropic's "x-api-key" with its version header, or Gemini's "x-goog-api-key". Each value is
// built at its final size, so no stray copy of the key is left in freed memory.
std::vector<http::Header> key_headers(std::string_view protocol, const SecretBytes& key);

// Answer records; keys not listed are ignored.
struct OpenAiMessage {
    std::optional<std::string> content;
};
struct OpenAiChoice {
    OpenAiMessage message;
    std::optional<std::string> finish_reason;
};
struct OpenAiResponse {
    std::vector<OpenAiChoice> choices;
};
struct AnthropicContent {
    std::string type;
    std::optional<std::string> text;
};
struct AnthropicResponse {
    std::vector<AnthropicContent> content;
    std::optional<std::string> stop_reason;
};
struct GeminiPart {
    std::optional<std::string> text;
};
struct GeminiContent {
    std::vector<GeminiPart> parts;
};
struct GeminiCandidate {
    GeminiContent content;
    std::optional<std::string> finish_reason;
};
struct GeminiResponse {
    std::vector<GeminiCandidate> candidates;
};

// Each answer record read from a parsed answer: nullopt when a listed key has the wrong type or
// a required key is missing.
std::optional<OpenAiResponse> openai_response_from_json(const FreeJson& value);
std::optional<AnthropicResponse> anthropic_response_from_json(const FreeJson& value);
std::optional<GeminiResponse> gemini_response_from_json(const FreeJson& value);

// The edited text out of each answer.
Result<std::string> openai_output(const OpenAiResponse& response);
Result<std::string> anthropic_output(const AnthropicResponse& response);
Result<std::string> gemini_output(const GeminiResponse& response);
// Refuses a text that is blank or longer than 131,072 bytes; otherwise answers it untrimmed.
Result<std::string> validate_output(std::string text);

// The request body of each protocol (compact JSON, keys in ascending byte order).
std::string openai_request_body(std::string_view model, std::string_view user_content);
std::string anthropic_request_body(std::string_view model, std::string_view user_content);
std::string gemini_request_body(std::string_view user_content);
// The single user message: {"instruction":…,"sourceText":…} as compact JSON.
std::string edit_user_content(std::string_view instruction, std::string_view source_text);

// Percent-encodes one path segment (as the URL standard's path-segment set does).
std::string encode_path_segment(std::string_view segment);
// application/x-www-form-urlencoded encoding of one value.
std::string form_encode(std::string_view value);

// Sends one edit request to the provider and answers the edited text. The loaded key is wiped
// before it returns.
Result<std::string> direct_edit(const ProviderConfig& provider, std::string_view instruction,
                                std::string_view source_text);

}  // namespace corvane::ai
