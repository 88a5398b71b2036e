/*
 * Exercises the storage functions on real files in temporary directories: choosing and preparing
 * the home, replacing private documents, measuring disk use and free space, and removing logs.
 * Expected sizes are taken from the file system's own block counts, so the tests hold whatever the
 * block size is. The environment, the working directory, the fault points and the free-bytes
 * override belong to the whole process, so a test that changes one affects whatever runs after it
 * in the same process.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/fault.h"
#include "lib/fs.h"
#include "storage/storage.h"
#include "support/test_support.h"

namespace stdfs = std::filesystem;
using namespace corvane;
using corvane::test::TempDir;
using corvane::test::read_file;
using corvane::test::write_file;

namespace {

// Sets or unsets environment variables for one test and restores them afterwards.
class EnvGuard {
public:
    void set(const char* name, const char* value) {
        // The old value has to be read before the change below overwrites it.
        remember(name);
        // A null value means the variable is removed, which is not the same as setting it to an
        // empty string.
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvGuard() {
        for (auto& [name, value] : m_saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    void remember(const char* name) {
        const char* v = std::getenv(name);
        // The text is copied because a later setenv may invalidate the pointer getenv returned. An
        // empty optional records that the variable was not set at all.
        m_saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

// lstat makes a link report its own mode, not its target's. The mask drops the file type bits and
// keeps the permissions with setuid, setgid and sticky, so a private file compares equal to 0600.
mode_t mode_of(const stdfs::path& p) {
    struct stat st;
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(AppHome, ChoosesCorvaneHomeThenUserProfileThenHome) {
    TempDir dir;
    EnvGuard env;
    env.set("CORVANE_HOME", (dir / "explicit").c_str());
    env.set("USERPROFILE", (dir / "profile").c_str());
    env.set("HOME", (dir / "home").c_str());
    // An explicit home is used as it is, while the two fallbacks get ".corvane" appended. All
    // three variables are set here, so this also proves which one wins.
    EXPECT_EQ(*storage::app_home(), dir / "explicit");

    env.set("CORVANE_HOME", nullptr);
    EXPECT_EQ(*storage::app_home(), dir / "profile" / ".corvane");

    env.set("USERPROFILE", nullptr);
    EXPECT_EQ(*storage::app_home(), dir / "home" / ".corvane");
    // Nothing created this directory beforehand, so the mode shows that app_home makes the home
    // itself, private from the start.
    EXPECT_EQ(mode_of(dir / "home" / ".corvane"), 0700u);

    env.set("HOME", nullptr);
    auto none = storage::app_home();
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error_text(), "The user home directory is unavailable");
}

TEST(AppHome, RelativeAndEmptyValuesAreUsedAsGiven) {
    TempDir dir;
    EnvGuard env;
    char cwd[4096];
    // The working directory is shared by the whole process, so it is saved for the return at the
    // end of the test.
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    env.set("CORVANE_HOME", "rel/home");
    auto home = storage::app_home();
    ASSERT_TRUE(home.ok()) << home.error_text();
    // The path comes back relative, not made absolute, although the directory is really created
    // below the current one.
    EXPECT_EQ(*home, stdfs::path("rel/home"));
    EXPECT_TRUE(stdfs::is_directory(dir / "rel" / "home"));

    env.set("CORVANE_HOME", "");
    auto empty = storage::app_home();
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error_text(), "Corvane's home directory  cannot be made: No such file or directory (os error 2)");
    EXPECT_TRUE(empty.error().is_os(ENOENT));
    ASSERT_EQ(::chdir(cwd), 0);
}

TEST(AppHome, NarrowsAnExistingHomeTo0700) {
    TempDir dir;
    EnvGuard env;
    // The chmod that follows fixes the starting mode at 0755, whatever umask the test runs under.
    stdfs::create_directory(dir / "h");
    ::chmod((dir / "h").c_str(), 0755);
    env.set("CORVANE_HOME", (dir / "h").c_str());
    ASSERT_TRUE(storage::app_home().ok());
    EXPECT_EQ(mode_of(dir / "h"), 0700u);
}

TEST(WritePrivate, ReplacesWholeDocumentAndNarrowsMode) {
    TempDir dir;
    auto doc = dir / "sub" / "doc.json";
    write_file(doc, "old content that is longer");
    ::chmod(doc.c_str(), 0644);
    ASSERT_TRUE(storage::write_private(doc, "new").ok());
    // The old text is longer on purpose: overwriting in place without truncating would leave "new
    // content that is longer".
    EXPECT_EQ(read_file(doc), "new");
    EXPECT_EQ(mode_of(doc), 0600u);
    EXPECT_EQ(mode_of(dir / "sub"), 0700u);
}

TEST(WritePrivate, WritesThroughASymbolicLink) {
    TempDir dir;
    write_file(dir / "real.json", "old");
    // The target is relative, so it resolves against the link's own directory and not the working
    // directory.
    stdfs::create_symlink("real.json", dir / "link.json");
    ASSERT_TRUE(storage::write_private(dir / "link.json", "new").ok());
    // A rename onto the link's path would turn it into a regular file and leave real.json old, so
    // both the link and its target are checked.
    EXPECT_TRUE(stdfs::is_symlink(dir / "link.json"));
    EXPECT_EQ(read_file(dir / "real.json"), "new");
}

TEST(WritePrivate, FailureBeforeRenameLeavesTargetAndNoTemporaryFile) {
    TempDir dir;
    auto doc = dir / "doc.json";
    write_file(doc, "original");
    for (const char* point : {"write_private.open", "temp_file.write", "sync", "temp_file.replace"}) {
        fault::set_fault(point, EIO);
        auto r = storage::write_private(doc, "replacement");
        // Cleared before the assertions, because a failing ASSERT returns at once and would leave
        // the fault set for later tests.
        fault::clear_faults();
        ASSERT_FALSE(r.ok()) << point;
        EXPECT_EQ(r.error_text(), "Input/output error (os error 5)");
        EXPECT_EQ(read_file(doc), "original") << point;
        // One entry means only doc.json is there; a temporary file left behind would make it two.
        size_t entries = std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator());
        EXPECT_EQ(entries, 1u) << point;
    }
}

TEST(DirectorySize, CountsAllocatedBlocksAndSkipsLinks) {
    TempDir dir;
    write_file(dir / "one", "x");
    // A sparse file of 1 GiB counts only what is allocated.
    int fd = ::open((dir / "sparse").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // ftruncate extends the length without writing data, so no data blocks are allocated for it.
    ASSERT_EQ(::ftruncate(fd, 1 << 30), 0);
    ::close(fd);
    stdfs::create_symlink("/usr", dir / "link");
    struct stat st;
    ::stat((dir / "one").c_str(), &st);
    auto size = storage::directory_size(dir.path());
    ASSERT_TRUE(size.ok());
    // st_blocks counts units of 512 bytes, so 8 blocks are 4096 bytes even for a file of one byte.
    // The sum equals "one" alone, so neither the sparse file nor the link may add anything.
    EXPECT_EQ(*size, static_cast<uint64_t>(st.st_blocks) * 512);
    EXPECT_EQ(*storage::directory_size(dir / "missing"), 0u);
}

TEST(Usage, ClassifiesTopLevelEntriesByExactName) {
    TempDir dir;
    write_file(dir / "settings.json", "{}");
    // Differs from the known name only in case, so the test needs a case-sensitive file system. It
    // counts towards the total but towards neither class.
    write_file(dir / "Settings.json", "{}");
    write_file(dir / "workspaces" / "task-1" / "a", "abc");
    write_file(dir / "history.sqlite3-wal", "w");
    write_file(dir / "other", "o");
    // The link is left out of all three sums, the total included.
    stdfs::create_symlink("/usr", dir / "auth.json");
    auto usage = storage::usage(dir.path());
    ASSERT_TRUE(usage.ok()) << usage.error_text();
    auto blocks = [](const stdfs::path& p) {
        struct stat st;
        ::lstat(p.c_str(), &st);
        return static_cast<uint64_t>(st.st_blocks) * 512;
    };
    EXPECT_EQ(usage->persistent_bytes, blocks(dir / "settings.json"));
    // A file deep inside workspaces takes the class of its top-level directory.
    EXPECT_EQ(usage->cache_bytes, blocks(dir / "workspaces" / "task-1" / "a") + blocks(dir / "history.sqlite3-wal"));
    EXPECT_EQ(usage->total_bytes, usage->cache_bytes + usage->persistent_bytes + blocks(dir / "Settings.json") +
                                      blocks(dir / "other"));
    EXPECT_EQ(dump(storage::to_json(*storage::usage(dir / "missing"))),
              "{\"cacheBytes\":0,\"persistentBytes\":0,\"totalBytes\":0}");
}

TEST(Readiness, ReserveBoundaryIsInclusive) {
    TempDir dir;
    storage::set_free_bytes_override(2147483648ll);
    auto at = storage::readiness(dir.path());
    storage::set_free_bytes_override(2147483647ll);
    auto below = storage::readiness(dir.path());
    // Ends the override before the checks, so the last reading in this test comes from the real
    // file system.
    storage::set_free_bytes_override(-1);
    EXPECT_TRUE(at->sufficient);
    // The reserve is 2147483648 bytes: exactly that much is enough, and one byte less is not.
    EXPECT_FALSE(below->sufficient);
    EXPECT_EQ(dump(storage::to_json(*below)),
              "{\"availableBytes\":2147483647,\"requiredBytes\":2147483648,\"sufficient\":false}");
    auto real = storage::readiness(dir.path());
    ASSERT_TRUE(real.ok());
    EXPECT_GT(real->available_bytes, 0u);
}

TEST(ClearLogs, RemovesDirectoryOrFileAndToleratesMissing) {
    TempDir dir;
    EXPECT_TRUE(storage::clear_logs(dir.path()).ok());
    write_file(dir / "logs" / "agent.log", "x");
    ASSERT_TRUE(storage::clear_logs(dir.path()).ok());
    EXPECT_FALSE(stdfs::exists(dir / "logs"));
    // The directory is gone by now, so a plain file can take the same name and test the other kind
    // of entry.
    write_file(dir / "logs", "plain file");
    ASSERT_TRUE(storage::clear_logs(dir.path()).ok());
    EXPECT_FALSE(stdfs::exists(dir / "logs"));
}

TEST(IoErrorMessage, SystemTextWithNumber) {
    EXPECT_EQ(corvane::fs::io_error_message(ENOENT), "No such file or directory (os error 2)");
}

}  // namespace
