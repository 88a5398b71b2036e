#include "global_shortcuts.h"

#include <X11/XKBlib.h>
#include <gdk/gdkx.h>
#include <keybinder.h>

#include <cstring>

namespace corvane::shell {

namespace {

// keybinder keeps process-wide state; it is set up once, in raw mode: in its default ("cooked")
// mode a modifier that the key's level consumes (Shift) drops out of the grab, so
// "shift+super+KeyK" would grab but never match.
void init_keybinder() {
    static bool done = false;
    if (done) return;
    done = true;
    keybinder_init();
    keybinder_set_use_cooked_accelerators(FALSE);
}

struct XkbFree {
    void operator()(XkbDescPtr xkb) const { XkbFreeKeyboard(xkb, 0, True); }
};

bool same_name(const char* a, std::string_view b) {
    char name[XkbKeyNameLength + 1] = {};
    std::memcpy(name, a, XkbKeyNameLength);
    return b == name;
}

// The keycode of the physical key with this name in the X keyboard description (or an alias).
Result<KeyCode> keycode_of(Display* display, std::string_view xkb_name) {
    std::unique_ptr<XkbDescRec, XkbFree> xkb(XkbGetMap(display, 0, XkbUseCoreKbd));
    if (!xkb) return Error("The X keyboard description is unavailable");
    if (XkbGetNames(display, XkbKeyNamesMask | XkbKeyAliasesMask, xkb.get()) != Success || !xkb->names ||
        !xkb->names->keys)
        return Error("The X keyboard has no key names");
    std::string_view wanted = xkb_name;
    for (int i = 0; xkb->names->key_aliases && i < xkb->names->num_key_aliases; ++i) {
        const XkbKeyAliasRec& alias = xkb->names->key_aliases[i];
        if (same_name(alias.alias, xkb_name)) {
            static thread_local char real[XkbKeyNameLength + 1];
            std::memcpy(real, alias.real, XkbKeyNameLength);
            real[XkbKeyNameLength] = '\0';
            wanted = real;
            break;
        }
    }
    for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code)
        if (same_name(xkb->names->keys[code].name, wanted)) return static_cast<KeyCode>(code);
    return Error("The keyboard has no key " + std::string(xkb_name));
}

}  // namespace

GlobalShortcuts::GlobalShortcuts(PressHandler on_press) : m_on_press(std::move(on_press)) {
    // keybinder works on X11 only; elsewhere (Wayland) every binding is refused.
    GdkDisplay* display = gdk_display_get_default();
    if (display && GDK_IS_X11_DISPLAY(display)) {
        init_keybinder();
        m_keymap = gdk_keymap_get_for_display(display);
        m_keys_changed = g_signal_connect(m_keymap, "keys-changed", G_CALLBACK(&GlobalShortcuts::on_keys_changed), this);
    }
}

GlobalShortcuts::~GlobalShortcuts() {
    if (m_keymap && m_keys_changed) g_signal_handler_disconnect(m_keymap, m_keys_changed);
    for (const auto& bound : m_bound)
        if (bound->grabbed) keybinder_unbind(bound->accelerator.c_str(), &GlobalShortcuts::on_key);
}

Result<std::string> GlobalShortcuts::accelerator_for(const shortcuts::Hotkey& hotkey) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display) || !keybinder_supported())
        return Error("Global shortcuts are not supported on this display");
    auto xkb_name = shortcuts::xkb_key_name(hotkey.code);
    if (!xkb_name) return Error("Unknown key " + hotkey.code);
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    KeyCode keycode = TRY(keycode_of(xdisplay, *xkb_name));
    KeySym keysym = XkbKeycodeToKeysym(xdisplay, keycode, 0, 0);
    const char* name = keysym == NoSymbol ? nullptr : XKeysymToString(keysym);
    if (!name) return Error("The key " + hotkey.code + " has no symbol in the current layout");
    std::string accelerator;
    if (hotkey.modifiers & shortcuts::k_shift) accelerator += "<Shift>";
    if (hotkey.modifiers & shortcuts::k_control) accelerator += "<Control>";
    if (hotkey.modifiers & shortcuts::k_alt) accelerator += "<Alt>";
    if (hotkey.modifiers & shortcuts::k_super) accelerator += "<Super>";
    return accelerator + name;
}

Result<void> GlobalShortcuts::add(const shortcuts::Hotkey& hotkey) {
    for (const auto& bound : m_bound)
        if (bound->hotkey == hotkey) return {};
    std::string accelerator = TRY(accelerator_for(hotkey));
    auto bound = std::make_unique<Bound>(Bound{this, hotkey, accelerator});
    if (!keybinder_bind_full(accelerator.c_str(), &GlobalShortcuts::on_key, bound.get(), nullptr))
        return Error("The key combination is in use by another application");
    m_bound.push_back(std::move(bound));
    return {};
}

Result<void> GlobalShortcuts::remove(const shortcuts::Hotkey& hotkey) {
    for (auto it = m_bound.begin(); it != m_bound.end(); ++it) {
        if ((*it)->hotkey == hotkey) {
            if ((*it)->grabbed) keybinder_unbind((*it)->accelerator.c_str(), &GlobalShortcuts::on_key);
            m_bound.erase(it);
            return {};
        }
    }
    return Error("The shortcut is not registered");
}

void GlobalShortcuts::on_key(const char*, void* data) {
    auto* bound = static_cast<Bound*>(data);
    struct Press {
        GlobalShortcuts* owner;
        shortcuts::Hotkey hotkey;
        guint32 time;
    };
    // keybinder calls this from its event filter; act from the main loop instead.
    auto* press = new Press{bound->owner, bound->hotkey, keybinder_get_current_event_time()};
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            std::unique_ptr<Press> press(static_cast<Press*>(data));
            press->owner->m_on_press(press->hotkey, press->time);
            return G_SOURCE_REMOVE;
        },
        press, nullptr);
}

void GlobalShortcuts::on_keys_changed(GdkKeymap*, gpointer self) { static_cast<GlobalShortcuts*>(self)->rebind_all(); }

void GlobalShortcuts::rebind_all() {
    // Grab each binding again from its code, so it stays on the same physical key. A binding
    // that cannot be grabbed on the new keymap stays registered and is tried again on the next
    // change.
    for (const auto& bound : m_bound) {
        auto accelerator = accelerator_for(bound->hotkey);
        if (!accelerator || (bound->grabbed && *accelerator == bound->accelerator)) continue;
        if (bound->grabbed) keybinder_unbind(bound->accelerator.c_str(), &GlobalShortcuts::on_key);
        bound->accelerator = *accelerator;
        bound->grabbed = keybinder_bind_full(bound->accelerator.c_str(), &GlobalShortcuts::on_key, bound.get(), nullptr);
    }
}

}  // namespace corvane::shell
