/*
 * Checks how the text of a keyboard shortcut is read into a binding and written back. Texts go
 * through `parse_hotkey`, and what parses is compared through `format_hotkey`, whose output must
 * itself parse to an equal binding. Separate tests cover equality, the count of modifiers and the
 * table that links key codes to XKB key names. Nothing is registered with a desktop, and the cases
 * share no state.
 */
#include <gtest/gtest.h>

#include "shortcuts/hotkey.h"

using namespace corvane::shortcuts;

namespace {

struct ParseCase {
    const char* text;
    const char* canonical;  // nullptr: does not parse
};

// GoogleTest finds this overload by argument type and prints the quoted text for a failing case,
// rather than the bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class HotkeyParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(HotkeyParse, ParsesToTheCanonicalForm) {
    const ParseCase& c = GetParam();
    auto parsed = parse_hotkey(c.text);
    // A rejected text has no canonical form to compare, so the case ends here. The message formats
    // the unexpected result, and is evaluated only when the expectation fails, so the empty
    // optional is not dereferenced on success.
    if (!c.canonical) {
        EXPECT_FALSE(parsed.has_value()) << c.text << " parsed as " << format_hotkey(*parsed);
        return;
    }
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(format_hotkey(*parsed), c.canonical);
    // The canonical form reads back as the same binding.
    auto again = parse_hotkey(format_hotkey(*parsed));
    // ASSERT guards the dereference on the next line.
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *parsed);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, HotkeyParse,
    ::testing::Values(
        // The six texts the page offers, as written.
        ParseCase{"shift+super+Space", "shift+super+Space"}, ParseCase{"shift+super+KeyK", "shift+super+KeyK"},
        ParseCase{"shift+alt+Space", "shift+alt+Space"}, ParseCase{"alt+super+Space", "alt+super+Space"},
        ParseCase{"alt+super+KeyK", "alt+super+KeyK"}, ParseCase{"shift+super+KeyP", "shift+super+KeyP"},
        // Order, letter case, white space and aliases are normalised.
        ParseCase{"Super+SHIFT+space", "shift+super+Space"}, ParseCase{" shift + super + keyk ", "shift+super+KeyK"},
        ParseCase{"ctrl+option+K", "control+alt+KeyK"}, ParseCase{"cmd+shift+5", "shift+super+Digit5"},
        ParseCase{"command+meta+F12", "super+F12"}, ParseCase{"control+alt+super+shift+ArrowLeft",
                                                              "shift+control+alt+super+ArrowLeft"},
        ParseCase{"alt+esc", "alt+Escape"}, ParseCase{"shift+alt+numpad7", "shift+alt+Numpad7"},
        // A repeated modifier is still one modifier.
        ParseCase{"shift+shift+KeyA", "shift+KeyA"},
        // No modifier parses (the two-modifier rule is the caller's).
        ParseCase{"KeyK", "KeyK"},
        // Not a binding.
        ParseCase{"", nullptr}, ParseCase{"shift+super", nullptr}, ParseCase{"shift+super+", nullptr},
        ParseCase{"shift++KeyK", nullptr}, ParseCase{"shift+super+KeyK+KeyP", nullptr},
        ParseCase{"shift+super+Kay", nullptr}, ParseCase{"hyper+shift+KeyK", nullptr},
        ParseCase{"shift super KeyK", nullptr}, ParseCase{"shift+super+Key K", nullptr}));

// Letter case, modifier order and the short form of the key don't count towards equality, but a
// different modifier or key does. The counts run over distinct modifiers, up to all four.
TEST(Hotkey, IdentityIsModifiersAndKey) {
    EXPECT_EQ(*parse_hotkey("shift+super+KeyK"), *parse_hotkey("SUPER+shift+k"));
    EXPECT_NE(*parse_hotkey("shift+super+KeyK"), *parse_hotkey("shift+alt+KeyK"));
    EXPECT_NE(*parse_hotkey("shift+super+KeyK"), *parse_hotkey("shift+super+KeyP"));
    EXPECT_EQ(parse_hotkey("shift+super+KeyK")->modifier_count(), 2);
    EXPECT_EQ(parse_hotkey("shift+control+alt+super+KeyK")->modifier_count(), 4);
}

TEST(Hotkey, EveryCodeHasAnXkbNameAndReadsBack) {
    // Each code in the table is parsed behind two modifiers, so a code that was added but can't be
    // read, or that reads back as another code, fails here under its own name.
    for (const auto& key : key_codes()) {
        auto parsed = parse_hotkey(std::string("shift+alt+") + std::string(key.code));
        ASSERT_TRUE(parsed.has_value()) << key.code;
        EXPECT_EQ(parsed->code, key.code);
        EXPECT_EQ(xkb_key_name(key.code), key.xkb_name);
    }
    EXPECT_EQ(xkb_key_name("KeyK"), "AC08");
    EXPECT_EQ(xkb_key_name("Space"), "SPCE");
    // The lookup takes the exact code only. Unlike `parse_hotkey`, which reads "keyk" as KeyK, it
    // does not fold letter case.
    EXPECT_FALSE(xkb_key_name("keyk").has_value());
}

}  // namespace
