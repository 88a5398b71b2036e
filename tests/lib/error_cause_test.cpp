/*
 * Checks that an error keeps its kind and errno on its way up through the code, and that refusals
 * about a home's lock are told by kind rather than by wording. The first test runs a table of
 * error-making functions through one set of checks, so a new wrapping path needs only a new row.
 * The second walks one home from held, to refused, to lost, and its steps depend on that order.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "capture_files/capture_files.h"
#include "lib/fs.h"
#include "lib/result.h"
#include "storage/home_lock.h"
#include "support/test_support.h"

namespace stdfs = std::filesystem;
using namespace corvane;

namespace {

// The Error turns into a failed Result<void> on return, so this stands for a system call that
// fails with the chosen errno.
Result<void> failing_call(int error_number) { return fs::os_error(error_number); }

// Its value type differs from failing_call's, so TRY has to carry the error from a Result<void>
// into a Result<int>. The return of 1 is not reached in these cases.
Result<int> through_layers(int error_number) {
    TRY(failing_call(error_number));
    return 1;
}

// Every way an error is passed on or told with more words keeps what it comes from, so the code
// that decides by it decides the same whatever the words.
TEST(ErrorCause, SurvivesEveryWrappingPath) {
    test::TempDir dir;
    test::write_file(dir / "file.txt", "x");
    stdfs::create_symlink(dir / "file.txt", dir / "link.txt");
    const std::string missing = (dir / "missing").string();
    // Each row builds its error only when the loop calls make. The lambdas hold dir and missing by
    // reference, so both must outlive the table. An os_errno of 0 goes with ErrorKind::Other.
    struct Case {
        const char* name;
        std::function<Error()> make;
        ErrorKind kind;
        int os_errno;
        std::string text;
    } cases[] = {
        {"a failed system call", [] { return fs::os_error(ENOENT); }, ErrorKind::Os, ENOENT,
         "No such file or directory (os error 2)"},
        {"passed up by TRY", [] { return through_layers(EEXIST).error(); }, ErrorKind::Os, EEXIST,
         "File exists (os error 17)"},
        {"told after a path", [] { return fs::os_error(EACCES).prefixed("/x: "); }, ErrorKind::Os, EACCES,
         "/x: Permission denied (os error 13)"},
        {"a file read", [&] { return fs::read_file(missing).error(); }, ErrorKind::Os, ENOENT,
         "No such file or directory (os error 2)"},
        {"a captured path inspected", [&] { return capture_files::regular_metadata(missing).error(); },
         ErrorKind::Os, ENOENT, missing + " does not exist"},
        {"a captured path opened", [&] { return capture_files::open_regular(missing).error(); }, ErrorKind::Os,
         ENOENT, missing + " does not exist"},
        {"a captured link opened", [&] { return capture_files::open_regular(dir / "link.txt").error(); },
         ErrorKind::Other, 0, (dir / "link.txt").string() + " is not a regular file"},
        {"the home's lock file", [&] { return storage::HomeLock::acquire(missing).error(); }, ErrorKind::Os, ENOENT,
         missing + "/corvane.lock cannot be opened: No such file or directory (os error 2)"},
        {"a tree removed", [&] { return fs::remove_tree(dir / "file.txt", "below").error(); }, ErrorKind::Os, ENOTDIR,
         "Not a directory (os error 20)"},
        // The words of a system error alone are no cause: nothing decides by them.
        {"a text alone", [] { return Error(fs::io_error_message(EEXIST)); }, ErrorKind::Other, 0,
         "File exists (os error 17)"},
    };
    for (const Case& c : cases) {
        const Error error = c.make();
        EXPECT_EQ(error.text, c.text) << c.name;
        EXPECT_EQ(error.kind, c.kind) << c.name;
        EXPECT_EQ(error.os_errno, c.os_errno) << c.name;
        // For the two Other rows this asks is_os(0), which must be false although os_errno is 0:
        // the kind counts as well as the number.
        EXPECT_EQ(error.is_os(c.os_errno), c.kind == ErrorKind::Os) << c.name;
        // No row uses EINTR, so an is_os that answered true for just any system error would fail
        // here.
        EXPECT_FALSE(error.is_os(EINTR)) << c.name;
    }
}

TEST(ErrorCause, HomeRefusalsAreKindsOfTheirOwn) {
    test::TempDir home;
    auto mine = storage::HomeLock::acquire(home.path());
    ASSERT_TRUE(mine) << mine.error_text();
    auto second = storage::HomeLock::acquire(home.path());
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is(ErrorKind::HomeInUse));
    EXPECT_EQ(second.error_text(), storage::home_in_use_text(home.path()));
    // The same words without the kind are not a refusal.
    EXPECT_FALSE(Error(storage::home_in_use_text(home.path())).is(ErrorKind::HomeInUse));

    // Replaced and held by another owner: this one has lost the home.
    stdfs::remove(home / storage::HomeLock::k_file_name);
    // A new file under the old name can be locked by the rival, while the first owner still holds
    // the removed one.
    test::write_file(home / storage::HomeLock::k_file_name, "");
    auto rival = storage::HomeLock::acquire(home.path());
    ASSERT_TRUE(rival) << rival.error_text();
    // The second round shows that a loss, once found, is answered the same way again.
    for (int call = 0; call < 2; ++call) {
        auto lost = mine->verify();
        ASSERT_FALSE(lost);
        EXPECT_TRUE(lost.error().is(ErrorKind::HomeLost)) << call;
        EXPECT_EQ(lost.error_text(), storage::home_lost_text(home.path()));
    }
}

}  // namespace
