/*
 * Checks how a colour scheme is worked out from three sources: a portal reply, the bare value of a
 * change signal and a GSettings nick. Replies are written as GVariant text and parsed in the test
 * body, so a new reply form needs only another row in the table. The last step, turning a scheme
 * into dark or light over GTK's own default, is tested apart from the sources.
 */
#include <gtest/gtest.h>

#include "appearance.h"

using namespace corvane::shell;

namespace {

struct ReplyCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    const char* text;  // GVariant text form of the reply
    // Empty when the reply holds no usable number, which is not the same as NoPreference: int32 -1
    // gives no value, while uint32 7 gives NoPreference.
    std::optional<ColorScheme> scheme;
};

class PortalReply : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(PortalReply, GivesTheSchemeOfEitherReadForm) {
    GError* error = nullptr;
    // With no type passed in, the parser takes it from the text: angle brackets make a variant,
    // and the trailing comma makes a tuple of one.
    GVariant* reply = g_variant_parse(nullptr, GetParam().text, nullptr, nullptr, &error);
    ASSERT_NE(reply, nullptr) << (error ? error->message : "");
    g_variant_ref_sink(reply);
    EXPECT_EQ(scheme_from_reply(reply), GetParam().scheme);
    g_variant_unref(reply);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, PortalReply,
    ::testing::Values(ReplyCase{"ReadOneDark", "(<uint32 1>,)", ColorScheme::Dark},
                      ReplyCase{"ReadOneLight", "(<uint32 2>,)", ColorScheme::Light},
                      ReplyCase{"ReadOneNone", "(<uint32 0>,)", ColorScheme::NoPreference},
                      // Debian 12's portal answers Read with the value wrapped once more.
                      ReplyCase{"ReadDark", "(<<uint32 1>>,)", ColorScheme::Dark},
                      ReplyCase{"ReadLight", "(<<uint32 2>>,)", ColorScheme::Light},
                      // Values the portal does not define mean no preference.
                      ReplyCase{"UnknownNumber", "(<uint32 7>,)", ColorScheme::NoPreference},
                      ReplyCase{"SignedNumber", "(<int32 1>,)", ColorScheme::Dark},
                      ReplyCase{"NotANumber", "(<'dark'>,)", std::nullopt},
                      ReplyCase{"NegativeNumber", "(<int32 -1>,)", std::nullopt},
                      ReplyCase{"NotAVariant", "(uint32 1,)", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Appearance, NoPreferenceKeepsGtksOwnValueAndTheOthersDecide) {
    // Both defaults are tried, because with a single one a result that merely echoed the default
    // could pass for a decision.
    for (bool gtk_default : {false, true}) {
        EXPECT_TRUE(prefers_dark(ColorScheme::Dark, gtk_default));
        EXPECT_FALSE(prefers_dark(ColorScheme::Light, gtk_default));
        EXPECT_EQ(prefers_dark(ColorScheme::NoPreference, gtk_default), gtk_default);
    }
}

TEST(Appearance, GSettingsNicks) {
    EXPECT_EQ(scheme_from_gsettings("prefer-dark"), ColorScheme::Dark);
    EXPECT_EQ(scheme_from_gsettings("prefer-light"), ColorScheme::Light);
    EXPECT_EQ(scheme_from_gsettings("default"), ColorScheme::NoPreference);
    EXPECT_EQ(scheme_from_gsettings(""), ColorScheme::NoPreference);
}

TEST(Appearance, ChangedValueIsTheVariantOfTheSignal) {
    // A new GVariant is floating; sinking it makes the test its owner, so the unref below releases
    // it.
    GVariant* value = g_variant_ref_sink(g_variant_new_uint32(1));
    EXPECT_EQ(scheme_from_value(value), ColorScheme::Dark);
    g_variant_unref(value);
    EXPECT_EQ(scheme_from_value(nullptr), std::nullopt);
}

}  // namespace
