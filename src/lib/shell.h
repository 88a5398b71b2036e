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

    // Main thread. Builds the tray icon "main" with its menu (see shortcuts/tray.h); the shell
    // calls back tray_menu_event with the item id. Answers the shell's text on failure.
    virtual Result<void> build_tray(const std::vector<std::pair<std::string, std::string>>& items) {
        return {};
    }
    // Main thread. Replaces the labels of the tray menu's items.
    virtual Result<void> set_tray_labels(const std::vector<std::pair<std::string, std::string>>& items) {
        return {};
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
