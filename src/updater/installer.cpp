#include "updater/installer.h"

#include <archive.h>
#include <algorithm>
#include <archive_entry.h>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "lib/fs.h"
#include "lib/random.h"
#include "lib/strict_json.h"
#include "storage/storage.h"
#include "updater/version.h"

namespace stdfs = std::filesystem;

namespace corvane::updater {

namespace {

const char* const k_not_release = "The downloaded update is not a valid Corvane release archive";
// The release's version is part of what the signature vouches for: a mismatch is a signature failure.
const char* const k_signature_failed = "The signature verification failed";
constexpr uint64_t k_max_manifest_bytes = 64 * 1024;

// Lexical check: `p` (relative) stays inside the tree when resolved from the tree's root.
bool stays_inside(const stdfs::path& p) {
    int depth = 0;
    for (const auto& part : p) {
        std::string s = part.string();
        if (s.empty() || s == ".") continue;
        if (s == "..") {
            if (--depth < 0) return false;
        } else {
            ++depth;
        }
    }
    return true;
}

bool is_alnum(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// The target's directory without a trailing separator, so that its parent is the directory beside it.
stdfs::path application_directory(const InstallTarget& target) {
    return target.directory.has_filename() ? target.directory : target.directory.parent_path();
}

struct ArchiveReader {
    struct archive* a = archive_read_new();
    ~ArchiveReader() { archive_read_free(a); }
};
struct ArchiveWriter {
    struct archive* a = archive_write_disk_new();
    ~ArchiveWriter() { archive_write_free(a); }
};

}  // namespace

std::string update_staging_name(const stdfs::path& directory, std::string_view random) {
    return std::string(build_info::k_update_staging_prefix) + directory.filename().string() + "." + std::string(random);
}

bool is_staging_name_of(std::string_view name, std::string_view staging_prefix, const stdfs::path& directory) {
    const std::string own = std::string(staging_prefix) + directory.filename().string() + ".";
    if (directory.filename().empty() || !name.starts_with(own)) return false;
    std::string_view random = name.substr(own.size());
    if (random.ends_with(".old")) random.remove_suffix(4);
    return random.size() >= 6 && is_alnum(random);
}

bool is_earlier_update_staging_name(std::string_view name) {
    const std::string_view prefix = build_info::k_update_staging_prefix;
    if (!name.starts_with(prefix)) return false;
    std::string_view random = name.substr(prefix.size());
    return random.size() == 8 && is_alnum(random);
}

Result<InstallTarget> current_install_target() {
    InstallTarget target;
#ifdef CORVANE_TEST_HOOKS
    if (const char* dir = std::getenv("CORVANE_TEST_INSTALL_DIR")) {
        target.directory = dir;
        target.executable = target.directory / "corvane";
        return target;
    }
#endif
    std::error_code ec;
    stdfs::path exe = stdfs::read_symlink("/proc/self/exe", ec);
    if (ec) return fs::os_error(ec.value());
    target.directory = exe.parent_path();
    target.executable = exe;
    return target;
}

Result<void> unpack_release(std::string_view archive, const stdfs::path& destination) {
    if (::mkdir(destination.c_str(), 0755) != 0) return fs::os_error(errno);
    // Entries are written below the resolved destination; libarchive then refuses to follow any
    // symbolic link on the way (our own checks above keep every name and link inside the tree).
    std::error_code ec;
    const stdfs::path root = stdfs::canonical(destination, ec);
    if (ec) return fs::os_error(ec.value());
    ArchiveReader reader;
    archive_read_support_filter_gzip(reader.a);
    archive_read_support_format_tar(reader.a);
    if (archive_read_open_memory(reader.a, archive.data(), archive.size()) != ARCHIVE_OK) return Error(k_not_release);
    ArchiveWriter writer;
    archive_write_disk_set_options(writer.a, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                 ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                 ARCHIVE_EXTRACT_NO_OVERWRITE);
    bool any = false;
    for (;;) {
        struct archive_entry* entry = nullptr;
        int r = archive_read_next_header(reader.a, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return Error(k_not_release);
        const char* raw = archive_entry_pathname(entry);
        if (!raw) return Error(k_not_release);
        stdfs::path name(raw);
        if (name.is_absolute() || !stays_inside(name)) return Error(k_not_release);
        for (const auto& part : name)
            if (part == "..") return Error(k_not_release);
        mode_t type = archive_entry_filetype(entry);
        if (archive_entry_hardlink(entry)) return Error(k_not_release);
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target) return Error(k_not_release);
            // Checking a target lexically against its own name is not enough: `a/b -> ..` followed
            // by `c -> a/b/..` leaves the tree through the first link. Without ".." components and
            // absolute targets, every chain of links stays below the tree's root.
            stdfs::path link_target(target);
            if (link_target.empty() || link_target.is_absolute()) return Error(k_not_release);
            for (const auto& part : link_target)
                if (part == "..") return Error(k_not_release);
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return Error(k_not_release);
        }
        archive_entry_set_pathname(entry, (root / name).c_str());
        if (archive_write_header(writer.a, entry) != ARCHIVE_OK) {
            int e = archive_errno(writer.a);
            return e > 0 ? fs::os_error(e) : Error(k_not_release);
        }
        if (type == AE_IFREG) {
            const void* buffer;
            size_t size;
            la_int64_t offset;
            for (;;) {
                int rr = archive_read_data_block(reader.a, &buffer, &size, &offset);
                if (rr == ARCHIVE_EOF) break;
                if (rr != ARCHIVE_OK) return Error(k_not_release);
                if (archive_write_data_block(writer.a, buffer, size, offset) != ARCHIVE_OK) {
                    int e = archive_errno(writer.a);
                    return e > 0 ? fs::os_error(e) : Error(k_not_release);
                }
            }
        }
        if (archive_write_finish_entry(writer.a) != ARCHIVE_OK) {
            int e = archive_errno(writer.a);
            return e > 0 ? fs::os_error(e) : Error(k_not_release);
        }
        any = true;
    }
    if (!any) return Error(k_not_release);
    if (archive_write_close(writer.a) != ARCHIVE_OK) return Error(k_not_release);
    return {};
}

Result<std::string> manifest_version(const stdfs::path& directory) {
    auto text = fs::read_beneath(directory, directory / k_install_manifest, k_max_manifest_bytes, k_not_release);
    if (!text) return Error(k_not_release);
    auto doc = strict_json::parse(*text);
    if (!doc || !doc->is_object()) return Error(k_not_release);
    auto it = doc->find("version");
    if (it == doc->end() || !it->is_string()) return Error(k_not_release);
    return it->get<std::string>();
}

Result<void> install_release(const InstallTarget& target, std::string_view archive, const std::string& offered_version,
                             const std::string& running_version) {
    struct stat st;
    if (::stat((target.directory / k_install_manifest).c_str(), &st) != 0) {
        return Error("Permission denied: " + target.directory.string() +
                     " is not a dedicated Corvane application directory, so it cannot be updated in place");
    }
    const stdfs::path directory = application_directory(target);
    const stdfs::path parent = directory.parent_path();
    // Left-overs of an earlier update of this directory are cleared first, with those an update made
    // before staging names carried the directory's; another directory's (an update in progress
    // beside it) are not ours to remove.
    const std::vector<std::string> beside = TRY(fs::directory_names(parent));
    for (const std::string& name : beside) {
        if (!is_staging_name_of(name, build_info::k_update_staging_prefix, directory) &&
            !is_earlier_update_staging_name(name))
            continue;
        (void)fs::remove_tree(parent, name);
    }
    const stdfs::path staging = parent / update_staging_name(directory, random_alnum(8));
    auto cleanup = [&] { (void)fs::remove_tree(staging); };
    if (auto unpacked = unpack_release(archive, staging); !unpacked) {
        cleanup();
        return unpacked;
    }
    auto version = manifest_version(staging);
    if (!version || ::stat((staging / "corvane").c_str(), &st) != 0) {
        cleanup();
        return Error(k_not_release);
    }
    auto order = compare_versions(*version, running_version);
    if (*version != offered_version || !order || *order <= 0) {
        cleanup();
        return Error(k_signature_failed);
    }
    if (auto exchanged = fs::rename_exchange(staging, target.directory); !exchanged) {
        cleanup();
        return exchanged;
    }
    // The new version is in place; the old tree now sits at the staging path.
    cleanup();
    (void)fs::sync_dir(parent);
    return {};
}

Result<void> restart_into(const stdfs::path& executable) {
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    // exec keeps ignored dispositions (SIGPIPE is ignored here); handlers reset by themselves.
    for (int sig = 1; sig < SIGRTMIN; ++sig) {
        struct sigaction current {};
        if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) std::signal(sig, SIG_DFL);
    }
    std::string path = executable.string();
    std::vector<std::string> args{path};
#ifdef CORVANE_TEST_HOOKS
    {
        // Test builds start again with their own arguments, so a driven app stays driven (--test-stdin).
        std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
        bool first = true;
        for (std::string arg; std::getline(cmdline, arg, '\0'); first = false)
            if (!first) args.push_back(arg);
    }
#endif
    // The new process inherits nothing but the standard streams: not the download's connection,
    // the databases or the runtime's pipes.
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3, max = static_cast<int>(::sysconf(_SC_OPEN_MAX)); fd < max; ++fd) {
            int flags = ::fcntl(fd, F_GETFD);
            if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
        }
    }
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    return fs::os_error(errno);
}

}  // namespace corvane::updater
