#pragma once
// Replacing the installed application with a verified release archive, and restarting it.
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace corvane::updater {

// The file that marks a directory as a dedicated Corvane application directory. Only such a
// directory is ever replaced by an update.
inline constexpr const char* k_install_manifest = ".corvane-install";
// Prefix of the sibling directories an install unpacks into and leaves the old tree in.
inline constexpr const char* k_staging_prefix = ".corvane-update-";

// The application directory (the directory of the running executable; test builds may name
// another one with CORVANE_TEST_INSTALL_DIR) and the executable's path in it.
struct InstallTarget {
    std::filesystem::path directory;
    std::filesystem::path executable;
};
Result<InstallTarget> current_install_target();

// Unpacks a tar.gz release into `destination` (which must not exist), refusing absolute paths,
// "..", links whose target is absolute or has a ".." component (so no chain of links can lead out
// of the tree), hard links and device files.
Result<void> unpack_release(std::string_view archive, const std::filesystem::path& destination);

// The version named by the manifest in an unpacked application directory.
Result<std::string> manifest_version(const std::filesystem::path& directory);

// Unpacks the release beside the target directory, exchanges the two trees atomically and removes
// the old one (a failure to remove it is not an error). Nothing changes before the exchange.
// The release's own manifest must name `offered_version`, which must be newer than
// `running_version`: the signature covers the archive, not the service's answer, so this is what
// keeps an old signed release from being replayed as a newer one.
Result<void> install_release(const InstallTarget& target, std::string_view archive,
                             const std::string& offered_version, const std::string& running_version);

// Replaces the process with `executable` (no arguments beyond its path, default signal mask and
// dispositions, every descriptor but 0-2 closed; test builds pass on their own arguments).
// Answers only on failure.
Result<void> restart_into(const std::filesystem::path& executable);

}  // namespace corvane::updater
