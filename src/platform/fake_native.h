#pragma once
// A fake native module for tests and corvane-headless: an in-memory clipboard with a change
// count, a scripted frontmost application, a scripted answer for replacing a selection, and the
// desktop's selection-capture request. Safe from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/result.h"

namespace corvane::platform::fake {

struct Frontmost {
    int32_t process_id = 0;
    std::string application_id;
    std::string window_title;
};

// A request to replace a selection, as the fake received it.
struct SelectionRequest {
    int32_t process_id = 0;
    std::string expected_text;
    std::string replacement;
    std::string window_title;
    int64_t clipboard_sequence = 0;
};

// Plugs the fake into the core's native table and resets its state.
void install();

#ifdef CORVANE_TEST_HOOKS
// The test build scripts the fake (the driver's harness, the tests); the product driver only
// installs it.

// Puts text or file paths on the clipboard (each call moves the change count).
void set_clipboard_text(const std::string& text, const Frontmost& frontmost);
void set_clipboard_paths(const std::vector<std::string>& paths, const Frontmost& frontmost);
// The last text the application wrote to the clipboard, if any.
std::optional<std::string> written_clipboard();
// What replacing a selection answers: 1, 0 or -1.
void set_selection_outcome(int32_t answer);
// The arguments of the last request to replace a selection, if any.
std::optional<SelectionRequest> last_selection_request();
// Makes the next capture JSON this exact text (none: built from the clipboard); null_answer
// makes it answer NULL.
void set_capture_json_override(std::optional<std::string> json, bool null_answer = false);
// Plays a selection-capture request of the desktop: like the native module, it puts the
// selection on the clipboard, leaves a pending payload for the next capture and calls the
// installed callback. Fails with the desktop's text when nothing usable was selected.
Result<void> service_request(const std::optional<std::string>& text, const std::vector<std::string>& paths,
                             const Frontmost& frontmost);
int64_t change_count();
#endif

}  // namespace corvane::platform::fake
