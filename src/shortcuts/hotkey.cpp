/*
 * Turns shortcut text into a Hotkey and back, and maps key codes to X keyboard names. parse_hotkey
 * cuts the text at each "+", then asks modifier_of and after it key_of what the lower-case token
 * means. The table behind key_codes is the single source of spellings: key_of returns codes as
 * written there, so that two ways of typing a binding compare equal and xkb_key_name can find the
 * key. The only shared state is that table, built once and then only read.
 */
#include "shortcuts/hotkey.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>

namespace corvane::shortcuts {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // tolower is undefined for negative values, which a plain char can hold for bytes above 127,
    // hence the cast.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The result points into the caller's text and must not outlive it. Text of nothing but white
// space comes back empty.
std::string_view trim(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

// The X names stand for positions, not letters: KeyQ is AD01 even on a layout where that key types
// something else. The views point at string literals, so they stay valid for the whole run.
std::vector<KeyCode> make_key_codes() {
    std::vector<KeyCode> keys = {
        {"KeyA", "AC01"}, {"KeyB", "AB05"}, {"KeyC", "AB03"}, {"KeyD", "AC03"}, {"KeyE", "AD03"},
        {"KeyF", "AC04"}, {"KeyG", "AC05"}, {"KeyH", "AC06"}, {"KeyI", "AD08"}, {"KeyJ", "AC07"},
        {"KeyK", "AC08"}, {"KeyL", "AC09"}, {"KeyM", "AB07"}, {"KeyN", "AB06"}, {"KeyO", "AD09"},
        {"KeyP", "AD10"}, {"KeyQ", "AD01"}, {"KeyR", "AD04"}, {"KeyS", "AC02"}, {"KeyT", "AD05"},
        {"KeyU", "AD07"}, {"KeyV", "AB04"}, {"KeyW", "AD02"}, {"KeyX", "AB02"}, {"KeyY", "AD06"},
        {"KeyZ", "AB01"},
        {"Digit1", "AE01"}, {"Digit2", "AE02"}, {"Digit3", "AE03"}, {"Digit4", "AE04"}, {"Digit5", "AE05"},
        {"Digit6", "AE06"}, {"Digit7", "AE07"}, {"Digit8", "AE08"}, {"Digit9", "AE09"}, {"Digit0", "AE10"},
        {"Minus", "AE11"}, {"Equal", "AE12"}, {"Backquote", "TLDE"}, {"BracketLeft", "AD11"},
        {"BracketRight", "AD12"}, {"Backslash", "BKSL"}, {"Semicolon", "AC10"}, {"Quote", "AC11"},
        {"Comma", "AB08"}, {"Period", "AB09"}, {"Slash", "AB10"}, {"IntlBackslash", "LSGT"},
        {"Space", "SPCE"}, {"Enter", "RTRN"}, {"Tab", "TAB"}, {"Escape", "ESC"}, {"Backspace", "BKSP"},
        {"Delete", "DELE"}, {"Insert", "INS"}, {"Home", "HOME"}, {"End", "END"}, {"PageUp", "PGUP"},
        {"PageDown", "PGDN"}, {"ArrowUp", "UP"}, {"ArrowDown", "DOWN"}, {"ArrowLeft", "LEFT"},
        {"ArrowRight", "RGHT"}, {"CapsLock", "CAPS"}, {"NumLock", "NMLK"}, {"ScrollLock", "SCLK"},
        {"PrintScreen", "PRSC"}, {"Pause", "PAUS"}, {"ContextMenu", "COMP"},
        {"Numpad0", "KP0"}, {"Numpad1", "KP1"}, {"Numpad2", "KP2"}, {"Numpad3", "KP3"}, {"Numpad4", "KP4"},
        {"Numpad5", "KP5"}, {"Numpad6", "KP6"}, {"Numpad7", "KP7"}, {"Numpad8", "KP8"}, {"Numpad9", "KP9"},
        {"NumpadDecimal", "KPDL"}, {"NumpadAdd", "KPAD"}, {"NumpadSubtract", "KPSU"},
        {"NumpadMultiply", "KPMU"}, {"NumpadDivide", "KPDV"}, {"NumpadEnter", "KPEN"}, {"NumpadEqual", "KPEQ"},
        {"AudioVolumeMute", "MUTE"}, {"AudioVolumeDown", "VOL-"}, {"AudioVolumeUp", "VOL+"},
    };
    static constexpr std::array<std::string_view, 24> k_function = {
        "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12",
        "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24"};
    static constexpr std::array<std::string_view, 24> k_function_xkb = {
        "FK01", "FK02", "FK03", "FK04", "FK05", "FK06", "FK07", "FK08", "FK09", "FK10", "FK11", "FK12",
        "FK13", "FK14", "FK15", "FK16", "FK17", "FK18", "FK19", "FK20", "FK21", "FK22", "FK23", "FK24"};
    // The two arrays are paired by index and must keep the same order: index 4 joins F5 with FK05.
    for (size_t i = 0; i < k_function.size(); ++i) keys.push_back({k_function[i], k_function_xkb[i]});
    return keys;
}

// Other names of keys, lower case, with the code they stand for.
struct Alias {
    std::string_view name;
    std::string_view code;
};
// Names must be lower case to match a token, and codes must be spelled as in make_key_codes, or
// xkb_key_name won't find them.
constexpr std::array<Alias, 15> k_key_aliases = {{
    {"return", "Enter"}, {"esc", "Escape"}, {"del", "Delete"}, {"up", "ArrowUp"}, {"down", "ArrowDown"},
    {"left", "ArrowLeft"}, {"right", "ArrowRight"}, {"pgup", "PageUp"}, {"pgdn", "PageDown"},
    {"backtick", "Backquote"}, {"capslock", "CapsLock"}, {"menu", "ContextMenu"},
    {"printscreen", "PrintScreen"}, {"numpadplus", "NumpadAdd"}, {"numpadminus", "NumpadSubtract"},
}};

std::optional<uint8_t> modifier_of(const std::string& token) {
    if (token == "shift") return k_shift;
    if (token == "control" || token == "ctrl") return k_control;
    if (token == "alt" || token == "option") return k_alt;
    if (token == "super" || token == "cmd" || token == "command" || token == "meta") return k_super;
    return std::nullopt;
}

// Expects a trimmed, lower-case token and tries full codes, then single characters, then aliases.
// "keyk" and "k" both give "KeyK", "7" gives "Digit7" and "esc" gives "Escape". A punctuation
// character gives nothing; its key has to be named, as in "comma".
std::optional<std::string> key_of(const std::string& token) {
    for (const auto& key : key_codes())
        if (lower(key.code) == token) return std::string(key.code);
    if (token.size() == 1) {
        char c = token[0];
        if (c >= 'a' && c <= 'z') return std::string("Key") + static_cast<char>(c - 'a' + 'A');
        if (c >= '0' && c <= '9') return std::string("Digit") + c;
    }
    for (const auto& alias : k_key_aliases)
        if (alias.name == token) return std::string(alias.code);
    return std::nullopt;
}

}  // namespace

// Each modifier has its own bit, so the set bits are the count: shift with super is 1 + 8 = 9,
// binary 1001, which gives 2.
int Hotkey::modifier_count() const { return std::popcount(static_cast<unsigned>(modifiers)); }

// The table is built on the first call; the language makes that initialisation happen once even
// when threads race for it.
const std::vector<KeyCode>& key_codes() {
    static const std::vector<KeyCode> keys = make_key_codes();
    return keys;
}

// The comparison is exact: "KeyK" gives "AC08", while "keyk" gives nothing.
std::optional<std::string_view> xkb_key_name(std::string_view code) {
    for (const auto& key : key_codes())
        if (key.code == code) return key.xkb_name;
    return std::nullopt;
}

// " Ctrl + shift+k" yields the tokens "ctrl", "shift" and "k", so modifiers become 2, then 3, and
// the code is "KeyK". The key may stand anywhere among the modifiers, and a key alone, such as
// "F5", also parses.
std::optional<Hotkey> parse_hotkey(std::string_view text) {
    Hotkey hotkey;
    bool have_key = false;
    while (true) {
        size_t plus = text.find('+');
        std::string token = lower(trim(text.substr(0, plus)));
        // Refuses empty text, a trailing "+" and a doubled one. The plus sign is therefore always
        // a separator and can't name a key.
        if (token.empty()) return std::nullopt;
        if (auto modifier = modifier_of(token)) {
            // Repeating a modifier changes nothing: "ctrl+control+k" still has just the one bit
            // set.
            hotkey.modifiers |= *modifier;
        } else {
            auto code = key_of(token);
            // One unknown token or a second key rejects the whole text, rather than giving a
            // binding the user didn't ask for.
            if (!code || have_key) return std::nullopt;
            hotkey.code = *code;
            have_key = true;
        }
        if (plus == std::string_view::npos) break;
        text.remove_prefix(plus + 1);
    }
    if (!have_key) return std::nullopt;
    return hotkey;
}

// The fixed order gives equal bindings equal text: "k+shift+ctrl" parses and comes out as
// "shift+control+KeyK", which parse_hotkey reads back to the same binding.
std::string format_hotkey(const Hotkey& hotkey) {
    std::string text;
    if (hotkey.modifiers & k_shift) text += "shift+";
    if (hotkey.modifiers & k_control) text += "control+";
    if (hotkey.modifiers & k_alt) text += "alt+";
    if (hotkey.modifiers & k_super) text += "super+";
    return text + hotkey.code;
}

}  // namespace corvane::shortcuts
