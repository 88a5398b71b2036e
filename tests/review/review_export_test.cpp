/*
 * Tests the export of a review copy: a task file is checked against an expected hash, copied into
 * its own directory under review-copies, and then opened or saved where the user chooses. Most
 * tests go through the app's command and read back the recorded file service calls; those that
 * need exact sizes or errno values call prepare and save_new directly. Answers for the dialog and
 * the opener are set before the export that meets them. Opened copies stay and count toward the
 * task's limits, while saved, cancelled and failed ones are removed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "lib/fault.h"
#include "review_export/review_export.h"
#include "review_fixture.h"
#include "text_file/text_file.h"

using namespace corvane;
using namespace corvane::test;
namespace stdfs = std::filesystem;

namespace {

// Letter case is ignored and the last extension decides, so "a.tar.gz" is judged by "gz". A
// trailing slash does not hide the extension of "dir/x.pdf/", but ".pdf" is a bare name without
// one and "x.pdf." ends in an empty one. A byte that is not valid UTF-8 is simply not openable.
TEST(ReviewCopies, OpenableExtensions) {
    struct Case {
        const char* path;
        bool openable;
    } cases[] = {
        {"docs/REPORT.PDF", true}, {"a.docx", true}, {"sheet.Xlsx", true}, {"x.tiff", true}, {"notes.md", true},
        {"archive.zip", false},    {"Makefile", false}, {".pdf", false},     {"a.tar.gz", false}, {"dir/x.pdf/", true},
        {"x.\xFF", false},         {"", false},         {"x.pdf.", false},   {"..", false},
    };
    for (const auto& c : cases) EXPECT_EQ(review_export::can_open(c.path), c.openable) << c.path;
}

// Both the directory and the count are worked out from t on each call, so a test that replaces t
// looks at the new task's copies from then on.
struct ReviewApp : TaskApp {
    Json exported(const std::string& path, const std::string& source, const std::string& hash, const std::string& action) {
        return app->call("export_review_copy",
                         Json{{"path", path}, {"source", source}, {"expectedHash", hash}, {"action", action}});
    }
    stdfs::path copies() const { return t.root / "review-copies"; }
    size_t copy_count() const {
        // directory_iterator throws on a missing directory, and a refusal may come before the
        // directory has been made, so that counts as zero.
        if (!stdfs::exists(copies())) return 0;
        return static_cast<size_t>(std::distance(stdfs::directory_iterator(copies()), stdfs::directory_iterator()));
    }
};

const std::string k_hash_of_nothing = text_file::sha256_hex("");

// No task is installed, which makes the order of the checks visible: an unsupported extension or
// an unknown action is answered first, and just the call that passes both reaches the missing
// task. Action names compare exactly, so "Open" is not "open".
TEST(ReviewCopies, RefusalsThatComeBeforeTheTask) {
    ReviewApp s;
    EXPECT_EQ(s.exported("a.zip", "proposed", k_hash_of_nothing, "open")["error"], "REVIEW_OPEN_UNSUPPORTED");
    EXPECT_EQ(s.exported("a.pdf", "proposed", k_hash_of_nothing, "Open")["error"], "Invalid review action");
    EXPECT_EQ(s.exported("a.pdf", "proposed", k_hash_of_nothing, "")["error"], "Invalid review action");
    EXPECT_EQ(s.exported("a.pdf", "proposed", k_hash_of_nothing, "save")["error"], "There is no active Agent workspace");
    // Missing arguments are answered before the action is looked at; three keys are absent here
    // and the message names source.
    EXPECT_EQ(s.app->call("export_review_copy", Json{{"path", "a.pdf"}})["error"],
              "invalid args `source` for command `export_review_copy`: command export_review_copy missing required key source");
    EXPECT_EQ(s.app->finish(), 0);
}

TEST(ReviewCopies, OpensAProvenCopyAndKeepsIt) {
    ReviewApp s;
    s.t.original("docs/report.PDF", "old pdf");
    TaskFiles::write(s.t.workspace / "docs/report.PDF", "new pdf");
    s.install({"docs/report.PDF"});

    Json opened = s.exported("docs/report.PDF", "proposed", text_file::sha256_hex("new pdf"), "open");
    ASSERT_TRUE(opened["ok"].get<bool>()) << dump(opened);
    EXPECT_EQ(opened["value"], "docs/report.PDF");
    Json calls = s.app->harness("file_service_calls")["value"];
    ASSERT_EQ(calls.size(), 1u);
    // The path has the form review-copies/copy-XXXXXX/report.PDF: "copy-" is 5 characters and the
    // varying part 6, which gives the 11 below. The directory varies so that the file itself can
    // keep its own name, letter case included.
    const stdfs::path shown = calls[0]["path"].get<std::string>();
    EXPECT_EQ(shown.filename(), "report.PDF");
    EXPECT_EQ(shown.parent_path().parent_path(), s.copies());
    EXPECT_EQ(shown.parent_path().filename().string().rfind("copy-", 0), 0u);
    EXPECT_EQ(shown.parent_path().filename().string().size(), 11u);
    EXPECT_EQ(read_file(shown), "new pdf");

    // The original side comes from the private baseline.
    Json original = s.exported("docs/report.PDF", "original", text_file::sha256_hex("old pdf"), "open");
    ASSERT_TRUE(original["ok"].get<bool>()) << dump(original);
    // Each open makes a directory of its own, even for a path that was opened before, so the first
    // copy is still there beside this one.
    EXPECT_EQ(s.copy_count(), 2u);

    // A failing opener leaves nothing behind.
    s.app->harness("set_open_failure", Json{{"fails", true}});
    EXPECT_EQ(s.exported("docs/report.PDF", "proposed", text_file::sha256_hex("new pdf"), "open")["error"],
              "REVIEW_OPEN_FAILED");
    EXPECT_EQ(s.copy_count(), 2u);
    EXPECT_EQ(s.app->finish(), 0);
}

TEST(ReviewCopies, StaleOrMalformedHashesAreRefusedWithoutACopy) {
    ReviewApp s;
    s.t.original("a.txt", "listed\n");
    TaskFiles::write(s.t.workspace / "a.txt", "changed after listing\n");
    s.install({"a.txt"});
    const std::string listed = text_file::sha256_hex("listed\n");
    std::string upper = text_file::sha256_hex("changed after listing\n");
    // toupper is undefined for negative values, hence the cast to unsigned char before the call.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // All of these get the same answer. The first hash is one character short, the second has the
    // full 64 but ends in a letter that is not hexadecimal, and the last is right for the proposed
    // side but is asked of the original.
    struct Case {
        std::string hash;
        const char* source;
    } cases[] = {
        {listed.substr(0, 63), "proposed"},
        {std::string(63, 'a') + "g", "proposed"},
        {listed, "proposed"},  // the working file changed after the page listed the change
        {upper, "proposed"},   // hashes compare exactly, so an upper-case one never matches
        {text_file::sha256_hex("changed after listing\n"), "original"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s.exported("a.txt", c.source, c.hash, "save")["error"], "REVIEW_STALE") << c.hash;
        // Checked inside the loop, so a directory left behind is noticed at the case that left it.
        EXPECT_EQ(s.copy_count(), 0u);
    }
    EXPECT_EQ(s.app->harness("file_service_calls")["value"].size(), 0u);
    // Faults of the path have their own answers instead of REVIEW_STALE: new.txt has no file in
    // the baseline, and "../a.txt" steps out of the workspace.
    EXPECT_EQ(s.exported("new.txt", "original", listed, "save")["error"], "The original image is not available");
    EXPECT_EQ(s.exported("../a.txt", "proposed", listed, "save")["error"], "Agent change paths cannot leave the workspace");
    EXPECT_EQ(s.app->finish(), 0);
}

TEST(ReviewCopies, CopiesPerTaskAreLimitedByCountAndBytes) {
    ReviewApp s;
    s.t.original("a.txt", "x");
    TaskFiles::write(s.t.workspace / "a.txt", "abc");
    s.install({"a.txt"});
    const std::string hash = text_file::sha256_hex("abc");
    // Empty directories are enough to fill the count. With 30 in place two more exports fit, and
    // the next would be the 33rd.
    for (int i = 0; i < 30; ++i) stdfs::create_directories(s.copies() / ("copy-old" + std::to_string(i)));
    EXPECT_TRUE(s.exported("a.txt", "proposed", hash, "open")["ok"].get<bool>());  // 31st
    EXPECT_TRUE(s.exported("a.txt", "proposed", hash, "open")["ok"].get<bool>());  // 32nd
    EXPECT_EQ(s.exported("a.txt", "proposed", hash, "open")["error"], "REVIEW_COPY_LIMIT");
    EXPECT_EQ(s.copy_count(), 32u);

    // Clears the count limit out of the way: the two opened copies and copy-big make 3 entries, so
    // just the bytes can refuse the next export.
    for (int i = 0; i < 30; ++i) stdfs::remove_all(s.copies() / ("copy-old" + std::to_string(i)));
    stdfs::create_directories(s.copies() / "copy-big");
    // The file is made empty and then stretched by truncate, which sets its length without writing
    // the data. The limit goes by that length.
    TaskFiles::write(s.copies() / "copy-big/big.bin", "");
    // Existing: the big file and two 3-byte copies; the new copy would pass 512 MiB by one byte.
    ASSERT_EQ(::truncate((s.copies() / "copy-big/big.bin").c_str(),
                         static_cast<off_t>(review_export::k_copies_bytes_limit - 6 - 3 + 1)),
              0);
    EXPECT_EQ(s.exported("a.txt", "proposed", hash, "save")["error"], "REVIEW_COPY_LIMIT");
    ASSERT_EQ(::truncate((s.copies() / "copy-big/big.bin").c_str(),
                         static_cast<off_t>(review_export::k_copies_bytes_limit - 6 - 3)),
              0);
    // Now the big file, the 6 bytes already there and the 3 new ones add up to exactly the limit,
    // which is allowed. The cancelled copy is removed again, leaving the same 3 entries.
    EXPECT_EQ(s.exported("a.txt", "proposed", hash, "save")["value"], nullptr);  // cancelled
    EXPECT_EQ(s.copy_count(), 3u);
    EXPECT_EQ(s.app->finish(), 0);
}

TEST(ReviewCopies, TwoHundredFiftySixMiBIsTheLargestCopy) {
    TempDir home;
    auto t = make_task(home.path());
    model::AgentWorkspaceCapture capture;
    capture.workspace = t.workspace;
    // The capture is built by hand, without the app; "." selects the whole workspace, so big.bin
    // belongs to the task.
    capture.selected_paths = {"."};
    capture.selected_directories = {"."};
    TaskFiles::write(t.workspace / "big.bin", "");
    ASSERT_EQ(::truncate((t.workspace / "big.bin").c_str(), static_cast<off_t>(review_export::k_file_limit)), 0);
    const std::string hash = *text_file::current_hash(t.workspace / "big.bin");
    {
        // The inner scope ends the life of the copy, which deletes its directory but leaves
        // review-copies itself in place, empty.
        auto copy = review_export::prepare(capture, "big.bin", "proposed", hash);
        ASSERT_TRUE(copy) << copy.error_text();
        EXPECT_EQ(stdfs::file_size(copy->file()), review_export::k_file_limit);
    }
    EXPECT_TRUE(stdfs::is_empty(t.root / "review-copies"));  // dropped with its directory
    ASSERT_EQ(::truncate((t.workspace / "big.bin").c_str(), static_cast<off_t>(review_export::k_file_limit + 1)), 0);
    // The hash is that of the shorter file and no longer fits, yet the answer is about size: the
    // size is checked before the hash is compared.
    EXPECT_EQ(review_export::prepare(capture, "big.bin", "proposed", hash).error_text(), "REVIEW_TOO_LARGE");
    EXPECT_TRUE(stdfs::is_empty(t.root / "review-copies"));
}

TEST(ReviewCopies, TheSaveDialogTakesTheActionsTitleAndStartsBesideTheOriginal) {
    ReviewApp s;
    TempDir user;  // the user's home, which the dialog falls back on
    s.app = std::make_unique<Headless>(home_args(s.home), std::vector<std::string>{"HOME=" + user.path().string()});
    // The new process shares the home of the first. Its answer to this call shows that it is
    // running before the next task is made, so that its start-up cleaning does not take that task
    // too.
    s.app->harness("current_task");
    s.t = make_task(s.home.path());  // start-up removed the task made for the first process
    s.t.original("docs/report.docx", "old");
    TaskFiles::write(s.t.workspace / "docs/report.docx", "new docx");
    TaskFiles::write(s.t.workspace / "docs/new.docx", "created");
    s.install({"docs/report.docx"});  // the task's root, /source, does not exist here
    s.app->harness("set_save_answer", Json{{"mode", "cancel"}});

    auto saved = [&](const std::string& path, const std::string& bytes, const std::optional<std::string>& title) {
        Json args{{"path", path}, {"source", "proposed"}, {"expectedHash", text_file::sha256_hex(bytes)}, {"action", "save"}};
        // Without a title the key is left out of the call altogether, not sent as an empty string.
        if (title) args["title"] = *title;
        return s.app->call("export_review_copy", args);
    };
    EXPECT_EQ(saved("docs/report.docx", "new docx", "Kopie speichern")["value"], nullptr);
    EXPECT_EQ(saved("docs/new.docx", "created", std::nullopt)["value"], nullptr);

    // Copied text: the user's home.
    s.app->harness("set_task", Json{{"workspace", s.t.workspace.string()}, {"root", s.t.workspace.string()},
                                    {"selectedPaths", Json::array({"picture.png"})}, {"selectedDirectories", Json::array()},
                                    {"files", Json::array()}, {"text", "copied"}});
    // The file is read at export time, so it can be written after set_task.
    TaskFiles::write(s.t.workspace / "picture.png", k_png);
    EXPECT_EQ(saved("picture.png", k_png, "Save a copy")["value"], nullptr);

    Json calls = s.app->harness("file_service_calls")["value"];
    ASSERT_EQ(calls.size(), 3u) << dump(calls);
    // The original's own folder (here its private baseline), with the page's title.
    EXPECT_EQ(calls[0]["title"], "Kopie speichern");
    EXPECT_EQ(calls[0]["folder"], (s.t.baseline / "docs").string());
    // A new file whose folder does not exist: the home; no title sent, none shown.
    EXPECT_EQ(calls[1]["title"], "");
    EXPECT_EQ(calls[1]["folder"], user.path().string());
    EXPECT_EQ(calls[2]["title"], "Save a copy");
    EXPECT_EQ(calls[2]["folder"], user.path().string());
    EXPECT_EQ(s.app->finish(), 0);
}

// A save never replaces a file: the refusal is decided by the errno of the no-replace move (the
// name taken before the save, or taken meanwhile), and any other failure is answered as it is.
// Either way nothing is left beside the destination; the copy goes with its directory when dropped.
TEST(ReviewCopies, ASaveIsRefusedByTheMovesErrno) {
    TempDir dir;
    write_file(dir / "copy" / "report.docx", "the copy");
    // Deleting the copy's directory must remove this link and not follow it; keep.txt on the far
    // side is read at the end to prove that. The link may be made before its target exists.
    stdfs::create_symlink(dir / "outside", dir / "copy" / "linked");
    write_file(dir / "outside" / "keep.txt", "kept");
    struct Case {
        const char* name;
        bool taken;
        int injected;
        std::string answer;  // empty: saved
    } cases[] = {
        {"taken before", true, 0, "REVIEW_DESTINATION_EXISTS"},
        {"taken meanwhile", false, EEXIST, "REVIEW_DESTINATION_EXISTS"},
        {"another failure", false, EIO, "Input/output error (os error 5)"},
        {"free", false, 0, ""},
    };
    {
        // Owns the directory from here and deletes it at the end of this block. One copy serves
        // all four cases, so a refused save has to leave its file intact for the next.
        review_export::ReviewCopy copy(dir / "copy", dir / "copy" / "report.docx");
        for (const Case& c : cases) {
            TempDir chosen;
            if (c.taken) write_file(chosen / "out.docx", "the user's own");
            // With EEXIST injected and no file present, the move fails as if another program had
            // taken the name just before it.
            if (c.injected) fault::set_fault("rename_noreplace", c.injected);
            auto saved = review_export::save_new(copy, chosen / "out.docx");
            // Cleared before the checks, so that a fault cannot carry over into the next case.
            fault::clear_faults();
            EXPECT_EQ(saved ? std::string() : saved.error_text(), c.answer) << c.name;
            const bool exists = stdfs::exists(chosen / "out.docx");
            if (c.answer.empty()) {
                EXPECT_EQ(read_file(chosen / "out.docx"), "the copy") << c.name;
            } else if (c.taken) {
                EXPECT_EQ(read_file(chosen / "out.docx"), "the user's own") << c.name;
            } else {
                EXPECT_FALSE(exists) << c.name;
            }
            // Counts the destination if it exists and nothing else, so a temporary file left by a
            // save would show up as one too many.
            EXPECT_EQ(std::distance(stdfs::directory_iterator(chosen.path()), stdfs::directory_iterator()),
                      exists ? 1 : 0)
                << c.name;
        }
    }
    EXPECT_FALSE(stdfs::exists(dir / "copy"));
    EXPECT_EQ(read_file(dir / "outside" / "keep.txt"), "kept");
}

TEST(ReviewCopies, SavesANewFileWithTheSuggestedName) {
    ReviewApp s;
    s.t.original("docs/report.docx", "old");
    TaskFiles::write(s.t.workspace / "docs/report.docx", "new docx");
    TaskFiles::write(s.t.workspace / "docs/Makefile", "all:\n");
    s.install({"docs/report.docx"});
    const std::string hash = text_file::sha256_hex("new docx");
    stdfs::create_directories(s.home / "chosen");

    // The answer stays in force until it is replaced, so the second save below is given the same
    // destination.
    s.app->harness("set_save_answer", Json{{"mode", "path"}, {"path", (s.home / "chosen/out.docx").string()}});
    Json saved = s.exported("docs/report.docx", "proposed", hash, "save");
    ASSERT_TRUE(saved["ok"].get<bool>()) << dump(saved);
    EXPECT_EQ(saved["value"], (s.home / "chosen/out.docx").string());
    EXPECT_EQ(read_file(s.home / "chosen/out.docx"), "new docx");
    struct stat st;
    ASSERT_EQ(::stat((s.home / "chosen/out.docx").c_str(), &st), 0);
    // The saved file can be read and written by its owner only; the mask drops the file type bits
    // from the mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(s.copy_count(), 0u);

    // The same destination again: refused, and the file there is untouched.
    write_file(s.home / "chosen/out.docx", "the user's own file");
    EXPECT_EQ(s.exported("docs/report.docx", "proposed", hash, "save")["error"], "REVIEW_DESTINATION_EXISTS");
    EXPECT_EQ(read_file(s.home / "chosen/out.docx"), "the user's own file");
    EXPECT_EQ(std::distance(stdfs::directory_iterator(s.home / "chosen"), stdfs::directory_iterator()), 1);

    // A folder that does not exist and a dialog that closes without an answer both count as failed
    // saves. A cancel is no error and gives a null value.
    s.app->harness("set_save_answer", Json{{"mode", "path"}, {"path", (s.home / "missing/out.docx").string()}});
    EXPECT_EQ(s.exported("docs/report.docx", "proposed", hash, "save")["error"], "REVIEW_SAVE_FAILED");
    s.app->harness("set_save_answer", Json{{"mode", "closed"}});
    EXPECT_EQ(s.exported("docs/report.docx", "proposed", hash, "save")["error"], "REVIEW_SAVE_FAILED");
    s.app->harness("set_save_answer", Json{{"mode", "cancel"}});
    // Makefile has no openable extension but still reaches the dialog, because that restriction is
    // for the open action.
    EXPECT_EQ(s.exported("docs/Makefile", "proposed", text_file::sha256_hex("all:\n"), "save")["value"], nullptr);
    EXPECT_EQ(s.copy_count(), 0u);

    Json calls = s.app->harness("file_service_calls")["value"];
    // Failed and cancelled saves are recorded too, since each of the five got as far as the
    // dialog.
    ASSERT_EQ(calls.size(), 5u);
    // The suggested name puts "-copy" before the extension, or at the end when there is none.
    EXPECT_EQ(calls[0]["fileName"], "report-copy.docx");
    EXPECT_EQ(calls[4]["fileName"], "Makefile-copy");
    EXPECT_EQ(s.app->finish(), 0);
}

}  // namespace
