#pragma once
// What the core needs of the desktop shell. The GTK shell and corvane-headless's fake implement it.
// Threads: emit() and post_main() are safe from any thread; everything else runs on the main thread.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/json.h"
#include "lib/result.h"
#include "shortcuts/hotkey.h"
#include "shortcuts/tray_menu.h"

namespace corvane {

class ShellServices {
public:
    virtual ~ShellServices() = default;

    // Any thread. Sends a named event with its payload to every web view, in call order.
    virtual void emit(const std::string& event, const Json& payload) = 0;
    // Any thread. Queues fn to run on the main thread; never waits for it.
    virtual void post_main(std::function<void()> fn) = 0;
    // Main thread. Ends the process with the status; AppState is not torn down.
    virtual void exit(int status) = 0;

    // Main thread. Operations on the window "main"; each answers false when the window is
    // missing or the call failed (callers ignore the answer).
    virtual bool has_window() = 0;
    virtual bool show_window() = 0;
    virtual bool unminimize_window() = 0;
    virtual bool focus_window() = 0;
    virtual bool hide_window() = 0;

    // Main thread. The global-shortcut service: grabs or releases a binding system-wide. The
    // shell calls handle_shortcut_event (app/lifetime.h) on the main thread when a registered
    // binding is pressed. Answers the service's text on failure.
    virtual Result<void> register_shortcut(const shortcuts::Hotkey& hotkey) {
        return Error("Global shortcuts are not supported here");
    }
    virtual Result<void> unregister_shortcut(const shortcuts::Hotkey& hotkey) { return {}; }

    // Main thread. Builds the tray icon `id` with its menu; the shell calls
    // handle_tray_menu_event (app/lifetime.h) with the chosen item's id. Answers the shell's text on
    // failure. A shell without a tray accepts it and shows nothing.
    virtual Result<void> build_tray(const std::string& id, const shortcuts::TrayMenu& menu) { return {}; }
    // Main thread. Whether the tray icon `id` exists, and replacing its menu.
    virtual bool has_tray(const std::string& id) { return false; }
    virtual Result<void> set_tray_menu(const std::string& id, const shortcuts::TrayMenu& menu) {
        return Error("Corvane tray icon is unavailable");
    }

    // Any thread but the main thread. Shows the native save dialog (from the main thread, over
    // the window "main") and waits for the user: the chosen path, or nullopt when cancelled.
    // The dialog does not ask before overwriting; the caller decides what to do with a file there.
    struct SaveDialog {
        std::string title;
        std::optional<std::filesystem::path> directory;
        std::string file_name;
        // (name, glob patterns such as "*.png")
        std::vector<std::pair<std::string, std::vector<std::string>>> filters;
    };
    virtual Result<std::optional<std::filesystem::path>> save_dialog(const SaveDialog& dialog) {
        return Error("No save dialog is available");
    }
    // Any thread. Opens a file or directory with the desktop's default application for it. Not
    // bound by the page's URL rules: the core decides what it opens.
    virtual Result<void> open_path(const std::filesystem::path& path) { return Error("No opener is available"); }
};

}  // namespace corvane
