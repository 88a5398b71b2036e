#include <gtest/gtest.h>

#include "ai/model_config.h"

using namespace corvane;
using namespace corvane::ai;

namespace {

constexpr const char* k_invalid = "Enter a valid AI API base URL";
constexpr const char* k_credentials = "The AI API base URL cannot contain credentials or a query string";
constexpr const char* k_loopback = "Use HTTPS, or HTTP only for a loopback provider";

struct BaseUrlCase {
    const char* input;
    const char* normalised;  // nullptr when refused
    const char* message;
};

}  // namespace

TEST(ValidateBaseUrl, Table) {
    const BaseUrlCase cases[] = {
        {"https://api.openai.com/v1", "https://api.openai.com/v1", nullptr},
        {"HTTPS://API.OpenAI.COM/v1/", "https://api.openai.com/v1", nullptr},
        {"https://example.com/", "https://example.com", nullptr},
        {"https://example.com", "https://example.com", nullptr},
        {"https://example.com/v1///", "https://example.com/v1", nullptr},
        {"https://example.com:443/v1", "https://example.com/v1", nullptr},
        {"https://example.com/v1#frag", "https://example.com/v1", nullptr},
        {"https://example.com/v1/#", "https://example.com/v1", nullptr},
        {"https://münchen.de/v1", "https://xn--mnchen-3ya.de/v1", nullptr},
        {"http://localhost:8080/v1/", "http://localhost:8080/v1", nullptr},
        {"http://LOCALHOST/v1", "http://localhost/v1", nullptr},
        {"http://127.0.0.1:11434/v1", "http://127.0.0.1:11434/v1", nullptr},
        {"http://127.1/", "http://127.0.0.1", nullptr},          // canonical IPv4 forms are loopback too
        {"http://0x7f.0.0.1/v1", "http://127.0.0.1/v1", nullptr},
        {"http://[::1]/v1", "http://[::1]/v1", nullptr},
        {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080", nullptr},
        {"http://127.0.0.2/", nullptr, k_loopback},
        {"http://192.168.1.5/v1", nullptr, k_loopback},
        {"http://[::ffff:127.0.0.1]/", nullptr, k_loopback},
        {"http://localhost.:8080/", nullptr, k_loopback},
        {"http://example.com/v1", nullptr, k_loopback},
        {"ftp://example.com/", nullptr, k_loopback},
        {"mailto:someone@example.com", nullptr, k_loopback},
        {"https://user@example.com/", nullptr, k_credentials},
        {"https://user:pass@example.com/", nullptr, k_credentials},
        {"https://:pass@example.com/", nullptr, k_credentials},
        {"https://example.com/?", nullptr, k_credentials},
        {"https://example.com/v1?x=1", nullptr, k_credentials},
        {"http://user@192.168.1.5/", nullptr, k_credentials},  // credentials are checked before the scheme
        {"", nullptr, k_invalid},
        {"not a url", nullptr, k_invalid},
        {"api.openai.com/v1", nullptr, k_invalid},
        {"https://", nullptr, k_invalid},
        {"https://ex ample.com/", nullptr, k_invalid},
        {"https://example.com:65536/", nullptr, k_invalid},
        {"http://256.0.0.1/", nullptr, k_invalid},
        {"http://[::1", nullptr, k_invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto result = validate_base_url(c.input);
        if (c.normalised) {
            ASSERT_TRUE(result.ok()) << result.error_text();
            EXPECT_EQ(result.value(), c.normalised);
        } else {
            ASSERT_FALSE(result.ok()) << result.value();
            EXPECT_EQ(result.error_text(), c.message);
        }
    }
}

TEST(Endpoint, JoinsRelativePaths) {
    EXPECT_EQ(endpoint("https://api.openai.com/v1", "models").value(), "https://api.openai.com/v1/models");
    EXPECT_EQ(endpoint("https://example.com", "models").value(), "https://example.com/models");
    EXPECT_EQ(endpoint("not a url", "models").error_text(), "The AI API base URL is invalid");
}

TEST(ProviderRegistry, KindsLabelsAndDefaults) {
    struct Row {
        const char* kind;
        const char* label;
        const char* default_path;  // nullptr: no default
    };
    const Row rows[] = {
        {"openai", "OpenAI", "/v1"},
        {"anthropic", "Anthropic", "/v1"},
        {"gemini", "Google Gemini", "/v1beta"},
        {"groq", "Groq", "/openai/v1"},
        {"mistral", "Mistral", "/v1"},
        {"deepseek", "DeepSeek", "/v1"},
        {"openrouter", "OpenRouter", "/api/v1"},
        {"custom-openai", "Custom OpenAI-compatible", nullptr},
        {"corvane-cloud", "Corvane Cloud", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.kind);
        EXPECT_TRUE(is_supported_kind(row.kind));
        EXPECT_EQ(provider_label(row.kind), row.label);
        auto def = default_base_url(row.kind);
        if (!row.default_path) {
            EXPECT_FALSE(def.has_value());
            continue;
        }
        ASSERT_TRUE(def.has_value());
        // Every default is already in normalised form and ends with the documented path.
        EXPECT_EQ(validate_base_url(*def).value(), *def);
        EXPECT_TRUE(def->ends_with(row.default_path)) << *def;
        EXPECT_TRUE(def->starts_with("https://"));
    }
    for (const char* other : {"OpenAI", "openai ", "", "ollama"}) {
        EXPECT_FALSE(is_supported_kind(other));
        EXPECT_EQ(provider_label(other), "AI provider");
        EXPECT_FALSE(default_base_url(other).has_value());
    }
}

TEST(LoadApiKey, CloudEmptyAndPresent) {
    ProviderConfig cloud{"corvane-cloud", "", "", SecretBytes("ignored")};
    EXPECT_EQ(load_api_key(cloud).error_text(), "Corvane Cloud Agent support is not enabled yet");
    ProviderConfig empty{"openai", "https://api.openai.com/v1", "gpt", SecretBytes()};
    EXPECT_EQ(load_api_key(empty).error_text(), "The API key is missing from settings.json");
    ProviderConfig present{"openai", "https://api.openai.com/v1", "gpt", SecretBytes("sk-1")};
    EXPECT_EQ(load_api_key(present).value().view(), "sk-1");
}

TEST(ModelConfigJson, ReadDefaultsAndWriteOrder) {
    auto read = model_config_from_json(FreeJson::parse(
        R"({"id":"a","name":"A","capability":"text","kind":"openai","baseUrl":"","model":"m","extra":1})"));
    ASSERT_TRUE(read.ok()) << read.error_text();
    EXPECT_EQ(read->description, "");
    EXPECT_TRUE(read->provider.api_key.empty());
    EXPECT_EQ(dump(to_json(read.value())),
              R"({"id":"a","name":"A","description":"","capability":"text","kind":"openai","baseUrl":"","model":"m","apiKey":""})");
    EXPECT_FALSE(model_config_from_json(FreeJson::parse(R"({"id":"a","name":"A","capability":"text","baseUrl":"","model":"m"})")).ok());
    EXPECT_FALSE(model_config_from_json(FreeJson::parse(
        R"({"id":"a","name":"A","capability":"text","kind":"openai","baseUrl":"","model":"m","apiKey":5})")).ok());
}
