#pragma once
// Replacing the installed application with a verified release archive, and restarting it.
#include <filesystem>
#include <string>
#include <string_view>

#include "corvane/build_info.h"
#include "lib/result.h"

namespace corvane::updater {

// The file that marks a directory as a dedicated Corvane application directory. Only such a
// directory is ever replaced by an update.
inline constexpr const char* k_install_manifest = build_info::k_install_manifest;

// The sibling directory an update of `directory` unpacks into and leaves the old tree in: the
// update staging prefix, the directory's own name, a dot and `random` (six or more letters or
// digits), so that the left-overs of one application directory are told from another's.
std::string update_staging_name(const std::filesystem::path& directory, std::string_view random);
// True when `name` is a staging name `staging_prefix` + the name of `directory` + "." + six or
// more letters or digits, with ".old" optionally added (the shape scripts/install checks too).
bool is_staging_name_of(std::string_view name, std::string_view staging_prefix, const std::filesystem::path& directory);
// True when `name` is a staging name of the updater's earlier naming, which did not carry the
// directory's name: the update staging prefix and exactly eight letters or digits.
bool is_earlier_update_staging_name(std::string_view name);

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
// the old one (a failure to remove it is not an error). Left-overs of an earlier update of the
// same directory (and those of the earlier naming) are removed first, once the directory beside it
// was listed whole; a failure to list it is answered before anything changes.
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
