/*
 * Wraps the native module's function table in typed calls that return results with fixed error
 * texts. One mutex guards the table and the services callback; the wrappers copy the table under
 * it and call the native function after releasing it. Texts and paths are refused before the call
 * if they hold a NUL byte, and an absent function pointer counts as a failed call. Captures come
 * back as JSON, which is checked field by field before a NativeCapture is returned. The table and
 * the callback may arrive in either order.
 */
#include "platform/native_bridge.h"

#include <cstdlib>
#include <limits>
#include <mutex>

#include "lib/fs.h"
#include "lib/json.h"
#include "lib/strict_json.h"
#include "lib/utf8.h"

namespace corvane::platform {

namespace {

std::mutex g_table_mutex;
cv_native_table g_table{};
cv_service_callback g_service_callback = nullptr;

// Returns a copy, so one wrapper call works with one table throughout even if another is plugged
// in meanwhile, and native code can call back into the bridge without deadlock.
cv_native_table table() {
    std::lock_guard lock(g_table_mutex);
    return g_table;
}

// A NUL-terminated copy, or none when the text holds a NUL byte.
std::optional<std::string> c_string(std::string_view text) {
    // C code would stop at the first NUL: "a", NUL, "b" would arrive as just "a", a different text
    // or file name.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    return std::string(text);
}

const Error k_invalid_snapshot("Invalid native clipboard snapshot");

}  // namespace

// The paths, process id, application id, window title and sequence are required. The text may be
// missing or null; the window handle may be missing but not null. One bad field rejects the whole
// capture.
Result<NativeCapture> parse_native_capture(std::string_view json) {
    auto parsed = strict_json::parse(json);
    if (!parsed.ok() || !parsed->is_object()) return k_invalid_snapshot;
    const FreeJson& object = parsed.value();
    auto find = [&](const char* key) -> const FreeJson* {
        auto it = object.find(key);
        return it == object.end() ? nullptr : &*it;
    };
    auto integer_in = [](const FreeJson* v, int64_t lo, int64_t hi) -> std::optional<int64_t> {
        if (!v) return std::nullopt;
        // Must come before the signed test, which also accepts unsigned values. Comparing as
        // uint64_t keeps 18446744073709551615 from turning into -1. The lower bound is not tested
        // here, so it must not be above zero; both ranges used below start negative.
        if (v->is_number_unsigned()) {
            uint64_t u = v->get<uint64_t>();
            if (u > static_cast<uint64_t>(hi)) return std::nullopt;
            return static_cast<int64_t>(u);
        }
        if (v->is_number_integer()) {
            int64_t s = v->get<int64_t>();
            if (s < lo || s > hi) return std::nullopt;
            return s;
        }
        return std::nullopt;
    };
    constexpr int64_t i64_min = std::numeric_limits<int64_t>::min();
    constexpr int64_t i64_max = std::numeric_limits<int64_t>::max();

    NativeCapture capture;
    const FreeJson* paths = find("filePaths");
    if (!paths || !paths->is_array()) return k_invalid_snapshot;
    for (const auto& p : *paths) {
        if (!p.is_string()) return k_invalid_snapshot;
        capture.file_paths.push_back(p.get<std::string>());
    }
    // A process id of 3000000000 is above the limit of 2147483647 and rejects the snapshot instead
    // of wrapping in the cast below.
    auto pid = integer_in(find("processId"), std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    if (!pid) return k_invalid_snapshot;
    capture.process_id = static_cast<int32_t>(*pid);
    const FreeJson* app = find("applicationId");
    const FreeJson* title = find("windowTitle");
    if (!app || !app->is_string() || !title || !title->is_string()) return k_invalid_snapshot;
    capture.application_id = app->get<std::string>();
    capture.window_title = title->get<std::string>();
    auto sequence = integer_in(find("clipboardSequence"), i64_min, i64_max);
    if (!sequence) return k_invalid_snapshot;
    capture.clipboard_sequence = *sequence;
    if (const FreeJson* text = find("text"); text && !text->is_null()) {
        if (!text->is_string()) return k_invalid_snapshot;
        capture.text = text->get<std::string>();
    }
    // A present null gives a non-null pointer here, so it reaches integer_in and is refused as no
    // integer.
    if (const FreeJson* handle = find("windowHandle")) {
        auto value = integer_in(handle, i64_min, i64_max);
        if (!value) return k_invalid_snapshot;
        capture.window_handle = *value;
    }
    return capture;
}

namespace desktop {

Result<NativeCapture> capture_clipboard() {
    cv_native_table t = table();
    char* raw = t.capture_clipboard_json ? t.capture_clipboard_json() : nullptr;
    if (!raw) return Error("The clipboard could not be read");
    // Copies the text out, since raw is released next.
    std::string text = utf8::lossy(raw);
    // Uses the same table copy that allocated the text, so the allocator and the release function
    // match even if the table has been swapped. Without free_string, the text is taken to come
    // from malloc.
    if (t.free_string)
        t.free_string(raw);
    else
        std::free(raw);
    return parse_native_capture(text);
}

Result<void> write_clipboard(std::string_view text) {
    auto c = c_string(text);
    if (!c) return Error("Text contains an unsupported null byte");
    cv_native_table t = table();
    if (!t.write_clipboard || t.write_clipboard(c->c_str()) != 1) return Error("The clipboard could not be updated");
    return {};
}

// The unnamed window handle is accepted but not passed on, as the table's function has no
// parameter for it. All three texts are checked before the native call, so a bad one changes
// nothing.
Result<SelectionApplyOutcome> apply_selection(int32_t process_id, int64_t, std::string_view expected_text,
                                              std::string_view replacement, std::string_view expected_window_title,
                                              int64_t clipboard_sequence) {
    auto expected = c_string(expected_text);
    if (!expected) return Error("Invalid source text");
    auto replacing = c_string(replacement);
    if (!replacing) return Error("Invalid replacement text");
    auto title = c_string(expected_window_title);
    if (!title) return Error("Invalid window title");
    cv_native_table t = table();
    int32_t answer = t.apply_selection ? t.apply_selection(process_id, expected->c_str(), replacing->c_str(),
                                                           title->c_str(), clipboard_sequence)
                                       : 0;
    // Any answer other than 1 and -1 becomes NotVerified, as does a table without this function.
    if (answer == 1) return SelectionApplyOutcome::Applied;
    if (answer == -1) return SelectionApplyOutcome::AccessibilityOff;
    return SelectionApplyOutcome::NotVerified;
}

// Paths cross as the file system's bytes: a lossy text conversion could name a different file
// than the one whose hash was checked.
Result<void> replace_file(const std::filesystem::path& original, const std::filesystem::path& replacement) {
    // Both paths are checked before either is handed over, and the error tells which one was bad.
    auto first = c_string(original.native());
    if (!first) return Error("Invalid original file path");
    auto second = c_string(replacement.native());
    if (!second) return Error("Invalid replacement file path");
    cv_native_table t = table();
    if (!t.replace_file || t.replace_file(first->c_str(), second->c_str()) != 1)
        return Error("The system could not atomically replace the file");
    return {};
}

Result<bool> try_cheap_snapshot(const std::filesystem::path& source, const std::filesystem::path& destination) {
    // Only the NUL check matters here; the copy is discarded and the clone gets the original
    // paths. The native table is not involved.
    if (!c_string(source.native())) return Error("Invalid snapshot source path");
    if (!c_string(destination.native())) return Error("Invalid snapshot destination path");
    return fs::clone_file(source, destination);
}

void install_services_provider(cv_service_callback callback) {
    cv_native_table t;
    {
        // Storing the callback and copying the table under one lock pairs with
        // corvane_set_native_table: whichever takes the lock second sees what the other stored, so
        // the callback reaches the table.
        std::lock_guard lock(g_table_mutex);
        g_service_callback = callback;
        t = g_table;
    }
    if (t.install_services_provider) t.install_services_provider(callback);
}

}  // namespace desktop
}  // namespace corvane::platform

extern "C" void corvane_set_native_table(const cv_native_table* table) {
    using namespace corvane::platform;
    cv_service_callback callback;
    cv_native_table t{};
    {
        std::lock_guard lock(g_table_mutex);
        // Null unplugs the module: the empty table makes the wrappers answer their failure
        // results. The contents are copied, so the caller's struct need not outlive the call.
        g_table = table ? *table : cv_native_table{};
        t = g_table;
        callback = g_service_callback;
    }
    // Runs after the lock is released, as the native function may call back into the bridge.
    // Nothing is installed when no callback has been given yet.
    if (callback && t.install_services_provider) t.install_services_provider(callback);
}
