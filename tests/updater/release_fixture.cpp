/*
 * Makes release archives and signatures for the updater tests by running Python and minisign
 * through the shell. Inputs go into files in a TempDir local to the call, the tool writes its
 * result beside them, and the result comes back as a string of bytes. run_command carries out each
 * of these steps and throws on failure, so a tool that is not installed stops the test instead of
 * yielding an empty fixture.
 */
#include "release_fixture.h"

#include <array>
#include <cstdio>
#include <stdexcept>

#include "lib/json.h"
#include "support/test_support.h"
#include "updater/installer.h"

namespace fs = std::filesystem;

namespace corvane::test {

// Captures standard output only; standard error is left alone unless the command redirects it.
std::string run_command(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) throw std::runtime_error("popen failed");
    std::array<char, 4096> buf{};
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    // The loop above reads to the end first, so a command with much output is never stuck on a
    // full pipe while pclose waits.
    int rc = ::pclose(p);
    if (rc != 0) throw std::runtime_error("command failed: " + command);
    return out;
}

std::string make_tar_gz(const std::vector<TarEntry>& entries) {
    TempDir dir;
    Json spec = Json::array();
    for (const auto& e : entries) {
        Json j = Json::object();
        j["name"] = e.name;
        j["kind"] = e.kind;
        j["content"] = e.content;
        j["mode"] = e.mode;
        spec.push_back(j);
    }
    write_file(dir / "spec.json", dump(spec));
    // Members are built from TarInfo directly, so devices and names like "../escape" need no such
    // file on disk.
    write_file(dir / "make.py", R"PY(
import io, json, sys, tarfile
spec = json.load(open(sys.argv[1]))
with tarfile.open(sys.argv[2], "w:gz") as tar:
    for e in spec:
        info = tarfile.TarInfo(e["name"])
        info.mode = e["mode"]
        data = None
        if e["kind"] == "file":
            data = e["content"].encode()
            info.size = len(data)
        elif e["kind"] == "dir":
            info.type = tarfile.DIRTYPE
        elif e["kind"] == "symlink":
            info.type = tarfile.SYMTYPE
            info.linkname = e["content"]
        elif e["kind"] == "hardlink":
            info.type = tarfile.LNKTYPE
            info.linkname = e["content"]
        elif e["kind"] == "fifo":
            info.type = tarfile.FIFOTYPE
        elif e["kind"] == "chardev":
            info.type = tarfile.CHRTYPE
        tar.addfile(info, io.BytesIO(data) if data is not None else None)
)PY");
    run_command("python3 " + (dir / "make.py").string() + " " + (dir / "spec.json").string() + " " +
                (dir / "out.tar.gz").string());
    return read_file(dir / "out.tar.gz");
}

std::string install_manifest(const std::string& version) {
    Json manifest = Json::object();
    manifest["version"] = version;
    return dump(manifest) + "\n";
}

std::string make_release(const std::string& marker_text, const std::string& version, const std::string& program) {
    return make_tar_gz({
        {updater::k_install_manifest, "file", install_manifest(version), 0644},
        {"corvane", "file",
         program.empty() ? "#!/bin/sh\nprintf '%s' '" + marker_text + "' > \"$CORVANE_TEST_MARKER\"\nexit 0\n" : program,
         0755},
        {"resources", "dir", "", 0755},
        {"resources/data.txt", "file", marker_text, 0644},
    });
}

std::string minisign_sign(const std::string& data, const fs::path& secret_key, const std::string& trusted_comment,
                          bool legacy) {
    TempDir dir;
    write_file(dir / "release", data);
    // With /dev/null as input, a password prompt meets end of file instead of hanging the test.
    run_command("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + secret_key.string() + " -m " +
                (dir / "release").string() + " -x " + (dir / "release.minisig").string() + " -t '" + trusted_comment +
                "' < /dev/null > /dev/null 2>&1");
    return read_file(dir / "release.minisig");
}

// Nothing here makes this pair; it must exist in the build directory before the tests run.
fs::path test_secret_key() { return fs::path(CORVANE_BINARY_DIR) / "update-key" / "sec.key"; }
fs::path test_public_key() { return fs::path(CORVANE_BINARY_DIR) / "update-key" / "pub.key"; }

fs::path make_key_pair(const fs::path& dir) {
    // -W leaves the secret key without a password, so minisign_sign can use it unattended.
    run_command("minisign -G -W -p " + (dir / "pub.key").string() + " -s " + (dir / "sec.key").string() +
                " > /dev/null 2>&1");
    return dir / "sec.key";
}

}  // namespace corvane::test
