/*
 * Exercises temporary files from creation through writing to their final name, and the directory
 * lookup they start from. A file is created in a located directory, written and synced, then moved
 * to a target that must not exist yet; if it is never moved, its destructor deletes it. Counting
 * directory entries shows whether a temporary name was left behind.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "lib/fault.h"
#include "storage/storage.h"
#include "support/test_support.h"
#include "text_file/text_file.h"
#include "vault/temp_file.h"

using namespace corvane;
using namespace corvane::vault;
using corvane::test::read_file;
using corvane::test::TempDir;
using corvane::test::write_file;
namespace stdfs = std::filesystem;

namespace {

// Dot files count too, so a leftover temporary name shows up here.
size_t entries(const stdfs::path& dir) {
    return static_cast<size_t>(std::distance(stdfs::directory_iterator(dir), stdfs::directory_iterator()));
}

// A directory that cannot be located ends the call with that error, before a file is made.
Result<TempFile> create_in(const stdfs::path& dir, std::string_view prefix) {
    Place place = TRY(locate_directory(dir));
    return TempFile::create(place, temporary_name(prefix));
}

}  // namespace

// Where the file system has no no-overwrite rename, link and unlink give the same guarantee.
TEST(TempFile, MoveIntoPlaceNeverOverwritesWithOrWithoutTheNoReplaceRename) {
    for (bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "link and unlink" : "no-overwrite rename");
        TempDir dir;
        // Failing the rename with EINVAL imitates a file system without the no-overwrite flag and
        // forces the second way of moving.
        if (fallback) fault::set_fault("vault.renameat2", EINVAL);
        const Place target = locate(dir / "target.txt", "no parent").release_value();

        auto temp = create_in(dir.path(), ".corvane-agent-");
        ASSERT_TRUE(temp) << temp.error_text();
        const std::string name = temp->path().filename().string();
        EXPECT_EQ(name.rfind(".corvane-agent-", 0), 0u);
        // 15 characters of prefix plus 6 and 4 more make a name of 25.
        EXPECT_EQ(name.size(), std::string(".corvane-agent-").size() + 6 + 4);
        ASSERT_TRUE(temp->write_and_sync("new", 0640));
        ASSERT_TRUE(temp->move_no_replace(target));
        EXPECT_EQ(read_file(dir / "target.txt"), "new");
        EXPECT_EQ(entries(dir.path()), 1u) << "the temporary name is gone";

        auto second = create_in(dir.path(), ".corvane-agent-");
        ASSERT_TRUE(second);
        ASSERT_TRUE(second->write_and_sync("other", std::nullopt));
        // The target exists from the first move, so this one must report EEXIST and leave the old
        // content "new" in place, whichever way the move is done.
        auto moved = second->move_no_replace(target);
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error_text(), storage::io_error_message(EEXIST));
        EXPECT_EQ(read_file(dir / "target.txt"), "new");
        fault::clear_faults();
    }
}

TEST(TempFile, DroppedUnplacedFileIsDeleted) {
    TempDir dir;
    {
        // The inner block ends the object's life without a move, so its destructor has run before
        // the last count.
        auto temp = create_in(dir.path(), ".corvane-undo-");
        ASSERT_TRUE(temp);
        ASSERT_TRUE(temp->write_and_sync("x", std::nullopt));
        EXPECT_EQ(entries(dir.path()), 1u);
    }
    EXPECT_EQ(entries(dir.path()), 0u);
}

// A directory on the way that became a link is refused, never followed, wherever it is.
TEST(Place, ALinkOnTheWayIsRefused) {
    TempDir dir;
    write_file(dir / "elsewhere" / "deep" / "f.txt", "outside");
    stdfs::create_directories(dir / "real");
    stdfs::create_symlink(dir / "elsewhere", dir / "real" / "linked");
    auto through = locate(dir / "real" / "linked" / "deep" / "f.txt", "no parent");
    ASSERT_FALSE(through);
    // The message stops at the first link met, although "deep" exists behind it.
    EXPECT_EQ(through.error_text(), (dir / "real" / "linked").string() + " is not a directory (links are not followed)");
    auto at_parent = locate(dir / "real" / "linked" / "f.txt", "no parent");
    ASSERT_FALSE(at_parent);
    EXPECT_FALSE(locate_directory(dir / "real" / "linked"));
    EXPECT_EQ(locate(stdfs::path("f.txt"), "no parent").error_text(), "no parent");
    auto fine = locate(dir / "elsewhere" / "deep" / "f.txt", "no parent");
    ASSERT_TRUE(fine) << fine.error_text();
    auto hash = hash_at(*fine);
    // Hashing through the located place proves that it leads to the real file.
    ASSERT_TRUE(hash) << hash.error_text();
    EXPECT_EQ(*hash, text_file::sha256_hex("outside"));
}
