/*
 * Exercises the file system helpers against real files, mostly in a temporary directory made for
 * the test: temporary files, renames, tree removal, bounded reads, directory walks, cloning, and
 * path display and comparison. Failures and races that are hard to provoke are brought about at
 * named points, where fault::set_fault makes a step answer an errno and fault::set_action runs
 * code. These settings outlast the call under test, so they have to be cleared before they can
 * reach later work. Many checks look at what a refusal left behind as well as at its text.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/fault.h"
#include "lib/fs.h"
#include "support/test_support.h"

namespace stdfs = std::filesystem;
using namespace corvane;
using corvane::test::TempDir;
using corvane::test::read_file;
using corvane::test::write_file;

namespace {

// Gives the permission bits with setuid, setgid and sticky, without the file type. lstat reports
// on a link itself, not on its target. A path that cannot be examined gives 0, which fails a
// comparison with any mode expected here.
mode_t mode_of(const stdfs::path& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

TEST(TempFile, CreatesPrivateNameWithPrefixAndRemovesUnlessKept) {
    TempDir dir;
    // Declared outside the block because the path is needed after the handle is gone.
    stdfs::path dropped;
    {
        auto temp = fs::TempFile::create(dir.path(), ".corvane-");
        ASSERT_TRUE(temp.ok()) << temp.error_text();
        dropped = temp->path();
        // The random part is six letters or digits, between the caller's prefix and the ending
        // .tmp.
        EXPECT_TRUE(std::regex_match(dropped.filename().string(), std::regex(R"(\.corvane-[A-Za-z0-9]{6}\.tmp)")));
        EXPECT_EQ(mode_of(dropped), 0600u);
        ASSERT_TRUE(temp->write_all("abc").ok());
        ASSERT_TRUE(temp->sync().ok());
    }
    // Leaving the block destroyed the handle, and that removes the file even though it was written
    // and synced.
    EXPECT_FALSE(stdfs::exists(dropped));

    stdfs::path kept;
    {
        auto temp = fs::TempFile::create(dir.path(), "stage-");
        ASSERT_TRUE(temp.ok());
        ASSERT_TRUE(temp->write_all("kept").ok());
        kept = temp->path();
        // From here the handle's end no longer removes the file; it stays under its temporary
        // name.
        temp->keep();
    }
    EXPECT_EQ(read_file(kept), "kept");
}

TEST(TempFile, MissingDirectoryIsTheSystemText) {
    TempDir dir;
    auto temp = fs::TempFile::create(dir / "absent", "x-");
    ASSERT_FALSE(temp.ok());
    EXPECT_EQ(temp.error_text(), "No such file or directory (os error 2)");
}

TEST(TempFile, NamesDoNotRepeat) {
    TempDir dir;
    // Keeping the handles alive keeps all 50 files in place at once. Were each dropped in its
    // round, its name would be free again and a repeat would say less.
    std::vector<fs::TempFile> files;
    std::set<std::string> names;
    for (int i = 0; i < 50; ++i) {
        auto t = fs::TempFile::create(dir.path(), "p-");
        ASSERT_TRUE(t.ok());
        // The name is taken before the handle is moved into the vector, since t no longer owns the
        // file after that.
        names.insert(t->path().filename());
        files.push_back(std::move(t.value()));
    }
    EXPECT_EQ(names.size(), 50u);
}

TEST(RenameNoReplace, MovesButNeverOverwrites) {
    TempDir dir;
    write_file(dir / "a", "A");
    write_file(dir / "b", "B");
    // Both names exist, so the move must fail and leave the two files with their own content.
    auto refused = fs::rename_noreplace(dir / "a", dir / "b");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error_text(), "File exists (os error 17)");
    EXPECT_EQ(read_file(dir / "a"), "A");
    EXPECT_EQ(read_file(dir / "b"), "B");

    ASSERT_TRUE(fs::rename_noreplace(dir / "a", dir / "c").ok());
    EXPECT_FALSE(stdfs::exists(dir / "a"));
    EXPECT_EQ(read_file(dir / "c"), "A");
}

TEST(RenameNoReplace, FallsBackToLinkWhereTheFileSystemAnswersEinval) {
    TempDir dir;
    write_file(dir / "a", "A");
    write_file(dir / "b", "B");
    // EINVAL is what a file system without the no-replace rename answers. Both calls run under the
    // fault, and it is cleared before the assertions because a failing ASSERT leaves the test at
    // once.
    fault::set_fault("rename_noreplace", EINVAL);
    auto refused = fs::rename_noreplace(dir / "a", dir / "b");
    auto moved = fs::rename_noreplace(dir / "a", dir / "c");
    fault::clear_faults();
    ASSERT_FALSE(refused.ok());
    // Linking to a taken name also fails with EEXIST, so a caller sees the same error whichever
    // way the move was tried.
    EXPECT_EQ(refused.error_text(), "File exists (os error 17)");
    EXPECT_EQ(read_file(dir / "b"), "B");
    ASSERT_TRUE(moved.ok()) << moved.error_text();
    EXPECT_FALSE(stdfs::exists(dir / "a"));
    EXPECT_EQ(read_file(dir / "c"), "A");
}

// Where the fallback's unlink of the old name fails, the new link goes again: the user's file is
// never left under two names.
TEST(RenameNoReplace, FallbackWhoseUnlinkFailsLeavesOnlyTheOldName) {
    TempDir dir;
    write_file(dir / "a", "A");
    fault::set_fault("rename_noreplace", EINVAL);
    // This second fault strikes after the link was made, when a and c both name the file and the
    // old name is about to go.
    fault::set_fault("rename_noreplace.unlink", EIO);
    auto moved = fs::rename_noreplace(dir / "a", dir / "c");
    fault::clear_faults();
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error_text(), "Input/output error (os error 5)");
    EXPECT_FALSE(stdfs::exists(dir / "c"));
    EXPECT_EQ(read_file(dir / "a"), "A");
    struct stat st;
    ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
    // A link count of 1 shows that no second name is left anywhere, not just that c is gone.
    EXPECT_EQ(st.st_nlink, 1u);
}

// Moving a temporary file into place never overwrites, with or without the no-replace rename;
// replacing puts the new content in one step. Either way the temporary name is gone.
TEST(TempFile, MoveIntoPlaceNeverOverwritesAndReplaceDoes) {
    for (bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "link and unlink" : "no-overwrite rename");
        TempDir dir;
        // The fault stays set for the whole round, so every no-replace move in it takes the
        // fallback.
        if (fallback) fault::set_fault("rename_noreplace", EINVAL);
        // Counts what is in the directory now, with a new iterator on each call; a leftover
        // temporary file would make the count 2.
        auto entries = [&] { return std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()); };

        auto temp = fs::TempFile::create(dir.path(), ".corvane-agent-");
        ASSERT_TRUE(temp.ok()) << temp.error_text();
        // The mode given here replaces the private 0600 the file was created with, and it travels
        // with the file to its final name.
        ASSERT_TRUE(temp->write_and_sync("new", 0640).ok());
        ASSERT_TRUE(temp->move_no_replace(dir / "target.txt").ok());
        EXPECT_EQ(read_file(dir / "target.txt"), "new");
        EXPECT_EQ(mode_of(dir / "target.txt"), 0640u);
        EXPECT_EQ(entries(), 1);

        {
            auto second = fs::TempFile::create(dir.path(), ".corvane-agent-");
            ASSERT_TRUE(second.ok());
            // With no mode given, the file keeps the 0600 of its creation.
            ASSERT_TRUE(second->write_and_sync("other", std::nullopt).ok());
            // The target exists from the first move. The refusal leaves second still owning its
            // file, so the end of the block cleans it up.
            auto moved = second->move_no_replace(dir / "target.txt");
            ASSERT_FALSE(moved.ok());
            EXPECT_EQ(moved.error_text(), fs::io_error_message(EEXIST));
            EXPECT_EQ(read_file(dir / "target.txt"), "new");
        }
        EXPECT_EQ(entries(), 1) << "the unplaced temporary file went when dropped";

        auto third = fs::TempFile::create(dir.path(), ".corvane-undo-");
        ASSERT_TRUE(third.ok());
        ASSERT_TRUE(third->write_and_sync("replaced", std::nullopt).ok());
        ASSERT_TRUE(third->replace(dir / "target.txt").ok());
        EXPECT_EQ(read_file(dir / "target.txt"), "replaced");
        // The first move left the target at 0640. Replacing brings in the new file with its own
        // mode, so the bits become 0600 and are not taken over from the old target.
        EXPECT_EQ(mode_of(dir / "target.txt"), 0600u);
        EXPECT_EQ(entries(), 1);
        fault::clear_faults();
    }
}

// A name chosen (and recorded) by the caller is answered EEXIST when taken, and the file there is
// left alone.
TEST(TempFile, NamedCreationRefusesATakenName) {
    TempDir dir;
    write_file(dir / "taken.tmp", "keep");
    auto open = fs::open_directory_beneath(dir.path(), "");
    ASSERT_TRUE(open.ok());
    // Both creations share one open directory descriptor, which stays open while a holder of the
    // pointer remains. The path is passed beside it and shows up in path().
    auto shared = std::make_shared<const fs::UniqueFd>(open.release_value());
    auto taken = fs::TempFile::create_named(shared, dir.path(), "taken.tmp");
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error_text(), fs::io_error_message(EEXIST));
    // A refused creation must not clean up a file it did not make.
    EXPECT_EQ(read_file(dir / "taken.tmp"), "keep");
    auto fresh = fs::TempFile::create_named(shared, dir.path(), "fresh.tmp");
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(fresh->path(), dir / "fresh.tmp");
}

// A fresh name that is taken is replaced by another: the retry is decided by the errno, so any
// other failure is answered at once.
TEST(TempFile, RetriesATakenNameByItsErrnoAlone) {
    // For EEXIST the creation gives up after 32 names; any other errno in the table ends it after
    // the first.
    struct Case {
        int injected;
        int attempts;
    } cases[] = {{EEXIST, 32}, {EACCES, 1}, {EIO, 1}};
    TempDir dir;
    for (const Case& c : cases) {
        int attempts = 0;
        // The action runs at each attempt, also when the fault set on the same point then makes
        // that attempt fail, so it counts the tries.
        fault::set_action("temp_file.create", [&] { ++attempts; });
        fault::set_fault("temp_file.create", c.injected);
        auto temp = fs::TempFile::create(dir.path(), ".corvane-");
        fault::clear_faults();
        ASSERT_FALSE(temp.ok());
        EXPECT_TRUE(temp.error().is_os(c.injected)) << temp.error_text();
        EXPECT_EQ(temp.error_text(), fs::io_error_message(c.injected));
        EXPECT_EQ(attempts, c.attempts) << c.injected;
    }
    // The first free name after taken ones is used.
    int taken = 2;
    // The action sets the fault for the very attempt it runs in. Attempts one and two see taken at
    // 2 and 1 and get EEXIST; the third sees 0, sets no error and succeeds.
    fault::set_action("temp_file.create", [&] { fault::set_fault("temp_file.create", taken-- > 0 ? EEXIST : 0); });
    auto temp = fs::TempFile::create(dir.path(), ".corvane-");
    fault::clear_faults();
    ASSERT_TRUE(temp.ok()) << temp.error_text();
    // The third attempt lowered taken from 0 to -1, so this proves there were exactly three.
    EXPECT_EQ(taken, -1);
}

// A tree is removed relative to the held descriptors of its own directories: a link inside it
// goes itself, and what it names is never touched.
TEST(RemoveTree, RemovesEverythingBelowAndNothingALinkNames) {
    TempDir dir;
    write_file(dir / "elsewhere" / "keep.txt", "outside");
    write_file(dir / "tree" / "a.txt", "a");
    write_file(dir / "tree" / "sub" / "deeper" / "b.txt", "b");
    // A FIFO has to be removed by name: opening one for reading can wait for a writer that never
    // comes.
    ASSERT_EQ(::mkfifo((dir / "tree" / "sub" / "pipe").c_str(), 0600), 0);
    // One link names a directory and the next a file, since a removal could go wrong differently
    // with each: by descending into the one or by acting on the target of the other.
    stdfs::create_symlink(dir / "elsewhere", dir / "tree" / "linked");
    stdfs::create_symlink(dir / "elsewhere" / "keep.txt", dir / "tree" / "sub" / "file-link");
    auto removed = fs::remove_tree(dir / "tree");
    ASSERT_TRUE(removed.ok()) << removed.error_text();
    // symlink_status looks at the name itself, so a link left in its place would be noticed as
    // well.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "tree")));
    EXPECT_EQ(read_file(dir / "elsewhere" / "keep.txt"), "outside");
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir / "elsewhere"), stdfs::directory_iterator()), 1);

    // What is gone already is no error; a tree named below a root goes alone.
    EXPECT_TRUE(fs::remove_tree(dir / "tree").ok());
    // A missing parent counts as gone already, just as a missing tree does.
    EXPECT_TRUE(fs::remove_tree(dir / "missing" / "tree").ok());
    write_file(dir / "root" / "logs" / "agent.log", "x");
    // With a second argument the first is only the root: logs and its content go, and root stays.
    ASSERT_TRUE(fs::remove_tree(dir / "root", "logs").ok());
    EXPECT_FALSE(stdfs::exists(dir / "root" / "logs"));
    EXPECT_TRUE(stdfs::exists(dir / "root"));
}

// A directory of the tree swapped for a link between its examination and its opening is not
// entered: the removal stops there, and what the link names is left whole.
TEST(RemoveTree, ADirectorySwappedForALinkIsNotEntered) {
    TempDir dir;
    write_file(dir / "tree" / "swapped" / "c.txt", "c");
    // The seam runs before each directory is opened: "tree", then "swapped".
    int opened = 0;
    bool swapped = false;
    fault::set_action("fs.remove_tree", [&] {
        // The first run is for "tree" and passes. The second is for "swapped", which has been
        // examined as a directory by then but not opened. Later runs must not swap again.
        if (++opened != 2) return;
        swapped = true;
        test::swap_for_link(dir / "tree" / "swapped", dir / "moved-away");
    });
    auto removed = fs::remove_tree(dir.path(), "tree");
    fault::clear_faults();
    // Tells a seam that was never reached apart from a removal that went wrong.
    ASSERT_TRUE(swapped);
    ASSERT_FALSE(removed.ok());
    // Opening the link without following it, as a directory, fails with ENOTDIR, and that errno
    // reaches the caller.
    EXPECT_TRUE(removed.error().is_os(ENOTDIR)) << removed.error_text();
    EXPECT_EQ(read_file(dir / "moved-away" / "c.txt"), "c");
    // Once the race is over the link goes like any other.
    ASSERT_TRUE(fs::remove_tree(dir.path(), "tree").ok());
    EXPECT_EQ(read_file(dir / "moved-away" / "c.txt"), "c");
}

TEST(RemoveTree, ALinkOnTheWayOrAPathLeavingTheRootRemovesNothing) {
    TempDir dir;
    write_file(dir / "elsewhere" / "victim" / "keep.txt", "outside");
    stdfs::create_directories(dir / "root");
    stdfs::create_symlink(dir / "elsewhere", dir / "root" / "via");
    // The victim exists behind the link, so only the refusal of the link protects it. The message
    // names via, the component that stopped the walk, and not the whole path.
    auto linked = fs::remove_tree(dir / "root", "via/victim");
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(linked.error_text(), (dir / "root" / "via").string() + " is not a directory (links are not followed)");
    // A path that climbs, an absolute one, an empty one and "." get the same refusal. The last
    // would name the root itself, which this form must not remove.
    for (const char* relative : {"../elsewhere/victim", "/elsewhere", "", "."})
        EXPECT_EQ(fs::remove_tree(dir / "root", relative).error_text(),
                  "A path below a private directory must be relative")
            << relative;
    EXPECT_EQ(read_file(dir / "elsewhere" / "victim" / "keep.txt"), "outside");

    // The first failure stops the removal and is answered with its cause.
    write_file(dir / "root" / "tree" / "a.txt", "a");
    fault::set_fault("fs.remove_tree", EIO);
    auto failed = fs::remove_tree(dir / "root", "tree");
    fault::clear_faults();
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().is_os(EIO)) << failed.error_text();
    // The fault strikes when the tree is about to be opened, before an entry in it was removed, so
    // the file is still there.
    EXPECT_EQ(read_file(dir / "root" / "tree" / "a.txt"), "a");
}

TEST(ReadFile, WholeFileOrTheSystemText) {
    TempDir dir;
    // Long enough that a read stopping after one modest buffer would be seen.
    const std::string big(200000, 'x');
    write_file(dir / "big", big);
    stdfs::create_symlink(dir / "big", dir / "link");
    auto whole = fs::read_file(dir / "big");
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(*whole, big);
    EXPECT_EQ(fs::read_file(dir / "link").value(), big) << "links are followed unless refused";
    // Without O_DIRECTORY a refused final link answers ELOOP, unlike the ENOTDIR that directory
    // opens give for a link.
    EXPECT_EQ(fs::read_file(dir / "link", O_NOFOLLOW).error_text(), fs::io_error_message(ELOOP));
    EXPECT_EQ(fs::read_file(dir / "absent").error_text(), fs::io_error_message(ENOENT));
    // Linux lets a directory be opened for reading and refuses the read itself with EISDIR, so a
    // successful open does not yet mean there is content.
    EXPECT_EQ(fs::read_file(dir.path()).error_text(), fs::io_error_message(EISDIR));
}

TEST(CloneFile, ExistingDestinationIsNeverTouched) {
    TempDir dir;
    write_file(dir / "src", "source");
    write_file(dir / "dst", "mine");
    ::chmod((dir / "dst").c_str(), 0640);
    // clone_file answers only yes or no. A no must leave an existing destination with its content
    // and its mode.
    EXPECT_FALSE(fs::clone_file(dir / "src", dir / "dst"));
    EXPECT_EQ(read_file(dir / "dst"), "mine");
    EXPECT_EQ(mode_of(dir / "dst"), 0640u);
}

TEST(CloneFile, MissingSourceCreatesNothing) {
    TempDir dir;
    EXPECT_FALSE(fs::clone_file(dir / "absent", dir / "dst"));
    EXPECT_FALSE(stdfs::exists(dir / "dst"));
}

TEST(CloneFile, FailedCloneRemovesOnlyWhatItCreated) {
    TempDir dir;
    write_file(dir / "src", "source");
    // EOPNOTSUPP is the usual answer of a file system that cannot clone. The destination did not
    // exist before, so nothing may remain under its name.
    fault::set_fault("clone_file", EOPNOTSUPP);
    bool cloned = fs::clone_file(dir / "src", dir / "dst");
    fault::clear_faults();
    EXPECT_FALSE(cloned);
    EXPECT_FALSE(stdfs::exists(dir / "dst"));
    EXPECT_EQ(read_file(dir / "src"), "source");
}

TEST(CloneFile, SuccessCarriesContentAndPermissionBits) {
    TempDir dir;
    write_file(dir / "src", "cloned bytes");
    ::chmod((dir / "src").c_str(), 0751);
    // Cloning depends on the file system below the temporary directory, so a no is a reason to
    // skip here and not a failure.
    if (!fs::clone_file(dir / "src", dir / "dst")) GTEST_SKIP() << "the temporary directory cannot clone";
    EXPECT_EQ(read_file(dir / "dst"), "cloned bytes");
    // 0751 is an unlikely default, so finding it on the copy means that the bits came from the
    // source.
    EXPECT_EQ(mode_of(dir / "dst"), 0751u);
}

// What a reader of someone else's file meets: each refusal comes at once, never a wait or a
// read through a link, and the text names the file.
TEST(ReadBeneath, RefusesWhatIsNotARegularFileBelowTheRoot) {
    TempDir dir;
    const stdfs::path root = dir / "root";
    write_file(root / "sub" / "file.txt", "12345");
    write_file(dir / "outside.txt", "secret");
    // No writer ever opens this FIFO, so a plain blocking open would hang the test instead of
    // failing it.
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    stdfs::create_symlink(dir / "outside.txt", root / "link.txt");
    // The link leads to the directory that holds outside.txt, so linked/outside.txt does exist.
    // Its refusal must come from the link and not from a missing file.
    stdfs::create_symlink(dir.path(), root / "linked");
    stdfs::create_directories(root / "dir");
    struct Case {
        const char* name;
        stdfs::path file;
        std::string expected;
    };
    // The missing file is the one row that expects the bare system text; the others name the path,
    // and the link on the way names the link instead of the file behind it.
    const std::vector<Case> cases = {
        {"FIFO", root / "fifo", (root / "fifo").string() + " is not a regular file"},
        {"final link", root / "link.txt", (root / "link.txt").string() + " is not a regular file"},
        {"link on the way", root / "linked" / "outside.txt",
         (root / "linked").string() + " is not a directory (links are not followed)"},
        {"directory", root / "dir", (root / "dir").string() + " is not a regular file"},
        {"missing", root / "none", fs::os_error(ENOENT).text},
        {"outside the root", dir / "outside.txt", (dir / "outside.txt").string() + " is outside " + root.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit of 100 is above the size of every file here, so "too large" cannot hide the
        // refusal being tested.
        auto read = fs::read_beneath(root, c.file, 100, "too large");
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error_text(), c.expected);
    }
    auto fine = fs::read_beneath(root, root / "sub" / "file.txt", 100, "too large");
    ASSERT_TRUE(fine) << fine.error_text();
    EXPECT_EQ(*fine, "12345");
}

// A guarded tree names its own refusal of a link on the way; a file on the way is no link.
TEST(ReadBeneath, ALinkOnTheWayIsRefusedWithTheTreesOwnText) {
    TempDir dir;
    const stdfs::path root = dir / "root";
    write_file(dir / "elsewhere" / "f.txt", "outside");
    write_file(root / "plain", "x");
    stdfs::create_symlink(dir / "elsewhere", root / "linked");
    // The last argument replaces the usual text only where a link is met on the way.
    EXPECT_EQ(fs::read_beneath(root, root / "linked" / "f.txt", 100, "too large", "tree text").error_text(), "tree text");
    // The same argument is given, but plain is a regular file, so the usual text stays. A caller
    // can therefore take its own text as a sure sign of a link.
    EXPECT_EQ(fs::read_beneath(root, root / "plain" / "f.txt", 100, "too large", "tree text").error_text(),
              (root / "plain").string() + " is not a directory (links are not followed)");
}

TEST(ReadBeneath, TheLimitHoldsWhateverTheFileHolds) {
    TempDir dir;
    write_file(dir / "five", "12345");
    // The limit is inclusive: five bytes pass with 5 and are refused with 4.
    EXPECT_EQ(*fs::read_beneath(dir.path(), dir / "five", 5, "too large"), "12345");
    EXPECT_EQ(fs::read_beneath(dir.path(), dir / "five", 4, "too large").error_text(), "too large");
    // The limit counts what the read gives, not what fstat said when the file was opened.
    auto opened = fs::open_regular_beneath(dir.path(), dir / "five");
    ASSERT_TRUE(opened) << opened.error_text();
    EXPECT_EQ(opened->metadata.st_size, 5);
    {
        // The unnamed stream is closed at the end of the statement, so the four bytes are in the
        // file before the next read. It now holds nine, while the metadata still says 5.
        std::ofstream(dir / "five", std::ios::app) << "6789";
    }
    // The read takes up to 7 bytes, one more than the limit, which is enough to know that the file
    // is too long.
    EXPECT_EQ(fs::read_limited(opened->fd.get(), 6, "too large").error_text(), "too large");
    auto head = fs::read_at_most(opened->fd.get(), 100);
    ASSERT_TRUE(head);
    // Both reads share the descriptor's offset: 7 of the 9 bytes were taken, so 2 are left.
    EXPECT_EQ(head->size(), 2u) << "at most the limit plus one byte was taken before";
}

TEST(DirectoryReader, ListsEntriesAndNeverFollowsALink) {
    TempDir dir;
    write_file(dir / "elsewhere" / "secret.txt", "outside");
    write_file(dir / "tree" / "a.txt", "a");
    write_file(dir / "tree" / "sub" / "b.txt", "b");
    stdfs::create_symlink(dir / "elsewhere", dir / "tree" / "linked");

    auto names = fs::directory_names(dir / "tree");
    ASSERT_TRUE(names) << names.error_text();
    // Compared as a set because the order of directory entries is not fixed. The link is listed
    // under its own name, and "." and ".." are left out.
    EXPECT_EQ(std::set<std::string>(names->begin(), names->end()), (std::set<std::string>{"a.txt", "linked", "sub"}));

    auto tree = fs::DirectoryReader::open(dir / "tree");
    ASSERT_TRUE(tree) << tree.error_text();
    // Examines the link itself, so a caller can tell it from a directory before trying to open it.
    auto link = tree->status("linked");
    ASSERT_TRUE(link) << link.error_text();
    EXPECT_TRUE(S_ISLNK(link->st_mode));
    // Not followed, a link is no directory (Linux answers ENOTDIR, not ELOOP, under O_DIRECTORY).
    EXPECT_EQ(tree->open_child("linked").error_text(), fs::os_error(ENOTDIR).text);
    EXPECT_EQ(tree->open_child("a.txt").error_text(), fs::os_error(ENOTDIR).text);
    EXPECT_EQ(tree->status("missing").error_text(), fs::os_error(ENOENT).text);
    auto sub = tree->open_child("sub");
    ASSERT_TRUE(sub) << sub.error_text();
    // next() gives one name per call and an empty optional at the end, so the end of the list is
    // not mistaken for an error.
    EXPECT_EQ(sub->next().value(), std::optional<std::string>("b.txt"));
    EXPECT_EQ(sub->next().value(), std::nullopt);

    // The held directory is read even after its path names another one.
    auto held = fs::DirectoryReader::open(dir / "tree" / "sub");
    ASSERT_TRUE(held);
    // The open descriptor follows the directory to its new place. The old path then leads to
    // elsewhere, so resolving it again would give secret.txt and not b.txt.
    stdfs::rename(dir / "tree" / "sub", dir / "moved");
    stdfs::create_symlink(dir / "elsewhere", dir / "tree" / "sub");
    EXPECT_EQ(held->next().value(), std::optional<std::string>("b.txt"));

    EXPECT_EQ(fs::DirectoryReader::open(dir / "none").error_text(), fs::os_error(ENOENT).text);
    EXPECT_EQ(fs::directory_names(dir / "tree" / "a.txt").error_text(), fs::os_error(ENOTDIR).text);
}

// Folders made below a root follow no link: a link or a non-directory at any component stops
// the walk, named with what it is, and nothing outside the root is made or changed.
TEST(MakeDirectoryBeneath, StopsAtALinkOrANonDirectoryAndNamesIt) {
    struct Case {
        const char* name;
        const char* blocker;  // relative to the root
        const char* kind;     // "link", "dangling", "fifo" or "file"
        const char* why;
    };
    const Case cases[] = {
        {"first component a link", "kept", "link", " is a symbolic link"},
        {"deeper component a link", "kept/group", "link", " is a symbolic link"},
        {"a dangling link", "kept/group", "dangling", " is a symbolic link"},
        {"a FIFO", "kept", "fifo", " is a FIFO, not a directory"},
        {"a regular file", "kept/group", "file", " is a regular file, not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const stdfs::path root = dir / "root";
        const stdfs::path outside = dir / "outside";
        write_file(outside / "theirs.txt", "theirs");
        // The walk is asked for mode 0700, so if it followed the link and set the mode on the
        // target, this 0755 would change.
        ASSERT_EQ(::chmod(outside.c_str(), 0755), 0);
        const stdfs::path blocker = root / c.blocker;
        // Makes only the folders above the blocker, so the walk reaches it at the first component
        // for "kept" and at the second for "kept/group".
        stdfs::create_directories(blocker.parent_path());
        // Copied into a string because comparing two const char* values would compare addresses,
        // not text.
        const std::string kind = c.kind;
        if (kind == "link") stdfs::create_symlink(outside, blocker);
        if (kind == "dangling") stdfs::create_symlink(outside / "none", blocker);
        if (kind == "fifo") {
            ASSERT_EQ(::mkfifo(blocker.c_str(), 0600), 0);
        }
        if (kind == "file") write_file(blocker, "x");

        auto made = fs::make_directory_beneath(root, "kept/group/sub", 0700);
        ASSERT_FALSE(made);
        // The message names the component that stopped the walk, for example root/kept, and not
        // the full path that was asked for.
        EXPECT_EQ(made.error_text(), blocker.string() + c.why);
        EXPECT_EQ(fs::directory_names(outside).value(), std::vector<std::string>{"theirs.txt"});
        EXPECT_EQ(mode_of(outside), 0755u);
        // The target of the dangling link must not come into being through the link.
        EXPECT_FALSE(stdfs::exists(outside / "none"));
    }
}

TEST(MakeDirectoryBeneath, MakesWhatIsMissingAndAnswersTheLastFolder) {
    TempDir dir;
    const stdfs::path root = dir / "root";
    stdfs::create_directories(root / "kept");
    // The folder exists with a wider mode than the one asked for. The walk narrows it to 0700, so
    // the mode holds for folders found as well as for those made.
    ASSERT_EQ(::chmod((root / "kept").c_str(), 0755), 0);
    auto made = fs::make_directory_beneath(root, "kept/group/sub", 0700);
    ASSERT_TRUE(made) << made.error_text();
    for (const char* folder : {"kept", "kept/group", "kept/group/sub"}) EXPECT_EQ(mode_of(root / folder), 0700u) << folder;
    // The file is made through the returned descriptor and then looked up by its path, which
    // proves that the descriptor belongs to the last folder and not to one above it.
    const fs::UniqueFd file(::openat(made->get(), "f.txt", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.valid());
    EXPECT_TRUE(stdfs::is_regular_file(root / "kept/group/sub/f.txt"));
    // The path is refused before a folder is made, so nothing appears beside the root.
    EXPECT_EQ(fs::make_directory_beneath(root, "../escape", 0700).error_text(),
              "A path below a private directory must be relative");
    EXPECT_FALSE(stdfs::exists(dir / "escape"));
}

// Every folder of the walk is synced before the last one is answered, also the root and a folder
// that was there already; a folder that cannot be made, opened or synced is named with the reason.
TEST(MakeDirectoryBeneath, SyncsEveryFolderAndNamesTheOneThatFails) {
    TempDir dir;
    const stdfs::path root = dir / "root";
    stdfs::create_directories(root / "kept");
    int synced = 0;
    // Runs once for each folder synced, which makes the number of syncs countable from outside.
    fault::set_action("fs.sync_made_beneath", [&] { ++synced; });
    auto made = fs::make_directory_beneath(root, "kept/group/sub", 0700);
    fault::clear_faults();
    ASSERT_TRUE(made) << made.error_text();
    EXPECT_EQ(synced, 4) << "the root, kept, group and sub";

    // Linux file systems commonly allow 255 bytes in a name, so 300 makes the creation itself
    // fail.
    const std::string long_name(300, 'n');
    auto too_long = fs::make_directory_beneath(root, "kept/" + long_name, 0700);
    EXPECT_EQ(too_long.error_text(),
              (root / "kept" / long_name).string() + " cannot be made: " + fs::os_error(ENAMETOOLONG).text);
    EXPECT_TRUE(too_long.error().is_os(ENAMETOOLONG)) << "the cause is kept";
    struct Case {
        const char* point;
        int error;
        stdfs::path folder;
        const char* what;
    };
    // The folder shows where each point is first met: opening begins with kept, while syncing
    // begins with the root, before anything below it.
    const Case cases[] = {
        {"fs.open_made_beneath", EACCES, root / "kept", " cannot be opened: "},
        {"fs.sync_made_beneath", EIO, root, " cannot be synced: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.point);
        fault::set_fault(c.point, c.error);
        auto failed = fs::make_directory_beneath(root, "kept/other", 0700);
        fault::clear_faults();
        // The text is built from the folder, the step that failed and the system's words, while
        // the errno stays readable beside it.
        EXPECT_EQ(failed.error_text(), c.folder.string() + c.what + fs::os_error(c.error).text);
        EXPECT_TRUE(failed.error().is_os(c.error)) << "the cause is kept";
    }
}

// A path in a message: ill-formed bytes become U+FFFD, and a NUL shows as \0, never as a space or
// an end that would read as another path.
TEST(DisplayPath, ShowsANulVisibly) {
    // Strings with a NUL need their length given, as the constructor would otherwise stop at the
    // first one: 14 bytes, the NUL and 11 more make 26. The single byte \xff is shown as one
    // U+FFFD, which takes three bytes in UTF-8.
    const std::pair<std::string, std::string> cases[] = {
        {"/home/me/a.txt", "/home/me/a.txt"},
        {std::string("/home/me/a.txt\0/etc/passwd", 26), "/home/me/a.txt\\0/etc/passwd"},
        {std::string("\0\0", 2), "\\0\\0"},
        {"/home/me/\xff.txt", "/home/me/\xEF\xBF\xBD.txt"},
        {"", ""},
    };
    for (const auto& [bytes, shown] : cases) EXPECT_EQ(fs::display_path(stdfs::path(bytes)), shown);
}

TEST(RenameExchange, SwapsTwoEntriesInOneStep) {
    TempDir dir;
    write_file(dir / "a", "first");
    write_file(dir / "b" / "inside", "second");
    // One entry is a file and the other a directory. An ordinary rename cannot put a file over a
    // directory, so only a true exchange gets through.
    ASSERT_TRUE(fs::rename_exchange(dir / "a", dir / "b"));
    EXPECT_EQ(read_file(dir / "b"), "first");
    EXPECT_EQ(read_file(dir / "a" / "inside"), "second");
    // An exchange needs both names to exist, so it cannot serve as a plain move.
    EXPECT_EQ(fs::rename_exchange(dir / "a", dir / "none").error_text(), fs::os_error(ENOENT).text);
}

TEST(Uuid, IsVersionFourLowercaseHyphenated) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string id = fs::uuid_v4();
        // The third group starts with the version digit 4, and the fourth with 8, 9, a or b, which
        // marks the variant.
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Components, SplitLikeTheWholeSystem) {
    using K = fs::Component::Kind;
    // Only Normal parts carry text; the other kinds are told by the kind alone and have an empty
    // string.
    struct Case {
        const char* path;
        std::vector<fs::Component> parts;
    };
    // Repeated and trailing slashes vanish. A "." counts only at the start of a relative path, so
    // "./a" keeps it while "/./a" and "a/./b/" lose it. A ".." is kept and never folded into the
    // part before it.
    const Case cases[] = {
        {"", {}},
        {"/", {{K::Root, ""}}},
        {"/a//b/", {{K::Root, ""}, {K::Normal, "a"}, {K::Normal, "b"}}},
        {"a/./b/", {{K::Normal, "a"}, {K::Normal, "b"}}},
        {"./a", {{K::CurDir, ""}, {K::Normal, "a"}}},
        {"/./a", {{K::Root, ""}, {K::Normal, "a"}}},
        {"a/../b", {{K::Normal, "a"}, {K::ParentDir, ""}, {K::Normal, "b"}}},
        {"..", {{K::ParentDir, ""}}},
    };
    for (const auto& c : cases) EXPECT_EQ(fs::components(c.path), c.parts) << c.path;
}

TEST(Components, CompareWholeComponents) {
    EXPECT_TRUE(fs::same_path("/a/b/", "/a//b"));
    EXPECT_TRUE(fs::same_path("/a/./b", "/a/b"));
    EXPECT_FALSE(fs::same_path("/a/b", "a/b"));
    // ".." is not resolved by text, because a could be a link and /a/.. then need not be the root.
    EXPECT_FALSE(fs::same_path("/a/../b", "/b"));
    EXPECT_TRUE(fs::starts_with_path("/w/x/y", "/w/x"));
    // A path starts with itself, and the trailing slash makes no difference.
    EXPECT_TRUE(fs::starts_with_path("/w/x", "/w/x/"));
    // "/w/x" is a prefix of the string but not of the components: xy and x are different names.
    EXPECT_FALSE(fs::starts_with_path("/w/xy", "/w/x"));
    EXPECT_FALSE(fs::starts_with_path("/w", "/w/x"));
}

}  // namespace
