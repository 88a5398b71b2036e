// The notice of a close that hides the window while no tray icon is shown: its language, chosen
// as the page chooses its own, and its Quit label.
#include <gtest/gtest.h>

#include <set>

#include "still_running.h"

using corvane::shell::app_language;
using corvane::shell::still_running_notice;

namespace {

struct LanguageCase {
    const char* name;
    std::optional<std::string> preference;
    std::vector<std::string> system;
    const char* expected;
};

class AppLanguage : public ::testing::TestWithParam<LanguageCase> {};

TEST_P(AppLanguage, IsThePagesLanguage) {
    const LanguageCase& c = GetParam();
    EXPECT_EQ(app_language(c.preference, c.system), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppLanguage,
    ::testing::Values(LanguageCase{"StoredPreference", "fr", {"de-DE"}, "fr"},
                      LanguageCase{"StoredTagByItsPrimarySubtag", "pt-BR", {}, "pt"},
                      LanguageCase{"SystemFollowsTheDesktop", "system", {"es-MX", "de"}, "es"},
                      LanguageCase{"NoPreferenceFollowsTheDesktop", std::nullopt, {"zh-TW"}, "zh"},
                      LanguageCase{"UnsupportedPreferenceFollowsTheDesktop", "ja", {"de-AT"}, "de"},
                      LanguageCase{"FirstSupportedSystemTag", "system", {"ja-JP", "nl", "PT"}, "pt"},
                      LanguageCase{"NothingSupportedIsEnglish", "system", {"ja", "ko"}, "en"},
                      LanguageCase{"NothingAtAllIsEnglish", std::nullopt, {}, "en"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StillRunningNotice, NamesTheMenusQuitItemAndTheWayBack) {
    auto notice = still_running_notice("en", "Quit Corvane");
    EXPECT_EQ(notice.summary, "Corvane is still running");
    EXPECT_EQ(notice.body,
              "It stays open in the background so its keyboard shortcuts keep working. To bring the window back, start "
              "Corvane from the launcher or run corvane. To quit, choose \u201cQuit Corvane\u201d in the window's menu "
              "or press Ctrl+Q in the window.");
    // A label with braces is taken as it is.
    EXPECT_NE(still_running_notice("de", "Beenden {}").body.find("\u201eBeenden {}\u201c"), std::string::npos);
}

TEST(StillRunningNotice, EachLanguageHasItsOwnTextAndOthersAreEnglish) {
    std::set<std::string> summaries;
    for (const char* language : {"en", "zh", "de", "fr", "es", "pt"}) {
        auto notice = still_running_notice(language, "QUIT-LABEL");
        EXPECT_NE(notice.body.find("QUIT-LABEL"), std::string::npos) << language;
        EXPECT_NE(notice.body.find("corvane"), std::string::npos) << language;
        EXPECT_NE(notice.body.find("+Q"), std::string::npos) << language;
        summaries.insert(notice.summary);
    }
    EXPECT_EQ(summaries.size(), 6u);
    EXPECT_EQ(still_running_notice("ja", "x").summary, "Corvane is still running");
}

}  // namespace
