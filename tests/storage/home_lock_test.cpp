#include <gtest/gtest.h>

#include <sys/stat.h>

#include "storage/home_lock.h"
#include "support/test_support.h"

using namespace corvane;
namespace stdfs = std::filesystem;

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

TEST(HomeLock, AHomeThatCannotHoldTheLockFileIsAnError) {
    test::TempDir dir;
    auto missing = storage::HomeLock::acquire(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error_text(), "No such file or directory (os error 2)");
    // A link in place of the lock file is not followed.
    stdfs::create_symlink(dir / "elsewhere", dir / storage::HomeLock::k_file_name);
    auto linked = storage::HomeLock::acquire(dir.path());
    ASSERT_FALSE(linked);
    EXPECT_FALSE(stdfs::exists(dir / "elsewhere"));
}
