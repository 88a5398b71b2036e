/*
 * Builds a small tree with a symbolic link to a directory and looks up paths through it, at it and
 * beside it. Lookups that cross the link must fail; the same file reached by its real path must
 * resolve and hash to its content.
 */
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "text_file/text_file.h"
#include "vault/place.h"

using namespace corvane;
using namespace corvane::vault;
using corvane::test::TempDir;
using corvane::test::write_file;
namespace stdfs = std::filesystem;

// A directory on the way that became a link is refused, never followed, wherever it is.
TEST(Place, ALinkOnTheWayIsRefused) {
    TempDir dir;
    write_file(dir / "elsewhere" / "deep" / "f.txt", "outside");
    stdfs::create_directories(dir / "real");
    stdfs::create_symlink(dir / "elsewhere", dir / "real" / "linked");
    auto through = locate(dir / "real" / "linked" / "deep" / "f.txt", "no parent");
    ASSERT_FALSE(through);
    // The error names the link itself, not the deeper directory that exists behind it.
    EXPECT_EQ(through.error_text(), (dir / "real" / "linked").string() + " is not a directory (links are not followed)");
    auto at_parent = locate(dir / "real" / "linked" / "f.txt", "no parent");
    ASSERT_FALSE(at_parent);
    EXPECT_FALSE(locate_directory(dir / "real" / "linked"));
    // A bare file name has no parent directory, so the caller's own text comes back.
    EXPECT_EQ(locate(stdfs::path("f.txt"), "no parent").error_text(), "no parent");
    auto fine = locate(dir / "elsewhere" / "deep" / "f.txt", "no parent");
    ASSERT_TRUE(fine) << fine.error_text();
    auto hash = hash_at(*fine);
    ASSERT_TRUE(hash) << hash.error_text();
    EXPECT_EQ(*hash, text_file::sha256_hex("outside"));
}
