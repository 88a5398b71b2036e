/*
 * Checks a JSON parser that names a problem with its line and column. A table compares either the
 * dumped value or the error of each text, and separate tests cover the nesting limit and the
 * choice of which duplicate keys are errors.
 */
#include <gtest/gtest.h>

#include "lib/strict_json.h"

using namespace corvane;

namespace {

struct Case {
    const char* text;
    const char* result;  // dump of the value, or "error:<message>"
};

// Columns count from 1. In {"a":1} {} the trailing text starts at column 9, and a repeated key is
// reported at the colon after it, column 11 in {"a":1,"a":2}. The number 18446744073709551616 is
// one more than 64 unsigned bits hold, so it comes back as a floating-point value.
const Case k_cases[] = {
    {R"({"a":1,"b":[true,null,"x"]})", R"({"a":1,"b":[true,null,"x"]})"},
    {R"(  -0  )", "0"},
    {R"(-12)", "-12"},
    {R"(18446744073709551616)", "1.8446744073709552e+19"},
    {R"(1e2)", "100.0"},
    {R"("\u00e9\ud83d\ude00")", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
    {R"({"a":1,"a":2})", "error:duplicate field `a` at line 1 column 11"},
    {R"({"a":1} {})", "error:trailing characters at line 1 column 9"},
    {R"([1,])", "error:expected value at line 1 column 4"},
    {R"(01)", "error:invalid number at line 1 column 2"},
    {"\"a\x01\"", "error:control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"\"\xff\"", "error:invalid unicode code point at line 1 column 2"},
    {R"("\ud800")", "error:lone leading surrogate in hex escape at line 1 column 8"},
    {"{\n\"a\" 1}", "error:expected `:` at line 2 column 5"},
    // Columns count characters across runs of plain text, escapes and multi-byte characters.
    {"[\"plain text\", \"caf\xC3\xA9 and more\x01\"]",
     "error:control character (\\u0000-\\u001F) found while parsing a string at line 1 column 30"},
    {"[\"ab\\\"cd\\\\ef\xE2\x82\xAC gh\xff\"]", "error:invalid unicode code point at line 1 column 17"},
    {"{\"k\":\"x y\"}\n \"", "error:trailing characters at line 2 column 2"},
    {"[\"ab\\\"cd\\\\ef\xE2\x82\xAC gh\", \"\"]", "[\"ab\\\"cd\\\\ef\xE2\x82\xAC gh\",\"\"]"},
};

class StrictJson : public ::testing::TestWithParam<Case> {};

TEST_P(StrictJson, ParsesOrNamesTheProblem) {
    auto parsed = strict_json::parse(GetParam().text);
    std::string got = parsed.ok() ? dump(parsed.value()) : "error:" + parsed.error_text();
    EXPECT_EQ(got, GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(Table, StrictJson, ::testing::ValuesIn(k_cases));

TEST(StrictJsonLimits, DeepNestingIsRefusedInsteadOfOverflowingTheStack) {
    // None of these brackets is closed, so the text would be refused even without a limit. That is
    // why the message is checked below and not just the failure.
    std::string deep(100000, '[');
    auto parsed = strict_json::parse(deep);
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(parsed.error_text().find("recursion limit exceeded"), std::string::npos);
}

TEST(StrictJsonLimits, DuplicatePolicyAndMemberChecksSeeDepth) {
    strict_json::Options options;
    // Only a repeated "v" at depth 1 is an error, which the last check shows to be the outermost
    // object.
    options.duplicate_is_error = [](size_t depth, const std::string& key) { return depth == 1 && key == "v"; };
    // Both repeats pass: "x" is at depth 1 but is not "v", and the repeated "v" lies in the nested
    // object.
    EXPECT_TRUE(strict_json::parse(R"({"x":1,"x":2,"o":{"v":1,"v":2}})", options).ok());
    // Where a duplicate is allowed the later value wins, so 2 replaces 1.
    EXPECT_EQ(dump(*strict_json::parse(R"({"x":1,"x":2})", options)), R"({"x":2})");
    EXPECT_FALSE(strict_json::parse(R"({"v":1,"v":2})", options).ok());
}

}  // namespace
