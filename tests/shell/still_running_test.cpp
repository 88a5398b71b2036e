// The notice of a close that hides the window while no tray icon is shown: its language, chosen
// as the page chooses its own, and its Quit label.
#include <gtest/gtest.h>

#include <cctype>
#include <regex>
#include <set>
#include <string_view>

#include "still_running.h"
#include "support/test_support.h"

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

// What each language's notice must carry, in that language's own words and quotation marks.
struct NoticeLanguage {
    const char* code;
    const char* launcher;  // the word for the desktop's launcher
    const char* open_quote;
    const char* close_quote;
    const char* quit_keys;
};

const NoticeLanguage k_notice_languages[] = {
    {"en", "launcher", "\u201c", "\u201d", "Ctrl+Q"},
    {"zh", "\u542f\u52a8\u5668", "\u201c", "\u201d", "Ctrl+Q"},
    {"de", "Starter", "\u201e", "\u201c", "Strg+Q"},
    {"fr", "lanceur", "\u00ab\u00a0", "\u00a0\u00bb", "Ctrl+Q"},
    {"es", "lanzador", "\u00ab", "\u00bb", "Ctrl+Q"},
    {"pt", "lan\u00e7ador", "\u201c", "\u201d", "Ctrl+Q"},
};

// Whether `text` names the command `corvane` (lower case, a word of its own), not only the app.
bool names_the_command(const std::string& text) {
    for (size_t at = text.find("corvane"); at != std::string::npos; at = text.find("corvane", at + 1)) {
        const size_t end = at + 7;
        const bool starts = at == 0 || !std::isalnum(static_cast<unsigned char>(text[at - 1]));
        const bool ends = end == text.size() || !std::isalnum(static_cast<unsigned char>(text[end]));
        if (starts && ends) return true;
    }
    return false;
}

class StillRunningNotice : public ::testing::TestWithParam<NoticeLanguage> {};

TEST_P(StillRunningNotice, NamesTheWayBackAndHowToQuitInItsLanguage) {
    const NoticeLanguage& language = GetParam();
    // The language the app chose for a user who asked for it.
    ASSERT_EQ(app_language(std::string(language.code), {}), language.code);
    const std::string quit = "QUIT-LABEL";
    auto notice = still_running_notice(language.code, quit);
    EXPECT_NE(notice.summary.find("Corvane"), std::string::npos) << notice.summary;
    // The way back: the launcher, or running the command.
    EXPECT_NE(notice.body.find(language.launcher), std::string::npos) << notice.body;
    EXPECT_TRUE(names_the_command(notice.body)) << notice.body;
    // How to quit: the menu's own item, quoted as the language quotes, or the key.
    EXPECT_NE(notice.body.find(language.open_quote + quit + language.close_quote), std::string::npos) << notice.body;
    EXPECT_NE(notice.body.find(language.quit_keys), std::string::npos) << notice.body;
    // In that language alone: no other language's words, and a summary of its own.
    for (const auto& other : k_notice_languages) {
        if (std::string_view(other.code) == language.code) continue;
        EXPECT_EQ(notice.body.find(other.launcher), std::string::npos) << other.code << ": " << notice.body;
        EXPECT_NE(notice.summary, still_running_notice(other.code, quit).summary) << other.code;
    }
}

INSTANTIATE_TEST_SUITE_P(Languages, StillRunningNotice, ::testing::ValuesIn(k_notice_languages),
                         [](const auto& info) { return std::string(info.param.code); });

TEST(StillRunningNoticeCoverage, EveryLanguageOfThePageIsChecked) {
    const std::string source = corvane::test::read_file(std::filesystem::path(CORVANE_SOURCE_DIR) / "ui/src/i18n/languages.ts");
    const std::regex code(R"re(\bcode: "([a-z]+)")re");
    std::set<std::string> page;
    for (auto match = std::sregex_iterator(source.begin(), source.end(), code); match != std::sregex_iterator(); ++match)
        page.insert((*match)[1]);
    std::set<std::string> checked;
    for (const auto& language : k_notice_languages) checked.insert(language.code);
    EXPECT_EQ(checked, page);
}

TEST(StillRunningNoticeCoverage, ALanguageWithoutTextsIsEnglishAndTheLabelIsTakenAsItIs) {
    EXPECT_EQ(still_running_notice("ja", "x").body, still_running_notice("en", "x").body);
    EXPECT_EQ(still_running_notice("ja", "x").summary, still_running_notice("en", "x").summary);
    // A label with braces is not a pattern.
    EXPECT_NE(still_running_notice("de", "Beenden {}").body.find("\u201eBeenden {}\u201c"), std::string::npos);
}

}  // namespace
