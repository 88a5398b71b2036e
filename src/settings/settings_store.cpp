/*
 * Holds the settings as a map of JSON values and rewrites the whole of settings.json on each
 * change. open fills the map from disk, or writes a first document when there is none; set and
 * remove check the home, change the map, then persist. Keys without a meaning here stay in the map
 * and are written back. The version is kept apart from the map, and serialise joins the two again.
 */
#include "settings/settings_store.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "lib/fs.h"
#include "lib/strict_json.h"
#include "storage/storage.h"

namespace stdfs = std::filesystem;

namespace corvane::settings {

namespace {

// Returns the error text, or nothing when the value fits 32 bits: 4294967295 passes, 4294967296
// doesn't. open relies on this when it narrows the number.
std::optional<std::string> check_version(const FreeJson& value) {
    if (value.is_number_unsigned()) {
        if (value.get<uint64_t>() > UINT32_MAX)
            return "invalid value: integer `" + dump(value) + "`, expected u32";
        return std::nullopt;
    }
    // Unsigned numbers have returned above, so this is left with negative ones such as -1.
    if (value.is_number_integer())
        return "invalid value: integer `" + dump(value) + "`, expected u32";
    return "invalid type: " + strict_json::describe(value) + ", expected u32";
}

}  // namespace

Result<SettingsStore> SettingsStore::open(const stdfs::path& home) {
    std::error_code ec;
    if (home.empty()) return fs::os_error(ENOENT);
    stdfs::create_directories(home, ec);
    if (ec) return fs::os_error(ec.value());

    SettingsStore store;
    store.m_home = home;
    store.m_path = home / "settings.json";
    struct stat st;
    if (::stat(store.m_path.c_str(), &st) == 0) {
        std::string text = TRY(fs::read_file(store.m_path));
        strict_json::Options options;
        // Depth 1 is the top level; a "version" nested inside another setting is not restricted.
        options.duplicate_is_error = [](size_t depth, const std::string& key) {
            return depth == 1 && key == "version";
        };
        options.check_member = [](size_t depth, const std::string& key, const FreeJson& value)
            -> std::optional<std::string> {
            if (depth == 1 && key == "version") return check_version(value);
            return std::nullopt;
        };
        auto parsed = strict_json::parse(text, options);
        // A document that can't be read ends open here, before persist, so the user's file is not
        // overwritten with defaults.
        if (!parsed) return Error("Invalid settings.json: " + parsed.error_text());
        FreeJson& doc = parsed.value();
        if (!doc.is_object()) {
            return Error("Invalid settings.json: invalid type: " + strict_json::describe(doc) +
                         ", expected a settings document at line 1 column 1");
        }
        for (auto& [key, value] : doc.items()) {
            if (key == "version")
                store.m_version = static_cast<uint32_t>(value.get<uint64_t>());
            else
                store.m_values[key] = value;
        }
    }
    // On a first start this writes a document holding just the default version, 1.
    if (::stat(store.m_path.c_str(), &st) != 0) TRY(store.persist());
    return store;
}

std::optional<FreeJson> SettingsStore::get(const std::string& key) const {
    auto it = m_values.find(key);
    if (it == m_values.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> SettingsStore::get_string(const std::string& key) const {
    auto it = m_values.find(key);
    if (it == m_values.end() || !it->second.is_string()) return std::nullopt;
    return it->second.get<std::string>();
}

std::optional<bool> SettingsStore::get_bool(const std::string& key) const {
    auto it = m_values.find(key);
    if (it == m_values.end() || !it->second.is_boolean()) return std::nullopt;
    return it->second.get<bool>();
}

// The home is checked before the map changes, so a refusal leaves memory as it was. If only the
// write fails, the new value stays in the map and goes out with the next successful persist.
Result<void> SettingsStore::set(const std::string& key, FreeJson value) {
    if (auto entered = storage::enter_home(m_home); !entered)
        return storage::with_meaning(entered.release_error(), "The setting was not saved.");
    m_values[key] = std::move(value);
    return persist();
}

Result<void> SettingsStore::remove(const std::string& key) {
    if (auto entered = storage::enter_home(m_home); !entered)
        return storage::with_meaning(entered.release_error(), "The setting was not saved.");
    m_values.erase(key);
    return persist();
}

std::string SettingsStore::serialise() const {
    Json doc = Json::object();
    doc["version"] = m_version;
    // A "version" key in the map would replace the number set above, which is why open keeps it
    // out.
    for (const auto& [key, value] : m_values) doc[key] = to_ordered(value);
    return dump_pretty(doc) + "\n";
}

Result<void> SettingsStore::persist() {
    return storage::write_private(m_path, serialise());
}

Json to_json(const WorkspaceAccessState& v) {
    Json j = Json::object();
    j["enabled"] = v.enabled;
    j["noticeShown"] = v.notice_shown;
    return j;
}

// With no stored boolean both fields are false; a stored false gives enabled false but
// notice_shown true.
WorkspaceAccessState workspace_access(const SettingsStore& store) {
    auto value = store.get_bool("workspaceAccess");
    return WorkspaceAccessState{value.value_or(false), value.has_value()};
}

}  // namespace corvane::settings
