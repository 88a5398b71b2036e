// The window's title bar menu takes the tray menu's items, without "show".
#include <gtest/gtest.h>

#include "title_bar.h"

using corvane::shell::title_bar_items;
using corvane::shortcuts::TrayMenu;

namespace {

// A `{}` entry in either menu is a separator; the others pair an id with a label.
struct ItemsCase {
    const char* name;
    TrayMenu tray;
    TrayMenu expected;
};

class TitleBarItems : public ::testing::TestWithParam<ItemsCase> {};

TEST_P(TitleBarItems, AreTheTraysButShow) { EXPECT_EQ(title_bar_items(GetParam().tray), GetParam().expected); }

// In the second case, removing show joins the two leading separators, and settings is followed by
// two more. Ends are trimmed and runs folded, so eight entries become settings, one separator,
// quit.
INSTANTIATE_TEST_SUITE_P(
    Cases, TitleBarItems,
    ::testing::Values(
        ItemsCase{"TheTrayMenu",
                  {{"show", "Show Corvane"}, {"capture", "Use"}, {}, {"settings", "Settings"}, {}, {"quit", "Quit"}},
                  {{"capture", "Use"}, {}, {"settings", "Settings"}, {}, {"quit", "Quit"}}},
        ItemsCase{"NoSeparatorAtTheEndsOrTwice",
                  {{}, {"show", "Show"}, {}, {"settings", "S"}, {}, {}, {"quit", "Q"}, {}},
                  {{"settings", "S"}, {}, {"quit", "Q"}}},
        ItemsCase{"NothingButShow", {{"show", "Show"}, {}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
