#pragma once
// The global-shortcut service on X11: key grabs on the root window through keybinder. A binding
// names a physical key by its W3C code; it is grabbed as the keysym that layout group 0 puts on
// that key, and grabbed again when the keymap changes, so it stays on the same physical key.
// Main thread only.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/result.h"
#include "shortcuts/hotkey.h"

namespace corvane::shell {

class GlobalShortcuts {
public:
    // Called from an idle callback on the main thread (not inside the event filter) with the
    // binding and the key press's X server time.
    using PressHandler = std::function<void(const shortcuts::Hotkey&, guint32 time)>;

    explicit GlobalShortcuts(PressHandler on_press);
    ~GlobalShortcuts();
    GlobalShortcuts(const GlobalShortcuts&) = delete;
    GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

    Result<void> add(const shortcuts::Hotkey& hotkey);
    Result<void> remove(const shortcuts::Hotkey& hotkey);

    // The GTK accelerator that grabs the binding on the current keymap.
    static Result<std::string> accelerator_for(const shortcuts::Hotkey& hotkey);

private:
    struct Bound {
        GlobalShortcuts* owner;
        shortcuts::Hotkey hotkey;
        std::string accelerator;
        // Whether the accelerator is grabbed now (a keymap change can make a grab fail).
        bool grabbed = true;
    };
    static void on_key(const char* keystring, void* data);
    static void on_keys_changed(GdkKeymap*, gpointer self);
    void rebind_all();

    PressHandler m_on_press;
    std::vector<std::unique_ptr<Bound>> m_bound;
    GdkKeymap* m_keymap = nullptr;
    gulong m_keys_changed = 0;
};

}  // namespace corvane::shell
