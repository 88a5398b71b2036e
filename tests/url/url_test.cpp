// The URL parser against a fixture of inputs and outputs generated with Node's URL
// (tests/fixtures/url/generate.js).
#include <gtest/gtest.h>

#include "ai/model_config.h"
#include "support/test_support.h"
#include "url/url.h"

using namespace corvane;

namespace {

// The static local is parsed on the first call only; a later caller gets its own copy of the
// document that is already in memory.
FreeJson fixture() {
    static FreeJson doc = FreeJson::parse(
        test::read_file(std::filesystem::path(CORVANE_SOURCE_DIR) / "tests/fixtures/url/url_cases.json"));
    return doc;
}

// Node reports an empty search or hash both for a missing part and for a bare "?" or "#", so null
// and empty both give "" here. A query of "a=1" gives "?a=1".
std::string prefixed(const std::optional<std::string>& part, const char* prefix) {
    return part && !part->empty() ? prefix + *part : std::string();
}

}  // namespace

TEST(UrlParser, MatchesNodeFixture) {
    auto doc = fixture();
    // An empty or shrunken case list would let the loop below pass without checking anything.
    ASSERT_GT(doc["cases"].size(), 50u);
    for (const auto& c : doc["cases"]) {
        std::string input = c["input"];
        SCOPED_TRACE("input: " + input);
        auto parsed = url::parse(input);
        if (c.contains("failure")) {
            // gtest evaluates the streamed text only when the expectation fails, so href() is
            // reached only when there is a value.
            EXPECT_FALSE(parsed.has_value()) << "parsed as " << parsed->href();
            continue;
        }
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->href(), c["href"].get<std::string>());
        // The parser keeps the scheme without its colon, while Node's protocol includes it.
        EXPECT_EQ(parsed->scheme + ":", c["protocol"].get<std::string>());
        EXPECT_EQ(parsed->username, c["username"].get<std::string>());
        EXPECT_EQ(parsed->password, c["password"].get<std::string>());
        EXPECT_EQ(parsed->host.value_or(""), c["hostname"].get<std::string>());
        EXPECT_EQ(parsed->port ? std::to_string(*parsed->port) : "", c["port"].get<std::string>());
        EXPECT_EQ(parsed->pathname(), c["pathname"].get<std::string>());
        EXPECT_EQ(prefixed(parsed->query, "?"), c["search"].get<std::string>());
        EXPECT_EQ(prefixed(parsed->fragment, "#"), c["hash"].get<std::string>());
    }
}

TEST(UrlParser, EndpointMatchesNodePathSetter) {
    auto doc = fixture();
    for (const auto& c : doc["endpoints"]) {
        std::string base = c["base"], relative = c["relative"];
        SCOPED_TRACE(base + " + " + relative);
        auto joined = ai::endpoint(base, relative);
        ASSERT_TRUE(joined.ok()) << joined.error_text();
        EXPECT_EQ(joined.value(), c["href"].get<std::string>());
    }
}

TEST(UrlForm, DecodesPairsInOrder) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* input;
        Pairs pairs;
    } cases[] = {
        {"", {}},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"&&a=1&&", {{"a", "1"}}},
        {"state=&code", {{"state", ""}, {"code", ""}}},
        {"a=x+y%20z&a=2", {{"a", "x y z"}, {"a", "2"}}},
        {"k%3D=v%3Dw=u", {{"k=", "v=w=u"}}},
        {"bad=%zz%4", {{"bad", "%zz%4"}}},
        {"u=%C3%A9&v=%FF", {{"u", "\xC3\xA9"}, {"v", "\xEF\xBF\xBD"}}},
    };
    // Splitting comes before decoding: "k%3D=v%3Dw=u" is cut at its first plain "=", giving key
    // "k=" and value "v=w=u". Empty pairs vanish, malformed escapes stay as typed, and the lone
    // byte FF becomes U+FFFD.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(url::parse_form_urlencoded(c.input), c.pairs);
    }
}
