/*
 * Runs scan_changes and text_preview against real files in a temporary directory. A Task writes
 * the same originals to a baseline and a working copy and records them in its capture; a test then
 * edits the working copy as an agent would, scans, and compares the sorted change records or the
 * exact error text. A fault point lets one test swap a directory for a link at the moment a file
 * is opened. The preview tests call text_preview directly, with the file size passed in by the
 * caller.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/fault.h"
#include "support/test_support.h"
#include "text_file/text_file.h"
#include "workspace/scan.h"

namespace stdfs = std::filesystem;
using namespace corvane;
using corvane::test::TempDir;
using corvane::test::write_file;

namespace {

const std::string k_png = std::string("\x89PNG\r\n\x1a\n", 8) + "png-body";
const std::string k_jpeg = "\xFF\xD8\xFF\xE0jpeg-body";

// A task with the given originals in both its baseline and its working copy.
struct Task {
    TempDir dir;
    model::AgentWorkspaceCapture capture;
    explicit Task(const std::vector<std::pair<std::string, std::string>>& originals) {
        capture.root = dir / "workspace";
        capture.workspace = dir / "workspace";
        stdfs::create_directories(capture.workspace);
        stdfs::create_directories(dir / "baseline");
        for (const auto& [path, bytes] : originals) {
            write_file(capture.workspace / path, bytes);
            write_file(dir / "baseline" / path, bytes);
            model::AgentOriginalFile f;
            f.path = path;
            f.baseline = dir / "baseline" / path;
            f.source = f.baseline;
            // Hash and size are taken from the given bytes, and both copies hold those bytes, so a
            // scan right after construction finds no change.
            f.hash = text_file::sha256_hex(bytes);
            f.size = bytes.size();
            capture.files.push_back(f);
        }
    }
    stdfs::path ws(const std::string& p) const { return capture.workspace / p; }
};

// Writes a sparse file of `size` bytes.
void sparse(const stdfs::path& path, uint64_t size) {
    stdfs::create_directories(path.parent_path());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // ASSERT macros return from the enclosing function, so it has to be void; a failure ends this
    // helper but not the calling test.
    ASSERT_GE(fd, 0);
    // Extending by ftruncate writes no data, so files of up to 1 GiB cost little time or disk
    // space; they read back as zeros.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

// One row of the table test. A non-empty `error` means the scan must fail, and `changes` is then
// ignored; with both empty the scan must succeed and report nothing.
struct ScanCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> originals;
    std::function<void(Task&)> agent;
    // Expected: "kind contentKind path" per change, or an error text.
    std::vector<std::string> changes;
    // {ws} stands for the working copy's path, which is known only once the Task exists.
    std::string error;
};

// Joins the three fields with spaces, for example "modified text a.txt", so that a whole scan
// compares as a list of strings.
std::string describe(const model::AgentWorkspaceChange& c) { return c.kind + " " + c.content_kind + " " + c.path; }

TEST(ScanChanges, Table) {
    // A PNG replaced by a JPEG stays an image change, while text replaced by a PNG counts as
    // binary. Directories are not reported themselves: deleting d lists d/x.txt and d/y.txt, and a
    // new empty directory gives nothing.
    const ScanCase cases[] = {
        {"untouched", {{"a.txt", "A"}, {"d/b.txt", "B"}}, [](Task&) {}, {}, ""},
        {"changed back", {{"a.txt", "A"}}, [](Task& t) { write_file(t.ws("a.txt"), "A"); }, {}, ""},
        {"created modified deleted",
         {{"a.txt", "A"}, {"gone.txt", "G"}},
         [](Task& t) {
             // Three kinds of change at once; the expected list is ordered by path (a.txt,
             // gone.txt, new.txt), not by kind.
             write_file(t.ws("a.txt"), "A2");
             write_file(t.ws("new.txt"), "N");
             stdfs::remove(t.ws("gone.txt"));
         },
         {"modified text a.txt", "deleted text gone.txt", "created text new.txt"},
         ""},
        {"empty new directory", {{"a.txt", "A"}}, [](Task& t) { stdfs::create_directories(t.ws("empty/dir")); }, {}, ""},
        {"deleted directory",
         {{"d/x.txt", "X"}, {"d/y.txt", "Y"}, {"keep.txt", "K"}},
         [](Task& t) { stdfs::remove_all(t.ws("d")); },
         {"deleted text d/x.txt", "deleted text d/y.txt"},
         ""},
        {"binary with a zero byte",
         {{"a.txt", "A"}},
         [](Task& t) { write_file(t.ws("a.txt"), std::string("A\0B", 3)); },
         {"modified binary a.txt"},
         ""},
        {"png replaced by jpeg", {{"p.png", k_png}}, [](Task& t) { write_file(t.ws("p.png"), k_jpeg); },
         {"modified image p.png"}, ""},
        {"text replaced by png", {{"t.txt", "text"}}, [](Task& t) { write_file(t.ws("t.txt"), k_png); },
         {"modified binary t.txt"}, ""},
        {"deleted png", {{"p.png", k_png}}, [](Task& t) { stdfs::remove(t.ws("p.png")); }, {"deleted image p.png"}, ""},
        {"preview at the limit",
         {},
         [](Task& t) { write_file(t.ws("big.txt"), std::string(workspace::k_preview_bytes, 'x')); },
         {"created text big.txt"},
         ""},
        {"preview over the limit",
         {},
         [](Task& t) { write_file(t.ws("big.txt"), std::string(workspace::k_preview_bytes + 1, 'x')); },
         {"created binary big.txt"},
         ""},
        {"symlink inside",
         {{"a.txt", "A"}},
         [](Task& t) { stdfs::create_symlink(t.ws("a.txt"), t.ws("link")); },
         {},
         "Agent output contains a symbolic link at {ws}/link"},
        {"fifo", {}, [](Task& t) { ::mkfifo(t.ws("pipe").c_str(), 0600); }, {},
         "Agent output contains an unsupported special file at {ws}/pipe"},
        // Such a name reaches Apply only as its lossy text, which names no file.
        {"file name not UTF-8",
         {{"a.txt", "A"}},
         [](Task& t) { write_file(t.ws("caf\xE9.txt"), "x"); },
         {},
         "Agent output has a file name that is not valid UTF-8 at {ws}/caf\xEF\xBF\xBD.txt"},
        {"directory name not UTF-8",
         {},
         [](Task& t) { write_file(t.ws("d\xFF/new.txt"), "x"); },
         {},
         "Agent output has a file name that is not valid UTF-8 at {ws}/d\xEF\xBF\xBD/new.txt"},
        {"empty directory whose name is not UTF-8",
         {{"a.txt", "A"}},
         [](Task& t) { stdfs::create_directories(t.ws("d\xFF")); },
         {},
         ""},
        {"total at the limit",
         {},
         [](Task& t) {
             // Two halves add up to exactly the limit, which is accepted. The next row fills the
             // limit with one file and has the unchanged 1-byte a.txt as well, so the sum is the
             // limit plus 1 and the scan fails.
             sparse(t.ws("s1"), workspace::k_scan_total_bytes / 2);
             sparse(t.ws("s2"), workspace::k_scan_total_bytes / 2);
         },
         {"created binary s1", "created binary s2"},
         ""},
        {"total one byte over, unchanged files count",
         {{"a.txt", "A"}},
         [](Task& t) { sparse(t.ws("s1"), workspace::k_scan_total_bytes); },
         {},
         "The Agent sandbox output exceeds the 1 GiB review limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Task task(c.originals);
        c.agent(task);
        auto got = workspace::scan_changes(task.capture);
        if (!c.error.empty()) {
            ASSERT_FALSE(got.ok());
            std::string expected = c.error;
            if (auto at = expected.find("{ws}"); at != std::string::npos)
                expected.replace(at, 4, task.capture.workspace.string());
            EXPECT_EQ(got.error_text(), expected);
            continue;
        }
        ASSERT_TRUE(got.ok()) << got.error_text();
        std::vector<std::string> seen;
        for (const auto& change : *got) seen.push_back(describe(change));
        EXPECT_EQ(seen, c.changes);
    }
}

TEST(ScanChanges, RecordFields) {
    Task task({{"a.txt", "\xEF\xBB\xBFold"}, {"gone.png", k_png}});
    write_file(task.ws("a.txt"), "new text");
    stdfs::remove(task.ws("gone.png"));
    // The length is given because a plain C string would end at the leading zero byte.
    write_file(task.ws("n.bin"), std::string("\0\1", 2));
    auto got = workspace::scan_changes(task.capture);
    ASSERT_TRUE(got.ok()) << got.error_text();
    ASSERT_EQ(got->size(), 3u);
    const auto& modified = (*got)[0];
    EXPECT_EQ(modified.path, "a.txt");
    // The hash covers the raw bytes, including the three-byte UTF-8 mark at the start, while
    // original_text below has that mark removed.
    EXPECT_EQ(modified.original_hash, text_file::sha256_hex("\xEF\xBB\xBFold"));
    EXPECT_EQ(modified.proposed_hash, text_file::sha256_hex("new text"));
    EXPECT_EQ(modified.original_text, "old");
    EXPECT_EQ(modified.proposed_text, "new text");
    // Length of the proposed bytes: "new text" is 8. A deleted file has none and so reports 0.
    EXPECT_EQ(modified.byte_length, 8u);
    const auto& deleted = (*got)[1];
    EXPECT_EQ(deleted.kind, "deleted");
    EXPECT_EQ(deleted.content_kind, "image");
    EXPECT_EQ(deleted.byte_length, 0u);
    EXPECT_EQ(deleted.proposed_hash, std::nullopt);
    EXPECT_EQ(deleted.proposed_text, std::nullopt);
    const auto& created = (*got)[2];
    EXPECT_EQ(created.kind, "created");
    EXPECT_EQ(created.content_kind, "binary");
    EXPECT_EQ(created.original_hash, std::nullopt);
    EXPECT_EQ(created.proposed_text, std::nullopt);
    EXPECT_EQ(created.byte_length, 2u);
}

TEST(ScanChanges, SortedByPathBytes) {
    Task task(std::vector<std::pair<std::string, std::string>>{});
    write_file(task.ws("a.txt"), "a");
    write_file(task.ws("B.txt"), "b");
    write_file(task.ws("a/b"), "c");
    write_file(task.ws("a-"), "d");
    auto got = workspace::scan_changes(task.capture);
    ASSERT_TRUE(got.ok());
    std::vector<std::string> paths;
    for (const auto& c : *got) paths.push_back(c.path);
    // Bytes compare one by one: 'B' (0x42) is below 'a' (0x61), then '-' (0x2D), '.' (0x2E) and
    // '/' (0x2F) order the rest. Comparing path components would put a/b ahead of a-.
    EXPECT_EQ(paths, (std::vector<std::string>{"B.txt", "a-", "a.txt", "a/b"}));
}

TEST(ScanChanges, FileAndChangeCountLimits) {
    {
        // Exactly originals + 2,000 regular files are scanned, and 2,000 changes come back.
        Task task(std::vector<std::pair<std::string, std::string>>{{"orig.txt", "o"}});
        // Together with the unchanged orig.txt this makes 2,001 files, the limit for one original,
        // but only 2,000 changes.
        for (int i = 0; i < 2000; ++i) write_file(task.ws("n/" + std::to_string(i)), "");
        auto got = workspace::scan_changes(task.capture);
        ASSERT_TRUE(got.ok()) << got.error_text();
        EXPECT_EQ(got->size(), 2000u);
        // Now 2,002 files and 2,001 changes exceed both limits; the expected text shows that the
        // file limit is reported first.
        write_file(task.ws("n/one-more"), "");
        auto over = workspace::scan_changes(task.capture);
        ASSERT_FALSE(over.ok());
        EXPECT_EQ(over.error_text(), "The Agent sandbox produced too many files to review safely");
    }
    {
        // 2,001 changes within the file limit: 2,000 created plus one original deleted.
        Task task(std::vector<std::pair<std::string, std::string>>{{"orig.txt", "o"}});
        stdfs::remove(task.ws("orig.txt"));
        for (int i = 0; i < 2000; ++i) write_file(task.ws("n/" + std::to_string(i)), "");
        auto over = workspace::scan_changes(task.capture);
        ASSERT_FALSE(over.ok());
        EXPECT_EQ(over.error_text(), "The Agent sandbox changed more than 2,000 files");
    }
}

// The walk saw a real directory; the agent runtime swaps it for a link to a copy outside before
// the file is read.
TEST(ScanChanges, DirectorySwappedForALinkAfterTheWalkIsRefused) {
    Task task(std::vector<std::pair<std::string, std::string>>{{"d/a.txt", "A"}});
    write_file(task.ws("d/a.txt"), "A2");
    bool swapped = false;
    fault::set_action("fs.open_beneath", [&] {
        // The fault point may be reached more than once; exchange makes the swap run only the
        // first time.
        if (!std::exchange(swapped, true)) test::swap_for_link(task.ws("d"), task.dir / "outside");
    });
    auto got = workspace::scan_changes(task.capture);
    // The action refers to local variables, so it is cleared before they go out of scope.
    fault::clear_faults();
    // Proves that the fault point was reached; otherwise the swap would not have taken place.
    ASSERT_TRUE(swapped);
    EXPECT_EQ(got.error_text(), "Agent output escapes the private sandbox workspace at d/a.txt");
}

TEST(TextPreview, WalksFromTheWorkingCopyOrTheBaseline) {
    Task task(std::vector<std::pair<std::string, std::string>>{{"d/a.txt", "A"}});
    test::swap_for_link(task.ws("d"), task.dir / "outside");
    EXPECT_EQ(workspace::text_preview(task.capture, task.ws("d/a.txt"), 1).error_text(),
              "Agent output escapes the private sandbox workspace at d/a.txt");
    test::swap_for_link(task.dir / "baseline" / "d", task.dir / "outside-baseline");
    EXPECT_EQ(workspace::text_preview(task.capture, task.dir / "baseline" / "d" / "a.txt", 1).error_text(),
              "The private Agent baseline contains a symbolic link");
    // Outside both, nothing is read.
    EXPECT_FALSE(workspace::text_preview(task.capture, task.dir / "outside" / "a.txt", 1));
}

TEST(TextPreview, ReadsNothingOverTheLimitAndReportsErrors) {
    TempDir dir;
    model::AgentWorkspaceCapture task;
    task.workspace = dir.path();
    // The size the caller knows decides; the file itself is not read.
    auto none = workspace::text_preview(task, dir / "missing", workspace::k_preview_bytes + 1);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(*none, std::nullopt);
    // The same missing file with a size under the limit is opened, and so the system error comes
    // back.
    auto missing = workspace::text_preview(task, dir / "missing", 3);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error_text(), "No such file or directory (os error 2)");
    // 0xC3 starts a two-byte UTF-8 sequence and '(' cannot continue it, so there is no preview,
    // but no error either.
    write_file(dir / "bad", "\xC3(");
    EXPECT_EQ(*workspace::text_preview(task, dir / "bad", 2), std::nullopt);
    write_file(dir / "bom", "\xEF\xBB\xBF");
    // Only the mark is in the file; once removed it leaves an empty text, which is not the same as
    // no text.
    EXPECT_EQ(*workspace::text_preview(task, dir / "bom", 3), std::string());
}

}  // namespace
