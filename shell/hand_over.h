#pragma once
// The desktop's selection hand-over: `corvane --send-selection` (the PRIMARY selection of the
// frontmost application) and `corvane PATH...` (files, as a file manager passes them). The
// launching process reads the request at its start; the running process handles it on its main
// thread as the capture entry of the desktop.
#include <optional>
#include <string>
#include <vector>

#include "single_instance.h"

namespace corvane {
class App;
}

namespace corvane::shell {

// What the arguments ask for: the selection, paths, or nothing (a plain launch).
struct HandOverArgs {
    bool send_selection = false;
    std::vector<std::string> paths;
    bool any() const { return send_selection || !paths.empty(); }
};
// `--send-selection`, or every argument that is a `file:` URL or has no URL scheme (an existing
// file always counts as a path). Other options and URLs are left to the rest of the shell.
HandOverArgs hand_over_args(const std::vector<std::string>& args);

// Launching side: the request as read now from the desktop; none without an X display.
std::optional<std::string> read_hand_over(const HandOverArgs& args);

// Running side, main thread: copies the request to the clipboard, stores it for the next
// capture, shows and focuses the window and starts the capture. Refused: nothing of that.
HandOffAnswer handle_hand_over(App& app, const std::string& request);

// Tells the user a hand-over was refused: a desktop notification and a line on standard error.
void report_refusal(const std::string& text);

}  // namespace corvane::shell
