#include <gtest/gtest.h>

#include <sys/stat.h>

#include "lib/fault.h"
#include "storage/home_lock.h"
#include "storage/storage.h"
#include "support/test_support.h"

using namespace corvane;
namespace stdfs = std::filesystem;

namespace {

ino_t inode_of(const stdfs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    return st.st_ino;
}

// Removes the lock file and puts a new one in its place (a new inode).
void replace_lock_file(const stdfs::path& home) {
    const stdfs::path lock = home / storage::HomeLock::k_file_name;
    stdfs::remove(lock);
    test::write_file(lock, "");
}

struct Faults {
    ~Faults() { fault::clear_faults(); }
};

}  // namespace

// Open-file-description locks conflict between two opens of one process too, so this process can
// stand in for a second owner; dropping the lock releases it.
TEST(HomeLock, OneOwnerAtATimeAndReleasedWhenDropped) {
    test::TempDir home;
    {
        auto first = storage::HomeLock::acquire(home.path());
        ASSERT_TRUE(first) << first.error_text();
        struct stat st {};
        ASSERT_EQ(::stat((home / storage::HomeLock::k_file_name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        auto second = storage::HomeLock::acquire(home.path());
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error_text(), storage::home_in_use_text(home.path()));
        EXPECT_NE(second.error_text().find(home.path().string()), std::string::npos);
    }
    auto again = storage::HomeLock::acquire(home.path());
    EXPECT_TRUE(again) << again.error_text();
}

TEST(HomeLock, ALockFileThatIsNotAPlainFileIsNamed) {
    test::TempDir dir;
    const stdfs::path lock = dir / storage::HomeLock::k_file_name;
    auto missing = storage::HomeLock::acquire(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error_text(),
              (dir / "missing" / storage::HomeLock::k_file_name).string() +
                  " cannot be opened: No such file or directory (os error 2)");

    // A link in place of the lock file is not followed, whether or not it leads anywhere.
    stdfs::create_symlink(dir / "elsewhere", lock);
    auto linked = storage::HomeLock::acquire(dir.path());
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error_text(), lock.string() + " is a symbolic link");
    EXPECT_FALSE(stdfs::exists(dir / "elsewhere"));
    test::write_file(dir / "elsewhere", "");
    EXPECT_EQ(storage::HomeLock::acquire(dir.path()).error_text(), lock.string() + " is a symbolic link");
    stdfs::remove(lock);

    ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    EXPECT_EQ(storage::HomeLock::acquire(dir.path()).error_text(), lock.string() + " is not a regular file");
    stdfs::remove(lock);
    stdfs::create_directory(lock);
    EXPECT_EQ(storage::HomeLock::acquire(dir.path()).error_text(), lock.string() + " is not a regular file");
    stdfs::remove(lock);

    // A hard link to a file elsewhere is that file's name too: nothing is changed through it.
    test::TempDir outside;
    const stdfs::path notes = outside / "notes.txt";
    test::write_file(notes, "notes\n");
    stdfs::permissions(notes, stdfs::perms(0644));
    stdfs::create_hard_link(notes, lock);
    EXPECT_EQ(storage::HomeLock::acquire(dir.path()).error_text(), lock.string() + " has other links");
    EXPECT_EQ(stdfs::status(notes).permissions(), stdfs::perms(0644));
    EXPECT_EQ(test::read_file(notes), "notes\n");
}

// Another process replaces the lock file between this one's open and its lock, and locks the new
// file: the lock this one took guards nothing, so it looks again and finds the home in use.
TEST(HomeLock, AFileReplacedBetweenOpenAndLockIsNotOwned) {
    test::TempDir home;
    Faults faults;
    std::optional<Result<storage::HomeLock>> rival;
    fault::set_action("home_lock.lock", [&] {
        if (rival) return;
        rival.emplace(Error("not yet"));
        replace_lock_file(home.path());
        *rival = storage::HomeLock::acquire(home.path());
    });
    auto mine = storage::HomeLock::acquire(home.path());
    ASSERT_TRUE(rival && *rival) << (rival ? rival->error_text() : "the seam did not run");
    ASSERT_FALSE(mine);
    EXPECT_EQ(mine.error_text(), storage::home_in_use_text(home.path()));
}

// Replaced with nobody holding the new file: the next attempt locks the file that is there.
TEST(HomeLock, AFileReplacedBeforeItsLockIsLockedAgainWhereItIsNow) {
    test::TempDir home;
    Faults faults;
    int replaced = 0;
    fault::set_action("home_lock.lock", [&] {
        if (replaced++ == 0) replace_lock_file(home.path());
    });
    auto mine = storage::HomeLock::acquire(home.path());
    ASSERT_TRUE(mine) << mine.error_text();
    EXPECT_EQ(replaced, 2);
    fault::clear_faults();
    EXPECT_EQ(storage::HomeLock::acquire(home.path()).error_text(), storage::home_in_use_text(home.path()));

    // A file that changes at every attempt is refused in the end.
    test::TempDir other;
    fault::set_action("home_lock.lock", [&] { replace_lock_file(other.path()); });
    auto restless = storage::HomeLock::acquire(other.path());
    ASSERT_FALSE(restless);
    EXPECT_EQ(restless.error_text(),
              (other / storage::HomeLock::k_file_name).string() + " was replaced each time it was locked");
}

TEST(HomeLock, AnOwnerTakesItsLockFileAgainOrLosesTheHomeForGood) {
    test::TempDir home;
    auto mine = storage::HomeLock::acquire(home.path());
    ASSERT_TRUE(mine) << mine.error_text();
    const stdfs::path lock = home / storage::HomeLock::k_file_name;
    EXPECT_TRUE(mine->verify());

    // Removed: taken again, so nobody else can own the new file.
    stdfs::remove(lock);
    ASSERT_TRUE(mine->verify());
    EXPECT_TRUE(stdfs::exists(lock));
    EXPECT_EQ(storage::HomeLock::acquire(home.path()).error_text(), storage::home_in_use_text(home.path()));

    // Removed with the home: the home is made again, private, and its lock file taken again.
    stdfs::remove_all(home.path());
    auto again = mine->verify();
    ASSERT_TRUE(again) << again.error_text();
    EXPECT_EQ(stdfs::status(home.path()).permissions(), stdfs::perms::owner_all);
    EXPECT_EQ(storage::HomeLock::acquire(home.path()).error_text(), storage::home_in_use_text(home.path()));

    // Replaced and taken by another owner first: this one has lost the home, and stays so after
    // the other one lets go (it may have changed the home meanwhile).
    replace_lock_file(home.path());
    const ino_t replaced = inode_of(lock);
    {
        auto rival = storage::HomeLock::acquire(home.path());
        ASSERT_TRUE(rival) << rival.error_text();
        auto lost = mine->verify();
        ASSERT_FALSE(lost);
        EXPECT_EQ(lost.error_text(), storage::home_lost_text(home.path()));
        EXPECT_EQ(inode_of(lock), replaced) << "the other owner's file is left alone";
    }
    EXPECT_EQ(mine->verify().error_text(), storage::home_lost_text(home.path()));
}

// The process's lock answers for its own home only, and from the moment it is registered.
TEST(HomeLock, TheProcessLockGuardsItsOwnHome) {
    test::TempDir home, other;
    auto mine = storage::HomeLock::acquire(home.path());
    ASSERT_TRUE(mine) << mine.error_text();
    replace_lock_file(home.path());
    auto rival = storage::HomeLock::acquire(home.path());
    ASSERT_TRUE(rival) << rival.error_text();
    EXPECT_TRUE(storage::check_home_owner(home.path())) << "nothing is registered yet";

    storage::set_process_home_lock(&*mine);
    EXPECT_EQ(storage::check_home_owner(home.path()).error_text(), storage::home_lost_text(home.path()));
    EXPECT_EQ(storage::check_home_owner(home.path() / "").error_text(), storage::home_lost_text(home.path()))
        << "another spelling of the same home";
    EXPECT_EQ(storage::check_home_owner().error_text(), storage::home_lost_text(home.path()));
    EXPECT_TRUE(storage::check_home_owner(other.path()));

    // Every write into the lost home is refused before anything is made there.
    const stdfs::path document = home / "settings.json";
    EXPECT_EQ(storage::write_private(document, "{}\n").error_text(), storage::home_lost_text(home.path()));
    EXPECT_FALSE(stdfs::exists(document));
    stdfs::remove_all(home.path());
    EXPECT_EQ(storage::enter_home(home.path()).error_text(), storage::home_lost_text(home.path()));
    EXPECT_FALSE(stdfs::exists(home.path())) << "a lost home is not made again";
    EXPECT_TRUE(storage::write_private(other / "settings.json", "{}\n"));
    storage::set_process_home_lock(nullptr);
}

// Only another owner ends this one's use of the home: a lock file that cannot be taken again for
// any other reason is answered with that reason, and the home is still this process's once the
// fault is gone.
TEST(HomeLock, AFailureToRelockOtherThanAnotherOwnerKeepsTheHome) {
    test::TempDir home;
    Faults faults;
    auto mine = storage::HomeLock::acquire(home.path());
    ASSERT_TRUE(mine) << mine.error_text();
    stdfs::remove(home / storage::HomeLock::k_file_name);
    fault::set_fault("home_lock.lock", EIO);
    auto failed = mine->verify();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is_os(EIO)) << failed.error_text();
    EXPECT_EQ(failed.error_text(), (home / storage::HomeLock::k_file_name).string() +
                                       " cannot be locked: Input/output error (os error 5)");
    fault::clear_faults();
    EXPECT_TRUE(mine->verify());
    EXPECT_TRUE(storage::HomeLock::acquire(home.path()).error().is(ErrorKind::HomeInUse));
}
