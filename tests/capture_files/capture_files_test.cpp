/*
 * Checks how a set of selected paths is scanned, limited and copied into a task directory, using
 * real files under a temporary home. preflight turns the selection into a manifest, materialize
 * and copy_file work from that manifest, and capture runs the whole course. Several tests change
 * the source after the scan, or from inside a progress report, and expect an error that names the
 * changed path. The free-space figure, the faults and the worker-count variable belong to the
 * whole process, so the fixture sets or clears them around each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture_files/capture_files.h"
#include "capture_job/capture_jobs.h"
#include "lib/fault.h"
#include "storage/storage.h"
#include "support/test_support.h"
#include "text_file/text_file.h"

namespace stdfs = std::filesystem;
using namespace corvane;
using namespace corvane::capture_files;
using capture_job::CaptureJobs;
using capture_job::CaptureProgress;
using capture_job::ControlPtr;
using corvane::test::TempDir;
using corvane::test::read_file;
using corvane::test::write_file;

namespace {

// Gives a file its length through ftruncate alone, so an input of a gigabyte needs no gigabyte of
// writes. A failed ASSERT here returns from this helper only; the calling test goes on.
void sparse(const stdfs::path& path, uint64_t size) {
    stdfs::create_directories(path.parent_path());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

// Creates an empty file in an existing directory, fast enough for tens of thousands.
void touch(const stdfs::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
}

// A capture control whose every update reports (the clock moves 1 s per reading), with a hook
// that sees each report.
struct Control {
    std::chrono::steady_clock::time_point now{};
    std::function<void(const CaptureProgress&)> on_report;
    std::vector<CaptureProgress> reports;
    // Each reading moves the clock a full second, well past the 150 ms throttle, so no update is
    // held back and tests can count reports. The lambda keeps a pointer to this object, so a
    // Control must stay where it was built.
    CaptureJobs jobs{[this] { return now += std::chrono::seconds(1); }};
    ControlPtr control;
    Control() {
        // begin already sends the first report, so this runs once before a test can set on_report;
        // the hook is tested for that reason. The report is stored before the hook runs, so a hook
        // that looks at reports finds its own report last.
        control = jobs.begin([this](const CaptureProgress& p) {
                          reports.push_back(p);
                          if (on_report) on_report(p);
                      }).release_value();
    }
};

// Gives each test its own home and source tree, with plenty of free space and the default number
// of workers. Nothing is created under src until a test writes there.
class FileCapture : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("CORVANE_HOME", (m_dir / "home").c_str(), 1);
        ::unsetenv("CORVANE_CAPTURE_WORKERS");
        // 1 << 40 is 1 TiB, far above what the largest permitted capture needs, so the real disk
        // of the machine cannot decide a test.
        storage::set_free_bytes_override(int64_t{1} << 40);
    }
    void TearDown() override {
        // The override and the faults outlive the test object; left in place, they would reach
        // into the next test.
        storage::set_free_bytes_override(-1);
        fault::clear_faults();
    }
    // The empty case is kept apart because joining an empty part would add a trailing separator,
    // and "src/" does not compare equal to the "src" that a manifest gives as its root.
    stdfs::path src(const std::string& p = "") const { return p.empty() ? m_dir / "src" : m_dir / "src" / p; }
    // Lists what is left under the home's workspaces directory. With the error code form a
    // directory that does not exist gives an empty list instead of an exception, so a capture that
    // failed before creating anything also counts as leaving nothing.
    std::vector<stdfs::path> tasks() const {
        std::vector<stdfs::path> out;
        std::error_code ec;
        for (const auto& e : stdfs::directory_iterator(m_dir / "home" / "workspaces", ec)) out.push_back(e.path());
        return out;
    }
    TempDir m_dir;
};

TEST(WorkerCount, ParsesTheVariable) {
    // An unset or unreadable value gives 2, and a readable number is brought into the range 1 to
    // 4. A leading plus is accepted, while spaces and a minus sign make the value unreadable.
    // 18446744073709551615 still fits in 64 bits and is lowered to 4; one more overflows, counts
    // as unreadable and gives 2.
    const std::pair<std::optional<std::string>, size_t> cases[] = {
        {std::nullopt, 2}, {"0", 1}, {"1", 1}, {"3", 3}, {"4", 4}, {"9", 4}, {"+3", 3}, {" 3", 2}, {"3 ", 2},
        {"-1", 2}, {"abc", 2}, {"", 2}, {"+", 2}, {"18446744073709551615", 4}, {"18446744073709551616", 2},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(worker_count(value), expected) << value.value_or("<unset>");
}

TEST(RequiredSpace, LargerOfReserveAndTwiceTheCapture) {
    // A small capture is held to the floor of 2 GiB. For 1 GiB of input the answer is
    // 2,684,354,560, which is twice the input (2,147,483,648) plus 536,870,912; doubling alone
    // would only equal the floor.
    EXPECT_EQ(required_space(1024), 2147483648ull);
    EXPECT_EQ(required_space(1073741824ull), 2684354560ull);
}

TEST_F(FileCapture, SelectionChecks) {
    write_file(src("a.txt"), "a");
    // One control serves many scans in a row, including those after a refusal, because preflight
    // neither finishes nor cancels it.
    Control c;
    EXPECT_EQ(preflight({}, *c.control).error_text(), "Select between 1 and 100 files or directories for Agent mode");
    // The same path a hundred times shows that the limit counts the selection as given, before
    // duplicates are dropped: 100 entries pass although they name one file, and the 101st is
    // refused.
    std::vector<std::string> hundred(100, src("a.txt").string());
    auto ok = preflight(hundred, *c.control);
    ASSERT_TRUE(ok.ok()) << ok.error_text();
    EXPECT_EQ(ok->selected_paths.size(), 100u);
    EXPECT_EQ(ok->files.size(), 1u);  // scanned once
    hundred.push_back(src("a.txt").string());
    EXPECT_EQ(preflight(hundred, *c.control).error_text(), "Select between 1 and 100 files or directories for Agent mode");
    EXPECT_EQ(preflight({"relative/a.txt"}, *c.control).error_text(), "Agent workspace paths must be absolute");
    EXPECT_EQ(preflight({src("missing").string()}, *c.control).error_text(), src("missing").string() + " does not exist");
    // A link that is itself selected is refused, unlike a link among the parents of a selected
    // path, which is resolved.
    stdfs::create_symlink(src("a.txt"), src("link"));
    EXPECT_EQ(preflight({src("link").string()}, *c.control).error_text(),
              src("link").string() + " is not a regular file or directory (symbolic links are not supported)");
    // The link anywhere in a selected tree fails the whole capture.
    EXPECT_EQ(preflight({src().string()}, *c.control).error_text(),
              src("link").string() + " is not a regular file or directory (symbolic links are not supported)");
    // The link has to go first, or the next scan could name it instead of the fifo.
    stdfs::remove(src("link"));
    ::mkfifo(src("fifo").c_str(), 0600);
    EXPECT_EQ(preflight({src().string()}, *c.control).error_text(),
              src("fifo").string() + " is not a regular file or directory (symbolic links are not supported)");
}

// A selected path that is not there is named in plain words; the cause stays the system's error,
// for code to decide by.
TEST_F(FileCapture, APathThatIsNotThereSaysSo) {
    write_file(src("a.txt"), "a");
    Control c;
    struct Case {
        const char* name;
        Error error;
        stdfs::path path;
        int cause;
    };
    // The scans run while this table is being built, so a.txt must exist before it. ENOENT means
    // that the last name is missing, and ENOTDIR that a file stands where a directory is needed;
    // both give the same sentence but keep their own errno.
    const Case cases[] = {
        {"selected, missing", preflight({src("missing").string()}, *c.control).error(), src("missing"), ENOENT},
        {"selected, below a file", preflight({src("a.txt/inner").string()}, *c.control).error(), src("a.txt/inner"), ENOTDIR},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(test.error.text, test.path.string() + " does not exist");
        EXPECT_TRUE(test.error.is_os(test.cause)) << test.error.os_errno;
    }
}

TEST_F(FileCapture, RootsAndSelectedPaths) {
    write_file(src("d/x.txt"), "x");
    write_file(src("d/sub/y.txt"), "y");
    write_file(src("top.txt"), "t");
    Control c;
    auto one_dir = preflight({src("d").string()}, *c.control);
    ASSERT_TRUE(one_dir.ok());
    // A single selected directory becomes the root itself and is therefore listed as ".". A single
    // file takes its parent as root and is listed by name.
    EXPECT_EQ(one_dir->root, src("d"));
    EXPECT_EQ(one_dir->selected_paths, std::vector<std::string>{"."});
    EXPECT_EQ(one_dir->selected_directories, std::vector<std::string>{"."});

    auto one_file = preflight({src("top.txt").string()}, *c.control);
    ASSERT_TRUE(one_file.ok());
    EXPECT_EQ(one_file->root, src());
    EXPECT_EQ(one_file->selected_paths, std::vector<std::string>{"top.txt"});
    EXPECT_TRUE(one_file->selected_directories.empty());

    // A directory and a file inside it: both listed, the file scanned once.
    auto nested = preflight({src("d").string(), src("d/x.txt").string(), src("top.txt").string()}, *c.control);
    ASSERT_TRUE(nested.ok());
    // With several selections the root is the directory they share, here src, and the selected
    // paths are given relative to it.
    EXPECT_EQ(nested->root, src());
    EXPECT_EQ(nested->selected_paths, (std::vector<std::string>{"d", "d/x.txt", "top.txt"}));
    EXPECT_EQ(nested->selected_directories, std::vector<std::string>{"d"});
    std::vector<std::string> rel;
    for (const auto& f : nested->files) rel.push_back(f.relative.string());
    // The order is that of the path's bytes: after "d/" the s of "sub" comes before the x of
    // "x.txt".
    EXPECT_EQ(rel, (std::vector<std::string>{"d/sub/y.txt", "d/x.txt", "top.txt"}));
    // Three files of one byte each. x.txt is reached both through d and by its own selection;
    // counted twice, it would make this 4.
    EXPECT_EQ(nested->total_bytes, 3u);

    // Links in the parents of a selected path are resolved.
    stdfs::create_directory_symlink(src("d"), m_dir / "via");
    auto via = preflight({(m_dir / "via" / "x.txt").string()}, *c.control);
    ASSERT_TRUE(via.ok()) << via.error_text();
    // The root is the real directory, not the link it was reached through, so the later copy can
    // refuse any link it meets on the way to a file.
    EXPECT_EQ(via->root, src("d"));

    EXPECT_EQ(c.reports.back().total_files, 1u);  // the forced end-of-scan report
}

TEST_F(FileCapture, DepthLimit) {
    stdfs::path deep = src();
    for (int i = 0; i < 127; ++i) deep /= "d";
    write_file(deep / "f", "f");  // 128 components below the root
    Control c;
    // Exactly 128 components are still allowed: 127 directories named d and the file f. The next
    // write adds e and g below the same directories, which makes 129.
    ASSERT_TRUE(preflight({src().string()}, *c.control).ok());
    write_file(deep / "e" / "g", "g");  // 129
    EXPECT_EQ(preflight({src().string()}, *c.control).error_text(), "CAPTURE_DEPTH_LIMIT");
}

TEST_F(FileCapture, NonUtf8NameIsRefused) {
    // The byte 0xFF cannot occur in valid UTF-8. The hex escape ends at the dot, since a dot is
    // not a hex digit, so the name holds that one odd byte.
    write_file(src(std::string("bad\xFF.txt")), "x");
    Control c;
    EXPECT_EQ(preflight({src().string()}, *c.control).error_text(), "The selected path is not valid UTF-8");
}

TEST_F(FileCapture, ByteAndFileLimits) {
    // Two sparse halves add up to exactly k_max_bytes. The scan goes by file length, not by the
    // blocks a file takes on disk, and the limit itself is still accepted.
    sparse(src("big/a"), k_max_bytes / 2);
    sparse(src("big/b"), k_max_bytes / 2);
    Control c;
    auto at_limit = preflight({src("big").string()}, *c.control);
    ASSERT_TRUE(at_limit.ok()) << at_limit.error_text();
    EXPECT_EQ(at_limit->total_bytes, k_max_bytes);
    // A single byte more crosses the limit.
    write_file(src("big/c"), "1");
    EXPECT_EQ(preflight({src("big").string()}, *c.control).error_text(),
              "The selected Agent input exceeds 20,000 files or 1 GiB");

    // The directories are made beforehand because touch does not create parents. Taking i modulo
    // 10 puts 2,000 of the 20,000 files in each.
    for (int d = 0; d < 10; ++d) stdfs::create_directories(src("many/" + std::to_string(d)));
    for (uint64_t i = 0; i < k_max_files; ++i) touch(src("many/" + std::to_string(i % 10) + "/" + std::to_string(i)));
    auto files = preflight({src("many").string()}, *c.control);
    ASSERT_TRUE(files.ok()) << files.error_text();
    EXPECT_EQ(files->files.size(), k_max_files);
    // The extra file is empty, so the byte total stays as it was and only the number of files can
    // cause the refusal.
    write_file(src("many/one-more"), "");
    EXPECT_EQ(preflight({src("many").string()}, *c.control).error_text(),
              "The selected Agent input exceeds 20,000 files or 1 GiB");
}

TEST_F(FileCapture, EntryLimit) {
    // The root, 4,999 directories and 20,000 files: 25,000 entries.
    stdfs::create_directories(src("e"));
    for (int d = 0; d < 4999; ++d) ::mkdir(src("e/" + std::to_string(d)).c_str(), 0755);
    for (int i = 0; i < 20000; ++i) touch(src("e/" + std::to_string(i % 4999) + "/" + std::to_string(i)));
    Control c;
    auto at_limit = preflight({src("e").string()}, *c.control);
    ASSERT_TRUE(at_limit.ok()) << at_limit.error_text();
    // The scanned root counts as a directory of its own: 1 + 4,999 + 20,000 = 25,000.
    EXPECT_EQ(at_limit->directories.size() + at_limit->files.size(), k_max_entries);
    // One more directory makes 25,001 entries while the number of files stays at its own limit, so
    // the answer must be the entry limit and not the message about files and bytes.
    stdfs::create_directories(src("e/extra"));
    EXPECT_EQ(preflight({src("e").string()}, *c.control).error_text(), "CAPTURE_ENTRY_LIMIT");
}

TEST_F(FileCapture, CopiesTheTreeByteForByteInByteOrder) {
    // The names a-b and a/b tell byte order from order by path component. As bytes, "-" (0x2D)
    // sorts before "/" (0x2F), so a-b comes first; compared by component, directory a would come
    // before a-b. Sorting stdfs::path values directly would give that second order.
    write_file(src("a-b"), "dash");
    write_file(src("a/b"), "slash");
    // Three full chunks and five bytes make the last read a short one, which a copy that always
    // wrote whole chunks would get wrong.
    write_file(src("ro.txt"), std::string(3 * text_file::k_chunk_size + 5, 'r'));
    ::chmod(src("ro.txt").c_str(), 0444);
    stdfs::create_directories(src("empty/dir"));
    // The length is given because the text starts with a zero byte; without it the string would be
    // empty.
    std::string binary("\0\1\2\xFF", 4);
    write_file(src("bin"), binary);
    Control c;
    auto capture = capture_files::capture({src().string()}, *c.control);
    ASSERT_TRUE(capture.ok()) << capture.error_text();
    std::vector<std::string> paths;
    for (const auto& f : capture->files) paths.push_back(f.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"a-b", "a/b", "bin", "ro.txt"}));
    // A task directory holds two copies of the tree side by side, workspace and baseline, and the
    // capture's workspace path points at the first.
    stdfs::path task = capture->workspace.parent_path();
    for (const auto& f : capture->files) {
        std::string original = read_file(src(f.path));
        EXPECT_EQ(read_file(task / "workspace" / f.path), original) << f.path;
        EXPECT_EQ(read_file(task / "baseline" / f.path), original) << f.path;
        EXPECT_EQ(f.baseline, task / "baseline" / f.path);
        EXPECT_EQ(f.source, src(f.path));
        EXPECT_EQ(f.hash, text_file::sha256_hex(original));
        EXPECT_EQ(f.size, original.size());
    }
    // ro.txt is the last of the four names in byte order, hence index 3.
    const auto& ro = capture->files[3];
    EXPECT_TRUE(ro.read_only);
    // The mask drops the file type and keeps the permission bits, so that they can be compared
    // with 0444.
    EXPECT_EQ(ro.mode & 07777, 0444u);
    struct stat st;
    ASSERT_EQ(::stat((task / "workspace" / "ro.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_FALSE(capture->files[0].read_only);
    EXPECT_TRUE(stdfs::is_directory(task / "workspace" / "empty" / "dir"));
    EXPECT_TRUE(stdfs::is_directory(task / "baseline" / "empty" / "dir"));
    EXPECT_EQ(capture->selected_paths, std::vector<std::string>{"."});
    EXPECT_EQ(capture->root, src());
    // A capture of files has no apply target; a capture of copied text does carry one.
    EXPECT_FALSE(capture->apply_target.has_value());
    // Four files, as the empty directories are copied but not counted here.
    EXPECT_EQ(c.reports.back().completed_files, 4u);
}

TEST_F(FileCapture, OnlyEmptyDirectories) {
    stdfs::create_directories(src("x/y"));
    Control c;
    auto capture = capture_files::capture({src().string()}, *c.control);
    ASSERT_TRUE(capture.ok()) << capture.error_text();
    // A selection without a single file is still a success: the list of files is empty, yet the
    // directories are made in the workspace.
    EXPECT_TRUE(capture->files.empty());
    EXPECT_TRUE(stdfs::is_directory(capture->workspace / "x" / "y"));
}

TEST_F(FileCapture, ChangesDuringTheCopyAreCaught) {
    const std::string content(3 * text_file::k_chunk_size, 'a');
    struct Case {
        const char* name;
        // Applied to the source on the n-th report of the copying phase (1 is the phase report).
        int at;
        std::function<void(const stdfs::path&)> change;
        std::string error;  // "{}" stands for the source path
    };
    const Case cases[] = {
        {"grows while hashed", 3, [](const stdfs::path& p) { test::write_file(p, std::string(4 * text_file::k_chunk_size, 'a')); },
         "{} grew during capture"},
        {"shrinks while hashed", 3, [](const stdfs::path& p) { ::truncate(p.c_str(), text_file::k_chunk_size); },
         "{} changed size during capture"},
        {"rewritten with the same size while copied", 4,
         [&](const stdfs::path& p) {
             // One byte changes from a to b and the size stays the same, so a check of sizes alone
             // would miss it; the contents have to be compared.
             int fd = ::open(p.c_str(), O_WRONLY);
             ::pwrite(fd, "b", 1, 0);
             ::close(fd);
         },
         "{} changed while it was copied into the Agent sandbox"},
        {"its directory replaced by a link to the same content while copied", 4,
         [&](const stdfs::path&) {
             // After the swap the path leads through a link to the very same file, with the same
             // size and bytes. Only a check of the path itself can tell, so this case fails if the
             // copy follows links.
             stdfs::rename(src(), m_dir / "moved");
             stdfs::create_directory_symlink(m_dir / "moved", src());
         },
         "{} changed while it was copied into the Agent sandbox"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        stdfs::remove_all(src());
        write_file(src("f.bin"), content);
        Control c;
        int copying = 0;
        c.on_report = [&](const CaptureProgress& p) {
            // Reports of the other phases are passed over, so the count starts at the report that
            // opens the copying phase.
            if (p.phase != "copying") return;
            if (++copying == tc.at) tc.change(src("f.bin"));
        };
        ::setenv("CORVANE_CAPTURE_WORKERS", "1", 1);
        // With one worker and a report for every update, the n-th report falls at the same point
        // of the copy in each run. More workers would mix their reports and move the moment of the
        // change.
        auto got = capture_files::capture({src().string()}, *c.control);
        ASSERT_FALSE(got.ok());
        std::string expected = tc.error;
        expected.replace(expected.find("{}"), 2, src("f.bin").string());
        EXPECT_EQ(got.error_text(), expected);
        // Besides giving the right error, a failed capture has to remove the task directory it had
        // begun.
        EXPECT_TRUE(tasks().empty());
    }
}

// A file large enough to be copied in blocks by several threads beside the hash of its source:
// two blocks and a part, ending inside a chunk, every block's bytes different.
std::string large_content() {
    std::string content(8 * 1024 * 1024 + 12345, '\0');
    // A fixed formula, so each run copies the same bytes: index 0 gives 0, and index 1 gives
    // 2654435761 >> 13 = 324027, whose low byte is 187. Blocks that were swapped or written at the
    // wrong offset would therefore change the hash.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 2654435761u) >> 13);
    return content;
}

TEST_F(FileCapture, ALargeFileCopiedInBlocksIsByteForByte) {
    const std::string content = large_content();
    write_file(src("big.bin"), content);
    ::chmod(src("big.bin").c_str(), 0640);
    Control c;
    auto manifest = preflight({src().string()}, *c.control);
    ASSERT_TRUE(manifest.ok()) << manifest.error_text();
    // The number of copying threads must not show in the result. Each round writes to directories
    // of its own, so no round can pass on the copies of an earlier one.
    for (size_t copiers : {1, 3, 4}) {
        SCOPED_TRACE(copiers);
        const stdfs::path w = m_dir / ("w" + std::to_string(copiers)), b = m_dir / ("b" + std::to_string(copiers));
        stdfs::create_directories(w);
        stdfs::create_directories(b);
        auto got = copy_file(manifest->files[0], w, b, *c.control, false, copiers);
        ASSERT_TRUE(got.ok()) << got.error_text();
        EXPECT_EQ(got->hash, text_file::sha256_hex(content));
        EXPECT_EQ(got->size, content.size());
        for (const stdfs::path& copy : {w / "big.bin", b / "big.bin"}) {
            // Compared inside EXPECT_TRUE so that a mismatch prints the path and not two strings
            // of 8 MiB.
            EXPECT_TRUE(read_file(copy) == content) << copy;
            struct stat st;
            ASSERT_EQ(::stat(copy.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0640u);
        }
    }
}

TEST_F(FileCapture, ChangesDuringABlockCopyAreCaught) {
    const std::string content = large_content();
    struct Case {
        const char* name;
        std::function<void(const stdfs::path&, CaptureControl&)> change;
        std::string error;  // "{}" stands for the source path
    };
    const Case cases[] = {
        // Every byte differs, so whichever pass read before the change disagrees with the rest.
        {"rewritten with the same size",
         [&](const stdfs::path& p, CaptureControl&) {
             int fd = ::open(p.c_str(), O_WRONLY);
             std::string other(content.size(), 'z');
             ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
             ::close(fd);
         },
         "{} changed while it was copied into the Agent sandbox"},
        {"grows", [](const stdfs::path& p, CaptureControl&) { ::truncate(p.c_str(), 9 * 1024 * 1024); },
         "{} grew during capture"},
        {"shrinks", [](const stdfs::path& p, CaptureControl&) { ::truncate(p.c_str(), text_file::k_chunk_size); },
         "{} changed size during capture"},
        {"cancelled", [](const stdfs::path&, CaptureControl& control) { control.cancel(); }, "CAPTURE_CANCELLED"},
        // Last: the fault stays for the rest of the test.
        {"a read fails", [](const stdfs::path&, CaptureControl&) { fault::set_fault("capture.read", EIO); },
         "Input/output error (os error 5)"},
    };
    int round = 0;
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Each round starts from the full content again, because the round before may have cut,
        // lengthened or rewritten the file.
        write_file(src("big.bin"), content);
        Control c;
        auto manifest = preflight({src().string()}, *c.control);
        ASSERT_TRUE(manifest.ok()) << manifest.error_text();
        const stdfs::path w = m_dir / ("w" + std::to_string(round)), b = m_dir / ("b" + std::to_string(round));
        ++round;
        stdfs::create_directories(w);
        stdfs::create_directories(b);
        // The hook is set only after preflight, so the reports of the scan do not count towards
        // the fifth.
        int reports = 0;
        // The fifth report of the copy follows chunks already copied or hashed.
        c.on_report = [&](const CaptureProgress&) {
            // Equality makes the change happen once. In one case it cancels the control from
            // within its own report, so cancel must be able to run while a report is being
            // delivered.
            if (++reports == 5) tc.change(src("big.bin"), *c.control);
        };
        auto got = copy_file(manifest->files[0], w, b, *c.control, false, 4);
        ASSERT_FALSE(got.ok());
        std::string expected = tc.error;
        // Cancelling and a failed read give errors without a path, so the placeholder is replaced
        // only where there is one.
        if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, src("big.bin").string());
        EXPECT_EQ(got.error_text(), expected);
    }
}

TEST_F(FileCapture, ChangedAfterTheScan) {
    write_file(src("d/f"), "f");
    write_file(src("g"), "g");
    Control c;
    auto manifest = preflight({src().string()}, *c.control);
    ASSERT_TRUE(manifest.ok());
    // The scanned directory d becomes a file of the same name. materialize has to notice this when
    // it reaches the directory, and not trust the manifest.
    stdfs::remove_all(src("d"));
    write_file(src("d"), "now a file");
    stdfs::create_directories(m_dir / "t1");
    auto dir_changed = materialize(*manifest, m_dir / "t1", *c.control, 2);
    ASSERT_FALSE(dir_changed.ok());
    EXPECT_EQ(dir_changed.error_text(), src("d").string() + " changed after the workspace was scanned");

    write_file(src("g"), "longer now");
    // files[1] is g, since "d/f" sorts before it. The scan saw 1 byte and the file now has 10, so
    // the size alone gives it away.
    auto size_changed = copy_file(manifest->files[1], m_dir / "w", m_dir / "b", *c.control);
    ASSERT_FALSE(size_changed.ok());
    EXPECT_EQ(size_changed.error_text(), src("g").string() + " changed after the workspace was scanned");
}

TEST_F(FileCapture, ALinkOnThePathAfterTheScanIsAChange) {
    write_file(src("d/f"), "same");
    Control c;
    auto manifest = preflight({src().string()}, *c.control);
    ASSERT_TRUE(manifest.ok());
    // The file is still there, through the link, with the scanned size and content.
    stdfs::rename(src("d"), src("elsewhere"));
    stdfs::create_directory_symlink(src("elsewhere"), src("d"));
    // The scan resolved all parent links, so a link found on the path now must have come later and
    // counts as a change even though the bytes agree.
    auto got = copy_file(manifest->files[0], m_dir / "w", m_dir / "b", *c.control);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error_text(), src("d/f").string() + " changed after the workspace was scanned");
}

TEST_F(FileCapture, CancelDuringCopyLeavesNothing) {
    for (int i = 0; i < 8; ++i) write_file(src("f" + std::to_string(i)), std::string(2 * text_file::k_chunk_size, 'c'));
    Control c;
    int copying = 0;
    c.on_report = [&](const CaptureProgress& p) {
        // Eight files of two chunks give far more than ten reports, so the cancel comes while the
        // four workers are still copying.
        if (p.phase == "copying" && ++copying == 10) c.control->cancel();
    };
    ::setenv("CORVANE_CAPTURE_WORKERS", "4", 1);
    auto got = capture_files::capture({src().string()}, *c.control);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error_text(), "CAPTURE_CANCELLED");
    EXPECT_TRUE(tasks().empty());
    // The last report is about the cleaning and not "cancelled", because that closing report comes
    // from CaptureJobs::finish, which this test does not call.
    EXPECT_EQ(c.reports.back().phase, "cleaning");
}

TEST_F(FileCapture, FailedThreadStartStopsTheOthersAndFails) {
    for (int i = 0; i < 6; ++i) write_file(src("f" + std::to_string(i)), "x");
    Control c;
    // EAGAIN is what the system answers when it cannot start another thread. The capture must pass
    // that error on and still remove its task directory.
    fault::set_fault("capture.spawn_thread", EAGAIN);
    ::setenv("CORVANE_CAPTURE_WORKERS", "3", 1);
    auto got = capture_files::capture({src().string()}, *c.control);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error_text(), "Resource temporarily unavailable (os error 11)");
    EXPECT_TRUE(tasks().empty());
}

TEST_F(FileCapture, InsufficientStorageAfterTheScan) {
    sparse(src("big"), k_max_bytes);
    // 2,500,000,000 bytes is above the general floor of 2,147,483,648 but below the 2,684,354,560
    // needed for 1 GiB. Only a check that knows the scanned size can refuse here.
    storage::set_free_bytes_override(2500000000);
    Control c;
    auto got = capture_files::capture({src("big").string()}, *c.control);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error_text(), "Insufficient storage: 2684354560 bytes required, 2500000000 bytes available");
    EXPECT_TRUE(tasks().empty());
}

}  // namespace
