#pragma once
// A global shortcut's binding: a set of modifiers and one physical key, named by its W3C key code
// ("Space", "KeyK"). Two bindings with the same modifiers and key are the same binding.
// Safe from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::shortcuts {

enum Modifier : uint8_t {
    k_shift = 1,
    k_control = 2,
    k_alt = 4,
    k_super = 8,
};

struct Hotkey {
    uint8_t modifiers = 0;
    // The W3C code of the key, in its canonical spelling.
    std::string code;

    int modifier_count() const;
    bool operator==(const Hotkey&) const = default;
};

// The hotkey text: tokens separated by "+", white space around a token and letter case ignored,
// modifier names (shift; control or ctrl; alt or option; super, cmd, command or meta) and exactly
// one key (its code, or a letter, digit or common key name as an alias). Nothing when it does not
// parse.
std::optional<Hotkey> parse_hotkey(std::string_view text);
// The canonical form: "shift+", "control+", "alt+", "super+" as present, then the key's code.
std::string format_hotkey(const Hotkey& hotkey);

// A key the shortcuts know: its W3C code and the name of the same physical key in the X keyboard
// description (used by the desktop shell to find the key's keycode whatever the layout).
struct KeyCode {
    std::string_view code;
    std::string_view xkb_name;
};
const std::vector<KeyCode>& key_codes();
// The X keyboard name of a code, or nothing for an unknown code.
std::optional<std::string_view> xkb_key_name(std::string_view code);

}  // namespace corvane::shortcuts
