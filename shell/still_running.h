#pragma once
// What the user is told the first time a close hides the window while no tray icon is shown:
// that the app keeps running for its shortcuts, how to bring the window back and how to quit.
// In the page's languages, chosen as the page chooses its own. No state: safe from any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::shell {

struct StillRunningNotice {
    std::string summary;
    std::string body;
};

// The app's language code ("en", "zh", "de", "fr", "es", "pt"): the stored preference unless it
// is "system", missing or names no supported language; then the first system language tag that
// names one; else "en". A tag names a language by its primary subtag ("pt-BR" is "pt").
std::string app_language(const std::optional<std::string>& preference, const std::vector<std::string>& system_tags);

// The notice in `language` (English for any other code); `quit_label` is the menu's Quit item.
StillRunningNotice still_running_notice(std::string_view language, std::string_view quit_label);

}  // namespace corvane::shell
