// The capture entry points and the selection hand-over (a second `corvane --send-selection` or
// `corvane PATH...` process passes what it read to the running one).
#include <unistd.h>

#include <climits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "corvane_native.h"
#include "module.h"
#include "selection_text.h"

namespace corvane::native_x11 {
namespace {

// Guards g_pending and g_callback.
std::mutex g_pending_mutex;
// The last hand-over not yet captured. cv_handle_service_request fills it, replacing an older one,
// and cv_capture_clipboard_json takes it out.
std::optional<nlohmann::json> g_pending;
void (*g_callback)(void) = nullptr;

const char* const k_nothing_selected = "Select text, files, or a folder before using Corvane.";
const char* const k_files_not_copied = "Corvane could not copy the selected files.";
const char* const k_text_not_copied = "Corvane could not copy the selected text.";

// Resolves against this process's working directory, so it has to run in the process that was
// given the relative path. If getcwd fails the path comes back unchanged.
std::string absolute(const char* path) {
    std::string p = path;
    if (!p.empty() && p.front() == '/') return p;
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return p;
    std::string base = cwd;
    // The root directory already ends in a slash: "/" and "a" give "/a", while "/home" and "a"
    // give "/home/a".
    if (base != "/") base += "/";
    return base + p;
}

}  // namespace
}  // namespace corvane::native_x11

using namespace corvane::native_x11;

extern "C" {

// Answers from the pending hand-over if there is a current one, otherwise from a live read of the
// clipboard. Null means that the live read threw.
char* cv_capture_clipboard_json(void) {
    std::optional<nlohmann::json> payload;
    {
        std::lock_guard lock(g_pending_mutex);
        // The swap empties g_pending, so a payload is used at most once and a stale one is dropped
        // here too.
        payload.swap(g_pending);
    }
    // A payload answers only while the clipboard is still what the hand-over put there.
    if (payload && (*payload)["clipboardSequence"].get<int64_t>() == clipboard_sequence()) {
        try {
            return copy_out(payload->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        } catch (const std::exception&) {
        }
    }
    try {
        return copy_out(capture_json_now());
    } catch (const std::exception&) {
        return nullptr;
    }
}

void cv_install_services_provider(void (*callback)(void)) {
    std::lock_guard lock(g_pending_mutex);
    g_callback = callback;
}

// Runs on a connection of its own, opened for this call, and does not touch the clipboard. Given
// paths take precedence over the PRIMARY selection; null means there is no X server.
char* cv_read_service_request(const char* const* paths, int32_t count) {
    auto x = XReader::open();
    if (!x) return nullptr;
    FrontContext context = x->frontmost();
    SelectionContents contents;
    if (paths && count > 0) {
        for (int32_t i = 0; i < count; ++i)
            if (paths[i]) contents.file_paths.push_back(absolute(paths[i]));
    } else {
        contents = x->read_selection("PRIMARY");
    }
    // The 0 only fills the sequence argument. The key is erased because the receiving process sets
    // its own number once it owns the clipboard.
    nlohmann::json request = nlohmann::json::parse(capture_json(context, 0, contents));
    request.erase("clipboardSequence");
    return copy_out(request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Takes the clipboard with the request's files or text, stores the payload for the next capture,
// then activates and notifies. Returns 1 on success; on 0, error_text (if given) holds a message
// made by copy_out.
int32_t cv_handle_service_request(const char* request_json, void (*activate)(void), char** error_text) {
    if (error_text) *error_text = nullptr;
    auto fail = [&](const char* text) {
        if (error_text) *error_text = copy_out(text);
        return 0;
    };
    nlohmann::json request;
    try {
        request = nlohmann::json::parse(request_json ? request_json : "");
    } catch (const std::exception&) {
        return fail(k_nothing_selected);
    }
    if (!request.is_object()) return fail(k_nothing_selected);
    auto text_of = [&](const char* key) {
        auto it = request.find(key);
        return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    nlohmann::json payload = nlohmann::json::object();
    int64_t pid = 0;
    if (auto it = request.find("processId"); it != request.end() && it->is_number_integer()) pid = it->get<int64_t>();
    // An id outside the int32 range becomes 0, for example 4294967296.
    payload["processId"] = pid >= INT32_MIN && pid <= INT32_MAX ? pid : 0;
    payload["applicationId"] = text_of("applicationId");
    payload["windowTitle"] = text_of("windowTitle");
    payload["filePaths"] = nlohmann::json::array();
    payload["text"] = nullptr;

    std::vector<std::string> paths;
    if (auto it = request.find("filePaths"); it != request.end() && it->is_array()) {
        for (const auto& p : *it)
            if (p.is_string() && !p.get<std::string>().empty()) paths.push_back(p.get<std::string>());
    }
    // Files win over text: when there is at least one path, the request's text is ignored and the
    // payload's text stays null.
    if (!paths.empty()) {
        if (!own_clipboard_files(paths)) return fail(k_files_not_copied);
        payload["filePaths"] = paths;
    } else {
        std::string text = text_of("text");
        if (text.empty()) return fail(k_nothing_selected);
        if (!own_clipboard_text(text)) return fail(k_text_not_copied);
        payload["text"] = text;
    }
    // Read after taking the clipboard so that our own change is included; an earlier number would
    // not match in cv_capture_clipboard_json.
    payload["clipboardSequence"] = clipboard_sequence();
    void (*callback)(void) = nullptr;
    {
        std::lock_guard lock(g_pending_mutex);
        g_pending = std::move(payload);
        callback = g_callback;
    }
    // Both calls run after the lock is released. The mutex is not recursive, so a callback that
    // captures at once would deadlock under it.
    if (activate) activate();
    if (callback) callback();
    return 1;
}

}  // extern "C"
