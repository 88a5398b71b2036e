/*
 * Plays the native module against one in-memory State, with the file replacement alone acting on
 * the real disk. The scripting functions change the state, and the core sees it through the table
 * that install() plugs in. Each access to the state takes g_mutex, but calls out to the core are
 * made after releasing it, because the core may call straight back into the table. Every clipboard
 * change moves change_count, which is how a pending service payload is recognised as stale.
 */
#include "platform/fake_native.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lib/json.h"
#include "platform/native_table.h"

namespace corvane::platform::fake {

namespace {

struct State {
    std::optional<std::string> text;
    std::vector<std::string> paths;
    Frontmost frontmost;
    int64_t change_count = 0;
    std::optional<std::string> written;
    int32_t selection_answer = 1;
    std::optional<SelectionRequest> selection_request;
    // Stays in force for later captures too, until it is set again or install() resets the state.
    std::optional<std::string> json_override;
    bool null_answer = false;
    std::optional<std::string> pending_service;
    // The value of change_count when pending_service was made.
    int64_t pending_sequence = 0;
    cv_service_callback callback = nullptr;
};

std::mutex g_mutex;
State g_state;

// The caller must hold g_mutex; locking it here again would deadlock. Text is reported only when
// there are no paths.
std::string capture_json_locked(const State& s) {
    Json j = Json::object();
    j["processId"] = s.frontmost.process_id;
    j["applicationId"] = s.frontmost.application_id;
    j["windowTitle"] = s.frontmost.window_title;
    j["clipboardSequence"] = s.change_count;
    j["filePaths"] = s.paths;
    j["text"] = s.paths.empty() && s.text ? Json(*s.text) : Json(nullptr);
    return dump(j);
}

char* duplicate(const std::string& s) {
    char* out = static_cast<char*>(std::malloc(s.size() + 1));
    std::memcpy(out, s.c_str(), s.size() + 1);
    return out;
}

// A pending service payload comes first, then the scripted NULL, then the override, then the live
// state. The payload is used up even when stale: if a request left the count at 5 and a write
// moved it to 6, the payload is dropped and the capture is built from the clipboard.
char* fake_capture_clipboard_json() {
    std::lock_guard lock(g_mutex);
    if (g_state.pending_service) {
        std::string payload = std::move(*g_state.pending_service);
        g_state.pending_service.reset();
        // Served only while the clipboard is still what the request put there.
        if (g_state.pending_sequence == g_state.change_count) return duplicate(payload);
    }
    if (g_state.null_answer) return nullptr;
    if (g_state.json_override) return duplicate(*g_state.json_override);
    return duplicate(capture_json_locked(g_state));
}

// Must stay paired with the malloc in duplicate().
void fake_free_string(char* text) { std::free(text); }

int32_t fake_write_clipboard(const char* text) {
    if (!text) return 0;
    std::lock_guard lock(g_mutex);
    // Keeps the frontmost application as it was; only the contents and the count change.
    g_state.text = text;
    g_state.paths.clear();
    g_state.written = text;
    g_state.change_count += 1;
    return 1;
}

int32_t fake_apply_selection(int32_t process_id, const char* expected, const char* replacement, const char* title,
                             int64_t sequence) {
    std::lock_guard lock(g_mutex);
    // Recorded whatever the scripted answer is, and the clipboard is left alone. Null pointers
    // become empty strings, since a std::string cannot be built from null.
    g_state.selection_request =
        SelectionRequest{process_id, expected ? expected : "", replacement ? replacement : "", title ? title : "", sequence};
    return g_state.selection_answer;
}

int32_t fake_replace_file(const char* original, const char* replacement) {
    if (!original || !replacement) return 0;
    // The rename consumes the replacement file, and it fails across file systems, which answers 0.
    // No state is touched, so no lock is needed.
    return std::rename(replacement, original) == 0 ? 1 : 0;
}

void fake_install_services_provider(cv_service_callback callback) {
    std::lock_guard lock(g_mutex);
    g_state.callback = callback;
}

}  // namespace

void install() {
    {
        // The lock must end before the table is plugged in: the core may at once reinstall its
        // callback through fake_install_services_provider, which takes g_mutex. That reinstall
        // also restores the callback this reset has just dropped.
        std::lock_guard lock(g_mutex);
        g_state = State{};
    }
    // Filled by position, so the order must match the fields of cv_native_table.
    static const cv_native_table table{
        fake_capture_clipboard_json, fake_free_string,  fake_write_clipboard,
        fake_apply_selection,        fake_replace_file, fake_install_services_provider,
    };
    corvane_set_native_table(&table);
}

#ifdef CORVANE_TEST_HOOKS
void set_clipboard_text(const std::string& text, const Frontmost& frontmost) {
    std::lock_guard lock(g_mutex);
    g_state.text = text;
    g_state.paths.clear();
    g_state.frontmost = frontmost;
    g_state.change_count += 1;
}

void set_clipboard_paths(const std::vector<std::string>& paths, const Frontmost& frontmost) {
    std::lock_guard lock(g_mutex);
    g_state.text.reset();
    g_state.paths = paths;
    g_state.frontmost = frontmost;
    g_state.change_count += 1;
}

std::optional<std::string> written_clipboard() {
    std::lock_guard lock(g_mutex);
    // Holds only what went through fake_write_clipboard; text set by the scripting functions does
    // not show up here.
    return g_state.written;
}

void set_selection_outcome(int32_t answer) {
    std::lock_guard lock(g_mutex);
    g_state.selection_answer = answer;
}

void set_capture_json_override(std::optional<std::string> json, bool null_answer) {
    std::lock_guard lock(g_mutex);
    g_state.json_override = std::move(json);
    g_state.null_answer = null_answer;
}

Result<void> service_request(const std::optional<std::string>& text, const std::vector<std::string>& paths,
                             const Frontmost& frontmost) {
    cv_service_callback callback;
    {
        std::lock_guard lock(g_mutex);
        // Checked before anything changes, so a refused request leaves the clipboard and the count
        // as they were.
        if (paths.empty() && (!text || text->empty()))
            return Error("Select text, files, or a folder before using Corvane.");
        g_state.frontmost = frontmost;
        g_state.paths = paths;
        g_state.text = paths.empty() ? text : std::nullopt;
        g_state.change_count += 1;
        // Built after the count has moved, so the payload carries the same sequence that is stored
        // beside it.
        g_state.pending_service = capture_json_locked(g_state);
        g_state.pending_sequence = g_state.change_count;
        callback = g_state.callback;
    }
    // Called without the lock, because the callback may capture the clipboard, which locks
    // g_mutex.
    if (callback) callback();
    return {};
}

std::optional<SelectionRequest> last_selection_request() {
    std::lock_guard lock(g_mutex);
    return g_state.selection_request;
}

int64_t change_count() {
    std::lock_guard lock(g_mutex);
    return g_state.change_count;
}
#endif

}  // namespace corvane::platform::fake
