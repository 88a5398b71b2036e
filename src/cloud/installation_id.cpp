/*
 * Gives the installation one lasting UUID. An existing installation.json is parsed strictly and
 * decides the answer: a damaged document or an unaccepted id is reported as an error, not
 * replaced. Otherwise the id comes from auth.json if that holds a usable one, or is newly
 * generated, and is saved before it is returned. One mutex covers the whole sequence, so two
 * threads cannot each create an id.
 */
#include "cloud/installation_id.h"

#include <cctype>
#include <mutex>
#include <optional>
#include <sys/stat.h>

#include "lib/fs.h"
#include "lib/json.h"
#include "lib/random.h"
#include "lib/strict_json.h"
#include "storage/storage.h"

namespace stdfs = std::filesystem;

namespace corvane::installation {

namespace {

std::mutex& installation_lock() {
    static std::mutex lock;
    return lock;
}

// An empty view passes, so callers settle the length first. The cast matters because isxdigit is
// undefined for negative char values.
bool is_hex(std::string_view s) {
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

bool is_hyphenated(std::string_view s) {
    if (s.size() != 36) return false;
    // The 36 characters are 32 digits and 4 hyphens in groups of 8, 4, 4, 4 and 12, so each group
    // starts one past a hyphen: 0, 9, 14, 19 and 24. The UUID's version digit is not checked.
    for (size_t i : {8u, 13u, 18u, 23u})
        if (s[i] != '-') return false;
    return is_hex(s.substr(0, 8)) && is_hex(s.substr(9, 4)) && is_hex(s.substr(14, 4)) && is_hex(s.substr(19, 4)) &&
           is_hex(s.substr(24, 12));
}

std::optional<std::string> device_id_from_auth() {
    auto home = storage::app_home();
    if (!home) return std::nullopt;
    auto text = fs::read_file(*home / "auth.json");
    if (!text) return std::nullopt;
    try {
        auto doc = FreeJson::parse(*text);
        if (!doc.is_object()) return std::nullopt;
        auto it = doc.find("deviceId");
        if (it == doc.end() || !it->is_string()) return std::nullopt;
        std::string id = it->get<std::string>();
        if (!is_accepted_uuid(id)) return std::nullopt;
        return id;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

bool is_accepted_uuid(std::string_view s) {
    if (s.size() == 32) return is_hex(s);
    if (s.size() == 36) return is_hyphenated(s);
    // Two braces around 36 characters make 38; below, the 9 characters of the prefix and 36 more
    // make 45. The prefix must be in lower case.
    if (s.size() == 38) return s.front() == '{' && s.back() == '}' && is_hyphenated(s.substr(1, 36));
    if (s.size() == 45) return s.substr(0, 9) == "urn:uuid:" && is_hyphenated(s.substr(9));
    return false;
}

Result<std::string> load_or_create_id() {
    std::lock_guard guard(installation_lock());
    stdfs::path home = TRY(storage::app_home());
    stdfs::path path = home / "installation.json";
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        std::string text = TRY(fs::read_file(path));
        strict_json::Options options;
        // A second `installationId` at the top level is an error, since it would be unclear which
        // of the two identifies the installation.
        options.duplicate_is_error = [](size_t depth, const std::string& key) {
            return depth == 1 && key == "installationId";
        };
        auto parsed = strict_json::parse(text, options);
        if (!parsed) return Error("Invalid installation.json: " + parsed.error_text());
        if (!parsed->is_object())
            return Error("Invalid installation.json: invalid type: " + strict_json::describe(*parsed) +
                         ", expected struct InstallationDocument at line 1 column 1");
        auto it = parsed->find("installationId");
        if (it == parsed->end()) return Error("Invalid installation.json: missing field `installationId`");
        if (!it->is_string())
            return Error("Invalid installation.json: invalid type: " + strict_json::describe(*it) + ", expected a string");
        std::string id = it->get<std::string>();
        if (!is_accepted_uuid(id)) return Error("Invalid installation ID");
        // The id goes out exactly as stored, so braces, a prefix or upper-case digits are kept.
        return id;
    }
    std::string id = device_id_from_auth().value_or(uuid_v4());
    Json doc = Json::object();
    doc["installationId"] = id;
    // A failed write returns the error and not the new id, so no caller uses an identity that the
    // next call could not find again.
    TRY(storage::write_private(path, dump_pretty(doc) + "\n"));
    return id;
}

}  // namespace corvane::installation
