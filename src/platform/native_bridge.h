#pragma once
// The core side of the native bridge: typed wrappers around the native module's functions, with
// their error texts. Threads: capture_clipboard, write_clipboard and apply_selection on the main
// thread; replace_file and try_cheap_snapshot from any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "platform/native_table.h"

namespace corvane::platform {

struct NativeCapture {
    std::optional<std::string> text;
    std::vector<std::string> file_paths;
    int32_t process_id = 0;
    int64_t window_handle = 0;
    std::string application_id;
    std::string window_title;
    int64_t clipboard_sequence = 0;
    bool operator==(const NativeCapture&) const = default;
};

// Reads the capture JSON strictly; every problem is "Invalid native clipboard snapshot".
Result<NativeCapture> parse_native_capture(std::string_view json);

}  // namespace corvane::platform

enum class SelectionApplyOutcome { Applied, NotVerified, AccessibilityOff };

// The desktop's clipboard, selection and files, through the native module table.
namespace corvane::platform::desktop {

Result<NativeCapture> capture_clipboard();
Result<void> write_clipboard(std::string_view text);
Result<SelectionApplyOutcome> apply_selection(int32_t process_id, int64_t window_handle, std::string_view expected_text,
                                              std::string_view replacement, std::string_view expected_window_title,
                                              int64_t clipboard_sequence);
Result<void> replace_file(const std::filesystem::path& original, const std::filesystem::path& replacement);
// True when a copy-on-write clone of `source` was made at `destination` (which must not exist).
Result<bool> try_cheap_snapshot(const std::filesystem::path& source, const std::filesystem::path& destination);
// Installs the desktop's selection-capture entry with `callback` (kept for a table plugged later).
void install_services_provider(cv_service_callback callback);

}  // namespace corvane::platform::desktop
