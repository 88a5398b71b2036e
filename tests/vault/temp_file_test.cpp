#include <gtest/gtest.h>

#include <cerrno>

#include "lib/fault.h"
#include "storage/storage.h"
#include "support/test_support.h"
#include "vault/temp_file.h"

using namespace corvane;
using namespace corvane::vault;
using corvane::test::read_file;
using corvane::test::TempDir;
using corvane::test::write_file;
namespace fs = std::filesystem;

namespace {

size_t entries(const fs::path& dir) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

// Where the file system has no no-overwrite rename, link and unlink give the same guarantee.
TEST(TempFile, MoveIntoPlaceNeverOverwritesWithOrWithoutTheNoReplaceRename) {
    for (bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "link and unlink" : "no-overwrite rename");
        TempDir dir;
        if (fallback) fault::set_fault("vault.renameat2", EINVAL);

        auto temp = TempFile::create(dir.path(), ".corvane-agent-");
        ASSERT_TRUE(temp) << temp.error_text();
        const std::string name = temp->path().filename().string();
        EXPECT_EQ(name.rfind(".corvane-agent-", 0), 0u);
        EXPECT_EQ(name.size(), std::string(".corvane-agent-").size() + 6 + 4);
        ASSERT_TRUE(temp->write_and_sync("new", 0640));
        ASSERT_TRUE(temp->move_no_replace(dir / "target.txt"));
        EXPECT_EQ(read_file(dir / "target.txt"), "new");
        EXPECT_EQ(entries(dir.path()), 1u) << "the temporary name is gone";

        auto second = TempFile::create(dir.path(), ".corvane-agent-");
        ASSERT_TRUE(second);
        ASSERT_TRUE(second->write_and_sync("other", std::nullopt));
        auto moved = second->move_no_replace(dir / "target.txt");
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error_text(), storage::io_error_message(EEXIST));
        EXPECT_EQ(read_file(dir / "target.txt"), "new");
        fault::clear_faults();
    }
}

TEST(TempFile, DroppedUnplacedFileIsDeleted) {
    TempDir dir;
    {
        auto temp = TempFile::create(dir.path(), ".corvane-undo-");
        ASSERT_TRUE(temp);
        ASSERT_TRUE(temp->write_and_sync("x", std::nullopt));
        EXPECT_EQ(entries(dir.path()), 1u);
    }
    EXPECT_EQ(entries(dir.path()), 0u);
}
