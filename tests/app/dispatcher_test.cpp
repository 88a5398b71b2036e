/*
 * Checks how command arguments are read from a JSON payload and how command names are looked up.
 * Each argument test builds an Args from a command name and a parsed payload, then compares the
 * value read or the whole error text, which names both the key and the command. The unsigned
 * integer cases come from a table and run as one test per row, while the command table is only
 * queried, by exact name and as a full list.
 */
#include <gtest/gtest.h>

#include "app/dispatcher.h"

using namespace corvane;

namespace {

struct ArgCase {
    const char* name;
    const char* payload;
    const char* expected; // expected error text, or "ok:<value>"
};

// Folds both outcomes into one string, so that a row needs a single expected field: a payload of 7
// gives "ok:7", and a failure gives its error text unchanged.
std::string read_u64(const Args& args) {
    auto v = args.u64("captureId");
    return v.ok() ? "ok:" + std::to_string(*v) : v.error_text();
}

// The max row is 2^64 - 1, the largest value a u64 holds, so a reading that went through a signed
// or floating type would show.
const ArgCase k_u64_cases[] = {
    {"present", R"({"captureId": 7})", "ok:7"},
    {"max", R"({"captureId": 18446744073709551615})", "ok:18446744073709551615"},
    {"missing", R"({})", "invalid args `captureId` for command `cancel_capture`: command cancel_capture missing required key captureId"},
    {"string", R"({"captureId": "7"})", "invalid args `captureId` for command `cancel_capture`: invalid type: string \"7\", expected u64"},
    {"negative", R"({"captureId": -1})", "invalid args `captureId` for command `cancel_capture`: invalid value: integer `-1`, expected u64"},
    {"fraction", R"({"captureId": 1.5})", "invalid args `captureId` for command `cancel_capture`: invalid type: floating point `1.5`, expected u64"},
    {"null", R"({"captureId": null})", "invalid args `captureId` for command `cancel_capture`: invalid type: null, expected u64"},
};

class U64Args : public ::testing::TestWithParam<ArgCase> {};

TEST_P(U64Args, ReadsOrFailsWithTheOuterText) {
    const auto& c = GetParam();
    Args args("cancel_capture", Json::parse(c.payload));
    EXPECT_EQ(read_u64(args), c.expected);
}

// The row's name becomes part of the test's name, so it must be unique and free of spaces and
// dashes.
INSTANTIATE_TEST_SUITE_P(Table, U64Args, ::testing::ValuesIn(k_u64_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Args, OptionalValuesTreatMissingAndNullAsAbsent) {
    Args missing("apply_agent_changes", Json::parse("{}"));
    Args null_value("apply_agent_changes", Json::parse(R"({"paths": null})"));
    Args empty("apply_agent_changes", Json::parse(R"({"paths": []})"));
    Args wrong("apply_agent_changes", Json::parse(R"({"paths": [1]})"));
    EXPECT_FALSE(missing.optional_text_list("paths")->has_value());
    EXPECT_FALSE(null_value.optional_text_list("paths")->has_value());
    // The outer result says that the reading worked, the inner optional whether a list was given;
    // an empty list counts as given.
    ASSERT_TRUE(empty.optional_text_list("paths")->has_value());
    EXPECT_TRUE((*empty.optional_text_list("paths"))->empty());
    EXPECT_EQ(wrong.optional_text_list("paths").error_text(),
              "invalid args `paths` for command `apply_agent_changes`: invalid type: integer `1`, expected a string");
}

TEST(Args, TextAndBooleanTypeErrors) {
    Args args("set_workspace_access", Json::parse(R"({"enabled": "yes", "value": 5})"));
    EXPECT_EQ(args.boolean("enabled").error_text(),
              "invalid args `enabled` for command `set_workspace_access`: invalid type: string \"yes\", expected a boolean");
    EXPECT_EQ(args.text("value").error_text(),
              "invalid args `value` for command `set_workspace_access`: invalid type: integer `5`, expected a string");
}

TEST(Args, TextViewAnswersWhatTextAnswers) {
    Args args("diff_agent_change", Json::parse(R"({"original": "a\nb", "proposed": 5, "empty": ""})"));
    EXPECT_EQ(*args.text_view("original"), "a\nb");
    EXPECT_EQ(*args.text_view("empty"), "");
    // One key holds the wrong type and the other is absent, which covers both ways to fail.
    for (const char* key : {"proposed", "missing"}) {
        SCOPED_TRACE(key);
        ASSERT_FALSE(args.text_view(key).ok());
        EXPECT_EQ(args.text_view(key).error_text(), args.text(key).error_text());
    }
}

TEST(CommandTable, NamesMatchExactlyAndCaseSensitively) {
    const auto& table = command_table();
    EXPECT_NE(table.find("get_platform_compatibility"), nullptr);
    EXPECT_EQ(table.find("Get_platform_compatibility"), nullptr);
    EXPECT_EQ(command_not_found("Quit_App"), "Command Quit_App not found");
    // Every registered name appears once.
    auto names = table.names();
    // adjacent_find only compares neighbours, so duplicates have to be sorted together first.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

}  // namespace
