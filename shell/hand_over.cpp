/*
 * Sorts the launch arguments into a selection or file request, reads that request through the
 * native module in the launching process, and has the running process act on it. The request
 * passes through as a string this code does not look into, and a refusal comes back as text for
 * the user.
 */
#include "hand_over.h"

#include <gio/gio.h>

#include <cstdio>
#include <memory>
#include <sys/stat.h>

#include "app/app.h"
#include "app_config.h"
#include "corvane_native.h"
#include "notification.h"

namespace corvane::shell {

namespace {

// The native module calls activate_window without any argument, so handle_hand_over stores the app
// here before each call.
App* g_activated_app = nullptr;

void activate_window() {
    if (!g_activated_app) return;
    g_activated_app->shell().show_window();
    g_activated_app->shell().focus_window();
}

// lstat does not follow links, so a dangling symlink still counts as existing.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// An existing file wins over every other reading, even one named `-x`. Otherwise `-x` is dropped,
// while `notes.txt` is kept though missing.
HandOverArgs hand_over_args(const std::vector<std::string>& args) {
    HandOverArgs out;
    for (const auto& arg : args) {
        if (arg == "--send-selection") {
            out.send_selection = true;
            continue;
        }
        if (arg.empty()) continue;
        if (!exists(arg)) {
            if (arg.front() == '-') continue;
            std::unique_ptr<char, decltype(&g_free)> scheme(g_uri_parse_scheme(arg.c_str()), &g_free);
            if (scheme) {
                if (g_ascii_strcasecmp(scheme.get(), "file") != 0) continue;
                char* host = nullptr;
                std::unique_ptr<char, decltype(&g_free)> path(g_filename_from_uri(arg.c_str(), &host, nullptr), &g_free);
                // Files of another host are not ours to read.
                bool local = !host || g_ascii_strcasecmp(host, "localhost") == 0;
                g_free(host);
                if (path && local) out.paths.emplace_back(path.get());
                continue;
            }
        }
        out.paths.push_back(arg);
    }
    // Files given with --send-selection are what the user picked.
    if (!out.paths.empty()) out.send_selection = false;
    return out;
}

std::optional<std::string> read_hand_over(const HandOverArgs& args) {
    std::vector<const char*> paths;
    for (const auto& p : args.paths) paths.push_back(p.c_str());
    // The pointers borrow the strings in args.paths. The result is copied before it is freed.
    char* request = cv_read_service_request(paths.empty() ? nullptr : paths.data(), static_cast<int32_t>(paths.size()));
    if (!request) return std::nullopt;
    std::string out = request;
    cv_free_string(request);
    return out;
}

HandOffAnswer handle_hand_over(App& app, const std::string& request) {
    g_activated_app = &app;
    char* error = nullptr;
    int32_t handled = cv_handle_service_request(request.c_str(), &activate_window, &error);
    HandOffAnswer answer;
    answer.ok = handled == 1;
    if (!answer.ok) answer.text = error ? error : "";
    cv_free_string(error);
    return answer;
}

void report_refusal(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    // Blocks the calling thread for up to 5 seconds.
    show_notification(std::string(config::k_product_name), text, /*wait=*/true);
}

}  // namespace corvane::shell
