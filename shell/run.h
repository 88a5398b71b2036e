#pragma once
// Start-up of the desktop application: builds the application context on its own thread, builds
// the application (display, single instance), then hands the main thread to the event loop.
//   corvane [--test-stdin] [URL...] [--send-selection | PATH...]
// --send-selection hands the PRIMARY selection of the frontmost application, and PATH... the
// given files, to the running process (or to this one once it is set up) as a capture.
// --test-stdin (test builds only): standard input carries lines {"id": N, "js": "<async body>"};
// each body runs in the page once it has loaded and its outcome is printed as one line
// {"id": N, "ok": true, "value": V} or {"id": N, "ok": false, "error": "text"}.
#include <string>
#include <vector>

namespace corvane::shell {

[[noreturn]] void run(int argc, char** argv);

// The application context the shell is built from.
struct AppContext {
    std::vector<std::string> languages;
    std::string start_page;
};

}  // namespace corvane::shell
