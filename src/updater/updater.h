#pragma once
// Signed self-update: asks the vendor service for a newer release, downloads it, verifies its
// minisign signature against the build's update key, replaces the application directory and
// restarts. Runs on the task runtime's worker threads; holds no lock of the shared state.
#include <optional>
#include <string>

#include "lib/json.h"
#include "lib/result.h"

namespace corvane::updater {

struct DesktopUpdate {
    std::string current_version;
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> published_at;
};
Json to_json(const DesktopUpdate& value);

// A release the service offers, as our update endpoint describes it.
struct Release {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;  // RFC 3339
    std::string url;
    std::string signature;  // text of the .minisig file
};

struct Settings {
    std::string base_url;         // the vendor service origin
    std::string current_version;  // this build's version
    std::string target = "linux";
    std::string arch;             // this build's processor architecture
    std::string public_key;       // Base64 of a minisign public-key file
};
// The settings of this build (base URL from the cloud origin in effect).
Settings current_settings();

// The endpoint with its placeholders filled in, or "Invalid Corvane update endpoint: {}".
Result<std::string> endpoint_url(const Settings& settings);

// Asks the service; nothing when it offers no newer release.
Result<std::optional<Release>> find_update(const Settings& settings);
Result<Json> check_for_update(const Settings& settings);
// Downloads, verifies and installs the offered release, then restarts. Answers only on failure.
Result<void> install_update(const Settings& settings);

}  // namespace corvane::updater
