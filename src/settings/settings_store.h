#pragma once
// The settings document, settings.json in the home. Opened once at start-up and kept in AppState
// behind the settings lock; every write rewrites the whole document, in the home as it is now
// (storage::enter_home: made again when it was deleted, refused once another process took it).
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "lib/json.h"
#include "lib/result.h"

namespace corvane::settings {

class SettingsStore {
public:
    static Result<SettingsStore> open(const std::filesystem::path& home);

    uint32_t version() const { return m_version; }
    const std::filesystem::path& path() const { return m_path; }

    // A copy of the value under the key, or nothing when absent.
    std::optional<FreeJson> get(const std::string& key) const;
    std::optional<std::string> get_string(const std::string& key) const;
    std::optional<bool> get_bool(const std::string& key) const;

    // Stores the value (it stays in memory even when the write fails) and writes the document.
    // A home that another process took over is not written, and the value is not kept either.
    Result<void> set(const std::string& key, FreeJson value);
    // Removes the key and writes the document (also when the key was missing), under the same
    // rule.
    Result<void> remove(const std::string& key);
    Result<void> persist();

    // The document as it would be written.
    std::string serialise() const;

private:
    std::filesystem::path m_home;
    std::filesystem::path m_path;
    uint32_t m_version = 1;
    std::map<std::string, FreeJson> m_values;
};

struct WorkspaceAccessState {
    bool enabled = false;
    bool notice_shown = false;
};
Json to_json(const WorkspaceAccessState& value);
WorkspaceAccessState workspace_access(const SettingsStore& store);

}  // namespace corvane::settings
