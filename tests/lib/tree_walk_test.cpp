#include <gtest/gtest.h>

#include <fcntl.h>
#include <map>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/fault.h"
#include "lib/fs.h"
#include "lib/tree_walk.h"
#include "support/test_support.h"

namespace stdfs = std::filesystem;
using namespace corvane;
using corvane::test::TempDir;
using corvane::test::read_file;
using corvane::test::write_file;

namespace {

std::string joined(const std::vector<std::string>& path) {
    std::string out;
    for (const auto& name : path) out += (out.empty() ? "" : "/") + name;
    return out;
}

size_t open_descriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// The soft limit of open files lowered for a scope, so that a walk holding one descriptor per
// level fails where a bounded one goes on.
class OpenFilesLimit {
public:
    explicit OpenFilesLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        struct rlimit lowered = m_saved;
        lowered.rlim_cur = soft;
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    ~OpenFilesLimit() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }

private:
    struct rlimit m_saved;
};

struct Recorded {
    std::vector<std::string> events;  // "visit <path>" and "leave <path>", in order
};

Result<void> record_below(const stdfs::path& dir, Recorded& out) {
    fs::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    fs::TreeWalk walk;
    walk.visit = [&](const fs::WalkEntry& entry) -> Result<bool> {
        out.events.push_back("visit " + joined(entry.path));
        return S_ISDIR(TRY(entry.status()).st_mode);
    };
    walk.leave = [&](const fs::WalkEntry& entry) -> Result<void> {
        out.events.push_back("leave " + joined(entry.path));
        return {};
    };
    return fs::walk_below(fd.get(), walk);
}

// Each directory's entries come in the order the file system lists them, a directory before its
// contents and left after them, with its path from where the walk started.
TEST(TreeWalk, VisitsInListingOrderDirectoriesBeforeTheirContents) {
    TempDir dir;
    write_file(dir / "t" / "x.txt", "x");
    write_file(dir / "t" / "sub" / "y.txt", "y");
    write_file(dir / "t" / "sub" / "deeper" / "z.txt", "z");
    stdfs::create_directories(dir / "t" / "empty");
    Recorded got;
    ASSERT_TRUE(record_below(dir / "t", got).ok());

    // The expected order, built from the listings themselves.
    std::vector<std::string> expected;
    std::function<void(const std::string&)> expect_below = [&](const std::string& rel) {
        const std::vector<std::string> names = fs::directory_names(dir / "t" / rel).value();
        for (const auto& name : names) {
            const std::string path = rel.empty() ? name : rel + "/" + name;
            expected.push_back("visit " + path);
            if (stdfs::is_directory(stdfs::symlink_status(dir / "t" / path))) {
                expect_below(path);
                expected.push_back("leave " + path);
            }
        }
    };
    expect_below("");
    EXPECT_EQ(got.events, expected);
    EXPECT_EQ(got.events.size(), 9u);
}

