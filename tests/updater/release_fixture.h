#pragma once
// Release fixtures made at test time: tar.gz archives (crafted with Python's tarfile, so escaping
// entries can be written too) and minisign signatures made by the real minisign tool.
#include <filesystem>
#include <string>
#include <vector>

namespace corvane::test {

struct TarEntry {
    std::string name;
    std::string kind = "file";  // "file", "dir", "symlink", "hardlink", "fifo", "chardev"
    std::string content;        // file content, or link target
    int mode = 0755;
};

// Builds a gzip-compressed tar archive and answers its bytes.
std::string make_tar_gz(const std::vector<TarEntry>& entries);

// The manifest of an application directory of `version`.
std::string install_manifest(const std::string& version);

// A release of `version` holding its manifest and a `corvane` script that writes `marker_text` to
// the file named by $CORVANE_TEST_MARKER and exits 0 (or runs `program` instead, when given).
std::string make_release(const std::string& marker_text, const std::string& version = "1.0.7",
                         const std::string& program = "");

// Signs `data` with the minisign secret key at `secret_key` (prehashed unless `legacy`).
std::string minisign_sign(const std::string& data, const std::filesystem::path& secret_key,
                          const std::string& trusted_comment, bool legacy = false);

// The build's test key pair.
std::filesystem::path test_secret_key();
std::filesystem::path test_public_key();
// A fresh key pair in `dir`; answers the secret key's path (public key beside it as pub.key).
std::filesystem::path make_key_pair(const std::filesystem::path& dir);

std::string run_command(const std::string& command);

}  // namespace corvane::test
