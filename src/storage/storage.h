#pragma once
// The private home directory and the file-system rules for keeping data there. No state of its
// own (the home's owner is HomeLock's): every function may run on any thread.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/json.h"
#include "lib/result.h"

namespace corvane::storage {

inline constexpr uint64_t k_free_space_reserve = 2147483648ull;

struct StorageUsage {
    uint64_t cache_bytes = 0;
    uint64_t persistent_bytes = 0;
    uint64_t total_bytes = 0;
    bool operator==(const StorageUsage&) const = default;
};
Json to_json(const StorageUsage& value);

struct StorageReadiness {
    uint64_t available_bytes = 0;
    uint64_t required_bytes = k_free_space_reserve;
    bool sufficient = false;
};
Json to_json(const StorageReadiness& value);

// The user's home directory (USERPROFILE, else HOME); none when neither is set.
std::optional<std::filesystem::path> user_home();
// The home, through enter_home.
Result<std::filesystem::path> app_home();
// The gate that every write into a home passes, and every read whose answer would come from it.
// While this process owns `home` it proves that it still does (HomeLock::verify: a home deleted
// with its lock file is made again and locked again; one another process took over answers
// home_lost_text, and nothing is made there); then the home is made again when missing and its
// mode set to 0700.
// A failure names the home and why: "Corvane's home directory <home> is a regular file, not a
// directory", "… cannot be made: <reason>", "… cannot be made private: <reason>".
Result<void> enter_home(const std::filesystem::path& home);
// The home made when missing and its mode set to 0700, failures named as enter_home names them.
Result<void> make_home(const std::filesystem::path& home);
// An error of the home gate with what it means for the caller's work added ("No file was
// changed."); the text of a home another process took over says that already and stays as it is.
Error with_meaning(Error error, std::string_view meaning);
Result<void> ensure_private_dir(const std::filesystem::path& path);
// Writes a whole small document readable only by the user: a temporary file in the target's
// directory, synced, renamed over the target, then the directory synced. The directory passes
// enter_home. A target that exists but cannot be opened for writing fails with the system's text
// before anything is written.
Result<void> write_private(const std::filesystem::path& path, std::string_view bytes);
// The bytes allocated to `path` and, for a directory, to everything below it, each entry examined
// and opened relative to its held parent directory; a link or a special file counts nothing, and
// so does what is missing.
Result<uint64_t> directory_size(const std::filesystem::path& path);
// The home's top-level entries summed the same way, cache and persistent ones by exact name.
Result<StorageUsage> usage(const std::filesystem::path& home);
Result<StorageReadiness> readiness(const std::filesystem::path& path);
Result<void> clear_logs(const std::filesystem::path& home);
// The lock shared by clear_logs and the writers of the agent failure log.
std::mutex& logs_lock();

// Replaces the free-space figure of readiness (corvane-headless --free-bytes). Negative: none.
void set_free_bytes_override(int64_t bytes);

}  // namespace corvane::storage
