#pragma once
// The compiled-in application configuration: identity, the main window, the page's security
// policy, the URL schemes and the page permission set. Read-only; safe from any thread.
#include <array>
#include <string_view>

#include "corvane/build_info.h"

namespace corvane::config {

inline constexpr std::string_view k_product_name = "Corvane";
inline constexpr std::string_view k_identifier = "app.corvane.desktop";
inline constexpr std::string_view k_authors = "Corvane";
inline constexpr std::string_view k_description = "Corvane system-wide AI editor";
inline const std::string_view k_version = build_info::k_version;
// The product's download page, which the page offers after a failed update install (ui/src/config.ts).
inline constexpr std::string_view k_download_page_url = "https://corvane.app/download";

// The one window.
inline constexpr std::string_view k_main_window = "main";
inline constexpr int k_window_width = 820;
inline constexpr int k_window_height = 600;
inline constexpr int k_window_min_width = 600;
inline constexpr int k_window_min_height = 440;

// The app-private scheme that serves the embedded page. It is registered only inside the web
// view, never with the desktop, and is neither of the URL schemes below.
inline constexpr std::string_view k_page_scheme = "cvapp";
inline constexpr std::string_view k_page_origin = "cvapp://localhost";
inline constexpr std::string_view k_start_url = "cvapp://localhost/";
// The command-call and file-asset origins the policy names. This shell carries commands over a
// script message handler and serves no files, so these sources admit nothing.
inline constexpr std::string_view k_ipc_scheme = "cvipc:";
inline constexpr std::string_view k_ipc_origin = "http://ipc.localhost";
inline constexpr std::string_view k_file_asset_scheme = "cvasset:";
inline constexpr std::string_view k_file_asset_origin = "http://asset.localhost";
inline constexpr std::string_view k_dev_origin = "http://localhost:3000";

// The URL schemes the desktop hands to the application.
inline constexpr std::array<std::string_view, 2> k_url_schemes = {"corvane", "corvane-dev"};

// The self-updater's public key: a Base64 minisign public-key file.
inline constexpr std::string_view k_update_pubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRUQxQTAxQzEwNENENzhFNwpSV1RuZU0wRXdRRWE3UmpKNk8vNjVuNXhySEllc2NSWEozdFBpK2t3NWlVTU5Wc1lqU3F4bzFBMAo=";

}  // namespace corvane::config