// A visitor that asks to walk into a link, or into a file, is refused: the walk opens every
// directory from its parent without following a link, so what a link names is never listed.
TEST(TreeWalk, ALinkOrAFileIsNeverWalkedInto) {
    TempDir dir;
    write_file(dir / "outside" / "secret.txt", "s");
    write_file(dir / "t" / "plain.txt", "p");
    stdfs::create_symlink(dir / "outside", dir / "t" / "link");
    for (const char* name : {"link", "plain.txt"}) {
        fs::UniqueFd fd(::open((dir / "t").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::vector<std::string> seen;
        fs::TreeWalk walk;
        walk.visit = [&](const fs::WalkEntry& entry) -> Result<bool> {
            seen.push_back(joined(entry.path));
            return entry.name == name;
        };
        auto walked = fs::walk_below(fd.get(), walk);
        ASSERT_FALSE(walked.ok()) << name;
        EXPECT_TRUE(walked.error().is_os(ENOTDIR)) << walked.error_text();
        for (const auto& path : seen) EXPECT_EQ(path.find('/'), std::string::npos) << path;
    }
}

// A folder swapped for a link between its examination and its opening is refused, and what the
// link names is neither listed nor changed.
TEST(TreeWalk, AFolderSwappedForALinkMidWalkIsRefused) {
    TempDir dir;
    write_file(dir / "t" / "sub" / "inner.txt", "i");
    std::vector<std::string> seen;
    fault::set_action("fs.walk_open", [&] { test::swap_for_link(dir / "t" / "sub", dir / "moved-away"); });
    fs::UniqueFd fd(::open((dir / "t").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    fs::TreeWalk walk;
    walk.visit = [&](const fs::WalkEntry& entry) -> Result<bool> {
        seen.push_back(joined(entry.path));
        return S_ISDIR(TRY(entry.status()).st_mode);
    };
    auto walked = fs::walk_below(fd.get(), walk);
    fault::clear_faults();
    ASSERT_FALSE(walked.ok());
    EXPECT_TRUE(walked.error().is_os(ENOTDIR)) << walked.error_text();
    EXPECT_EQ(seen, std::vector<std::string>{"sub"});
    EXPECT_EQ(read_file(dir / "moved-away" / "inner.txt"), "i");
}

// A tree far deeper than the descriptors allowed is walked and removed whole: the walk holds a
// bounded window of directories and climbs back through "..". (Removing folders is slow on some
// disks, so the tree is only as deep as it takes to pass the limit many times over.)
TEST(TreeWalk, ADeepTreeIsWalkedAndRemovedWholeWithFewDescriptors) {
    TempDir dir;
    constexpr size_t k_levels = 10 * fs::k_held_levels;
    test::make_folder_chain(dir / "deep", k_levels, "a", "bottom.txt");
    write_file(dir / "deep" / "a" / "side.txt", "s");
    size_t visits = 0, leaves = 0, deepest = 0;
    {
        OpenFilesLimit limit(open_descriptors() + fs::k_held_levels + 8);
        fs::UniqueFd fd(::open((dir / "deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        fs::TreeWalk walk;
        walk.visit = [&](const fs::WalkEntry& entry) -> Result<bool> {
            ++visits;
            deepest = std::max(deepest, entry.path.size());
            return S_ISDIR(TRY(entry.status()).st_mode);
        };
        walk.leave = [&](const fs::WalkEntry&) -> Result<void> {
            ++leaves;
            return {};
        };
        auto walked = fs::walk_below(fd.get(), walk);
        ASSERT_TRUE(walked.ok()) << walked.error_text();
        auto removed = fs::remove_tree(dir.path(), "deep");
        ASSERT_TRUE(removed.ok()) << removed.error_text();
    }
    EXPECT_EQ(visits, k_levels + 2);
    EXPECT_EQ(leaves, k_levels);
    EXPECT_EQ(deepest, k_levels + 1);
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "deep")));
}

// A folder moved out of the tree while the walk is below it: climbing back through ".." finds
// another directory than the one walked, and the walk stops there instead of acting in it.
TEST(TreeWalk, AFolderMovedOutMidWalkLeadsNowhereOutside) {
    TempDir dir;
    constexpr size_t k_levels = fs::k_held_levels + 8;
    test::make_folder_chain(dir / "tree", k_levels, "a", "bottom.txt");
    write_file(dir / "outside" / "keep.txt", "k");
    // The seam runs before each directory of the removal is opened: "tree" first, then each "a".
    size_t opened = 0;
    fault::set_action("fs.remove_tree", [&] {
        if (++opened != k_levels + 1) return;
        stdfs::rename(dir / "tree" / "a" / "a" / "a" / "a" / "a", dir / "outside" / "moved");
    });
    auto removed = fs::remove_tree(dir.path(), "tree");
    fault::clear_faults();
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error_text(), "tree/a/a/a/a/a was moved while its tree was walked");
    // What lay below the moved folder was the tree's own and went; the folder it was moved into
    // and everything else there stays.
    EXPECT_EQ(read_file(dir / "outside" / "keep.txt"), "k");
    EXPECT_TRUE(stdfs::is_directory(dir / "outside" / "moved"));
    EXPECT_TRUE(stdfs::is_directory(dir / "tree" / "a" / "a" / "a" / "a"));
}

// A folder let go that cannot be held again ends the walk with the system's text and its cause;
// nothing above it is removed.
TEST(TreeWalk, AFolderThatCannotBeHeldAgainEndsTheWalk) {
    TempDir dir;
    test::make_folder_chain(dir / "tree", fs::k_held_levels + 4, "a", "bottom.txt");
    fault::set_fault("fs.walk_reopen", EIO);
    auto removed = fs::remove_tree(dir.path(), "tree");
    fault::clear_faults();
    ASSERT_FALSE(removed.ok());
    EXPECT_TRUE(removed.error().is_os(EIO)) << removed.error_text();
    EXPECT_TRUE(stdfs::is_directory(dir / "tree" / "a" / "a"));
    ASSERT_TRUE(fs::remove_tree(dir.path(), "tree").ok());
    EXPECT_FALSE(stdfs::exists(dir / "tree"));
}

}  // namespace
