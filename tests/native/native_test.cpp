// The native module against a real X server, window manager, accessibility bus and GTK source
// application.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "corvane_native.h"
#include "lib/fault.h"
#include "rig.h"

using nlohmann::json;
using namespace corvane::native_test;
namespace fs = std::filesystem;

namespace {

// Put into the replacement of the three Apply cases that start the source with --fault; no other
// case has it in its text.
const std::string k_marker = "\xE2\x9A\x91";

// Takes one capture as JSON. The module hands over a string that the caller must give back with
// cv_free_string, which is possible right after parsing since the parsed value keeps its own copy.
json capture() {
    char* raw = cv_capture_clipboard_json();
    EXPECT_NE(raw, nullptr);
    if (!raw) return json();
    json out = json::parse(raw);
    cv_free_string(raw);
    return out;
}

// The source application in its own window, active once started.
class Source {
public:
    // Waits in two steps: first for the "ready" line on the pipe, then for the window manager to
    // make the window active. Captures describe the frontmost window, so a test going on after the
    // first step could still see the previous one.
    explicit Source(std::vector<std::string> options = {}) {
        std::vector<std::string> argv{binary_dir() + "/corvane-native-source"};
        argv.insert(argv.end(), options.begin(), options.end());
        m_child = std::make_unique<Child>(argv);
        auto ready = m_child->read_line(20s);
        EXPECT_TRUE(ready && ready->find("ready") != std::string::npos) << "source application did not start";
        // The pid is compared instead of the title, since several tests start sources with the
        // same title.
        EXPECT_TRUE(pump_until([&] { return active_window_pid() == pid(); }, 20s)) << "source window never active";
    }
    pid_t pid() const { return m_child->pid(); }
    // One request line gives one answer line, and each request waits for its answer before the
    // next is sent, which keeps the two matched. dump() without indentation puts no line break
    // inside the JSON.
    json call(const json& request) {
        m_child->write_line(request.dump());
        auto line = m_child->read_line(20s);
        EXPECT_TRUE(line.has_value()) << "no answer to " << request.dump();
        return line ? json::parse(*line) : json();
    }
    std::string text() { return call({{"cmd", "get"}})["text"].get<std::string>(); }
    void select(int start, int end) { call({{"cmd", "select"}, {"start", start}, {"end", end}}); }
    // Copies the selection to the clipboard, as the user would before asking for a capture.
    void copy() {
        // Taken before the command, so that the wait below can tell the new owner from the old
        // one.
        unsigned long before = clipboard_owner();
        call({{"cmd", "copy"}});
        pump_until([&] { return clipboard_owner() != before; }, 5s);
    }
    // Makes the source offer several targets at once, given as an object from target name to
    // content. The Xclip class serves only the one target it is given.
    void own(const json& targets) {
        auto answer = call({{"cmd", "own"}, {"targets", targets}});
        EXPECT_TRUE(answer.value("ok", false));
    }

private:
    std::unique_ptr<Child> m_child;
};

// xclip serving CLIPBOARD from the foreground until it loses the selection or is ended.
class Xclip {
public:
    // Returns once xclip owns CLIPBOARD, so a capture right after the constructor already meets
    // the new content. With an empty target no -t is passed and xclip uses its default.
    Xclip(const std::string& content, const std::string& target = {}) {
        unsigned long before = clipboard_owner();
        std::vector<std::string> argv{"xclip", "-quiet", "-selection", "clipboard", "-i"};
        if (!target.empty()) {
            argv.push_back("-t");
            argv.push_back(target);
        }
        // The content goes through stdin, which is then closed: xclip reads to the end of its
        // input before it takes the selection.
        m_child = std::make_unique<Child>(argv, content, false);
        EXPECT_TRUE(wait_owner_change(before)) << "xclip did not take the clipboard";
    }

private:
    std::unique_ptr<Child> m_child;
};

// Another client reading CLIPBOARD through the X server, while this process keeps serving it.
std::string read_clipboard_elsewhere(const std::string& target = "UTF8_STRING") {
    Child reader({"xclip", "-o", "-selection", "clipboard", "-t", target}, {}, false);
    // The wait has to run this process's main loop, which Child does through its pump hook. The
    // reader asks this process for the data, so with a plain blocking wait both sides would wait
    // for each other until the time limit.
    EXPECT_EQ(reader.wait(10s), 0);
    return reader.output();
}

std::string clipboard_text() {
    json c = capture();
    return c["text"].is_string() ? c["text"].get<std::string>() : std::string("<none>");
}

class Native : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Rig::start();
        // The rig comes first because the module needs the display and the GTK set up there. The
        // derived fixtures inherit this function, so it runs once per suite, and cv_native_start
        // has to answer 1 on repeated calls in the same process too.
        ASSERT_EQ(cv_native_start(), 1);
    }
};

// ---- clipboard contents -------------------------------------------------------------------

struct ClipboardCase {
    // Becomes the suffix of the generated test name, so it must be unique and consist of letters,
    // digits or underscores.
    const char* name;
    std::string target;  // empty: xclip's default (UTF8_STRING)
    std::string body;
    std::vector<std::string> paths;
    // nullopt expects a JSON null; an empty string expects text that is present but empty, as in
    // EmptyText.
    std::optional<std::string> text;
};

class ClipboardContents : public Native, public ::testing::WithParamInterface<ClipboardCase> {};

// Checks both fields in each case: content that yields paths must leave the text null, and plain
// text must leave the path list empty.
TEST_P(ClipboardContents, CapturedFromAnotherOwner) {
    const ClipboardCase& c = GetParam();
    Xclip owner(c.body, c.target);
    json got = capture();
    EXPECT_EQ(got["filePaths"], json(c.paths));
    if (c.text)
        EXPECT_EQ(got["text"], json(*c.text));
    else
        EXPECT_TRUE(got["text"].is_null()) << got.dump();
}

// Strings holding a NUL carry explicit lengths. In NulByteKept the body is 4 bytes (a, NUL, b, FF)
// and the expected text 6, since the invalid byte becomes the three bytes of U+FFFD. UriList keeps
// two of its five lines: the # line, the http address and the file on another host are dropped,
// while localhost counts as this machine. In GnomeCopiedFiles the first line, "copy", is the
// action and not a path.
INSTANTIATE_TEST_SUITE_P(
    Owners, ClipboardContents,
    ::testing::Values(
        ClipboardCase{"Utf8Text", "", "Grüße, 世界 ✓", {}, "Grüße, 世界 ✓"},
        ClipboardCase{"EmptyText", "", "", {}, ""},
        ClipboardCase{"Latin1String", "STRING", "caf\xE9", {}, "café"},
        // The NUL reaches the core, which refuses binary content; the invalid byte is mended.
        ClipboardCase{"NulByteKept", "", std::string("a\0b\xFF", 4), {}, std::string("a\0b\uFFFD", 6)},
        // One replacement for the whole of a truncated sequence.
        ClipboardCase{"TruncatedSequence", "", "a\xE2\x82" "b", {}, "a\uFFFDb"},
        ClipboardCase{"UriList",
                      "text/uri-list",
                      "# copied\r\nfile:///tmp/a%20b.txt\r\nhttp://example.com/x\r\nfile://localhost/srv/z\r\n"
                      "file://elsewhere/y\r\n",
                      {"/tmp/a b.txt", "/srv/z"},
                      std::nullopt},
        ClipboardCase{"GnomeCopiedFiles", "x-special/gnome-copied-files", "copy\nfile:///tmp/one\nfile:///tmp/d%C3%A9j%C3%A0",
                      {"/tmp/one", "/tmp/déjà"}, std::nullopt},
        ClipboardCase{"NonUtf8FileName", "text/uri-list", "file:///tmp/bad%FFname\r\n", {"/tmp/bad\uFFFDname"},
                      std::nullopt},
        ClipboardCase{"OnlyOtherSchemes", "text/uri-list", "https://example.com/\r\n", {}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// 3 MiB is too much for a single property transfer, so the owner sends it piece by piece through
// the INCR protocol and the module has to join the pieces.
TEST_F(Native, IncrSizedTextArrivesWhole) {
    std::string big;
    // Numbered lines make a lost, repeated or swapped piece show up in the comparison, and the
    // umlauts give two-byte characters that a piece boundary may split.
    for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += "line " + std::to_string(i) + " äöü\n";
    Xclip owner(big);
    EXPECT_EQ(capture()["text"], json(big));
}

TEST_F(Native, FilesWinOverTextAndOtherSchemesFallBackToText) {
    Source app;
    // Both targets are offered together, as a file manager does. The paths win and the text, here
    // the same path, is reported as null.
    app.own({{"text/uri-list", "file:///tmp/x\r\n"}, {"UTF8_STRING", "/tmp/x"}});
    json both = capture();
    EXPECT_EQ(both["filePaths"], json({"/tmp/x"}));
    EXPECT_TRUE(both["text"].is_null());

    // A URI list without a single file URI yields no paths, so the text target offered beside it
    // is used.
    app.own({{"text/uri-list", "https://example.com/page\r\n"}, {"UTF8_STRING", "https://example.com/page"}});
    json web = capture();
    EXPECT_EQ(web["filePaths"], json::array());
    EXPECT_EQ(web["text"], "https://example.com/page");
}

TEST_F(Native, NoOwnerGivesNeitherTextNorFiles) {
    {
        Xclip owner("soon gone");
    }
    // The server clears the owner when xclip's connection closes, which happens some time after
    // the block ends. Capturing earlier could still meet the old owner.
    ASSERT_TRUE(pump_until([] { return clipboard_owner() == 0; }));
    json got = capture();
    EXPECT_TRUE(got["text"].is_null());
    EXPECT_EQ(got["filePaths"], json::array());
}

// ---- our own clipboard ----------------------------------------------------------------------

TEST_F(Native, OwnWriteIsReadInProcessAndServedToOthers) {
    ASSERT_EQ(cv_write_clipboard("mine ✓ \xF0\x9F\x98\x80"), 1);
    // The two reads take different ways: this one is answered within the process, the next goes
    // through the X server from another client. The text ends in a four-byte UTF-8 character,
    // which both ways must keep whole.
    EXPECT_EQ(clipboard_text(), "mine ✓ \xF0\x9F\x98\x80");
    EXPECT_EQ(read_clipboard_elsewhere(), "mine ✓ \xF0\x9F\x98\x80");
}

// A null text is refused with 0 and is not a way to clear the clipboard: content and sequence both
// stay as they were.
TEST_F(Native, WriteOfNullChangesNothing) {
    ASSERT_EQ(cv_write_clipboard("kept"), 1);
    int64_t before = capture()["clipboardSequence"].get<int64_t>();
    EXPECT_EQ(cv_write_clipboard(nullptr), 0);
    json after = capture();
    EXPECT_EQ(after["text"], "kept");
    EXPECT_EQ(after["clipboardSequence"].get<int64_t>(), before);
}

TEST_F(Native, ClipboardSetThroughGtkInThisProcessIsRead) {
    // What the web view does for the page's clipboard writes.
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // The -1 tells GTK to measure the string itself. This write goes past cv_write_clipboard, so
    // the module can't rely on a copy of its own last write.
    gtk_clipboard_set_text(clipboard, "from the page", -1);
    EXPECT_EQ(clipboard_text(), "from the page");
}

// No main loop runs in the test between a write and the capture after it, so the module must count
// its own write itself and not wait for an owner-change event to be dispatched. Each further
// write, own or foreign, must raise the number strictly, because cv_apply_selection uses it to
// notice a changed clipboard.
TEST_F(Native, ChangeCountIncludesOwnWriteAtOnce) {
    int64_t start = capture()["clipboardSequence"].get<int64_t>();
    ASSERT_EQ(cv_write_clipboard("one"), 1);
    int64_t after_first = capture()["clipboardSequence"].get<int64_t>();
    EXPECT_GT(after_first, start);
    ASSERT_EQ(cv_write_clipboard("two"), 1);
    int64_t after_second = capture()["clipboardSequence"].get<int64_t>();
    EXPECT_GT(after_second, after_first);
    {
        Xclip other("three");
        EXPECT_GT(capture()["clipboardSequence"].get<int64_t>(), after_second);
    }
    // Reading does not move it.
    int64_t settled = capture()["clipboardSequence"].get<int64_t>();
    EXPECT_EQ(capture()["clipboardSequence"].get<int64_t>(), settled);
}

// ---- frontmost window -----------------------------------------------------------------------

TEST_F(Native, FrontmostContextOfApplicationWindow) {
    Source app({"--app-id", "org.corvane.TestSource", "--title", "Draft — notes ✎"});
    json got = capture();
    EXPECT_EQ(got["processId"], app.pid());
    EXPECT_EQ(got["applicationId"], "org.corvane.TestSource");
    EXPECT_EQ(got["windowTitle"], "Draft — notes ✎");
}

// Without --app-id the module has no application id to report and answers with the window's class
// instead.
TEST_F(Native, FrontmostContextFallsBackToWindowClass) {
    Source app({"--title", "Plain"});
    json got = capture();
    EXPECT_EQ(got["processId"], app.pid());
    EXPECT_EQ(got["applicationId"], "Corvane-source");
    EXPECT_EQ(got["windowTitle"], "Plain");
}

// ---- verified replace -----------------------------------------------------------------------

struct ApplyCase {
    const char* name;
    std::vector<std::string> options;
    std::string text;
    // Offsets count characters, not bytes: 6 to 11 in "Hello brave new world" is "brave".
    int start, end;
    std::string replacement;
    // What happens between the capture and the apply.
    enum Change { None, Clipboard, Title, Selection, Expected } change = None;
    // Read only when change is Expected; the other cases pass the captured text on as it is.
    std::string expected_override;
    int result;
    std::string final_text;
    // False where a check made before any editing refuses, that is after a changed clipboard,
    // title or selection. True on success, but also where the edit itself fails: the replacement
    // then stays on the clipboard, ready to be pasted by hand.
    bool replacement_on_clipboard;
};

class Apply : public Native, public ::testing::WithParamInterface<ApplyCase> {};

// Plays the whole exchange: select and copy in the source, capture, disturb one thing if the case
// says so, then apply with the values captured. The answer, the field's text and the clipboard are
// checked separately, since an apply that answers 0 must also have left the field as it was.
TEST_P(Apply, Case) {
    const ApplyCase& c = GetParam();
    std::vector<std::string> options{"--title", "Editor", "--text", c.text};
    // The case's own options follow the common ones, so --read-only or --fault adds to the title
    // and text given to each source.
    options.insert(options.end(), c.options.begin(), c.options.end());
    Source app(options);
    app.select(c.start, c.end);
    app.copy();
    json snapshot = capture();
    ASSERT_EQ(snapshot["processId"], app.pid());
    ASSERT_TRUE(snapshot["text"].is_string()) << snapshot.dump();
    std::string expected = snapshot["text"].get<std::string>();
    std::string title = snapshot["windowTitle"].get<std::string>();
    int64_t sequence = snapshot["clipboardSequence"].get<int64_t>();

    // Declared outside the switch, so that the other xclip still owns the clipboard during the
    // apply and the checks after it.
    std::unique_ptr<Xclip> other;
    // Each change breaks one precondition only. Clipboard moves the sequence on, Title passes a
    // title the window does not have, and Selection leaves "He" selected where "brave" is
    // expected.
    switch (c.change) {
        case ApplyCase::Clipboard: other = std::make_unique<Xclip>("copied later"); break;
        case ApplyCase::Title: title = "Another window"; break;
        case ApplyCase::Selection: app.select(0, 2); break;
        case ApplyCase::Expected: expected = c.expected_override; break;
        case ApplyCase::None: break;
    }
    int32_t result = cv_apply_selection(app.pid(), expected.c_str(), c.replacement.c_str(), title.c_str(), sequence);
    EXPECT_EQ(result, c.result);
    // Asked from the source over its pipe, so the check does not depend on the accessibility
    // interface through which the module edits.
    EXPECT_EQ(app.text(), c.final_text);
    if (c.replacement_on_clipboard)
        EXPECT_EQ(clipboard_text(), c.replacement);
    else
        EXPECT_NE(clipboard_text(), c.replacement);
}

const std::string k_text = "Hello brave new world";
// "Café" takes 6 bytes here but 5 characters, hence the selection 0 to 5 in its case. The expected
// text there has the single é (C3 A9), so the comparison succeeds only if it treats both spellings
// as equal.
const std::string k_nfd = "Caf\x65\xCC\x81 au lait";  // e + combining acute

// The three --fault cases disturb the insertion in different ways, yet all expect k_text as the
// final text: after a failed edit the module must put the original back and answer 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, Apply,
    ::testing::Values(
        ApplyCase{"HappyPath", {}, k_text, 6, 11, "bold", ApplyCase::None, "", 1, "Hello bold new world", true},
        ApplyCase{"MultibyteReplacement", {}, k_text, 6, 11, "\xF0\x9F\x98\x80 ünïcødé ✓", ApplyCase::None, "", 1,
                  "Hello \xF0\x9F\x98\x80 ünïcødé ✓ new world", true},
        ApplyCase{"DecomposedFieldPrecomposedCapture", {}, k_nfd, 0, 5, "Tea", ApplyCase::Expected, "Caf\xC3\xA9", 1,
                  "Tea au lait", true},
        ApplyCase{"ClipboardChanged", {}, k_text, 6, 11, "bold", ApplyCase::Clipboard, "", 0, k_text, false},
        ApplyCase{"OtherTitle", {}, k_text, 6, 11, "bold", ApplyCase::Title, "", 0, k_text, false},
        ApplyCase{"OtherSelection", {}, k_text, 6, 11, "bold", ApplyCase::Selection, "", 0, k_text, false},
        ApplyCase{"ReadOnlyField", {"--read-only"}, k_text, 6, 11, "bold", ApplyCase::None, "", 0, k_text, true},
        ApplyCase{"InsertRefusedAfterDelete", {"--fault", "refuse"}, k_text, 6, 11, "bo" + k_marker + "ld",
                  ApplyCase::None, "", 0, k_text, true},
        ApplyCase{"ReadBackDiffers", {"--fault", "append"}, k_text, 6, 11, "bo" + k_marker + "ld", ApplyCase::None, "",
                  0, k_text, true},
        ApplyCase{"PartialInsert", {"--fault", "truncate"}, k_text, 6, 11, "bo" + k_marker + "ld", ApplyCase::None, "",
                  0, k_text, true}),
    [](const auto& info) { return std::string(info.param.name); });

// -1 means that accessibility is unavailable, as against 0 for a refused apply. It comes even with
// null arguments, so this check precedes that of the arguments.
TEST_F(Native, ApplyWithoutAccessibilityAnswersMinusOne) {
    Source app({"--text", k_text});
    app.select(6, 11);
    app.copy();
    json snapshot = capture();
    Rig::start().set_accessibility(false);
    int32_t off_nulls = cv_apply_selection(app.pid(), nullptr, nullptr, nullptr, 0);
    int32_t off = cv_apply_selection(app.pid(), "brave", "bold", snapshot["windowTitle"].get<std::string>().c_str(),
                                     snapshot["clipboardSequence"].get<int64_t>());
    // Switched on again before the first expectation, since the rig is shared and later tests need
    // accessibility.
    Rig::start().set_accessibility(true);
    EXPECT_EQ(off_nulls, -1);
    EXPECT_EQ(off, -1);
    EXPECT_EQ(app.text(), k_text);
    // Still the copied text: the replacement isn't put on the clipboard when the apply cannot even
    // begin.
    EXPECT_EQ(clipboard_text(), "brave");
}

// The refused calls and the last, successful one use the same sequence number. That last call
// could not succeed if a refusal had written to the clipboard or edited the field on the way.
TEST_F(Native, ApplyRefusesMissingTextsAndUnknownProcess) {
    Source app({"--text", k_text});
    app.select(6, 11);
    app.copy();
    json snapshot = capture();
    int64_t sequence = snapshot["clipboardSequence"].get<int64_t>();
    EXPECT_EQ(cv_apply_selection(app.pid(), nullptr, "bold", "", sequence), 0);
    EXPECT_EQ(cv_apply_selection(app.pid(), "brave", nullptr, "", sequence), 0);
    EXPECT_EQ(cv_apply_selection(app.pid(), "brave", "bold", nullptr, sequence), 0);
    EXPECT_EQ(cv_apply_selection(0, "brave", "bold", "", sequence), 0);
    EXPECT_EQ(cv_apply_selection(999999, "brave", "bold", "", sequence), 0);
    EXPECT_EQ(app.text(), k_text);
    // An empty title skips the title check.
    EXPECT_EQ(cv_apply_selection(app.pid(), "brave", "bold", "", sequence), 1);
    EXPECT_EQ(app.text(), "Hello bold new world");
}

// ---- atomic file replace ----------------------------------------------------------------------

class ReplaceFile : public ::testing::Test {
protected:
    // A fresh directory for each test, which lets tests count its entries. This fixture does not
    // derive from Native, because replacing files needs no desktop.
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/corvane-native-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }
    // The temporary stream is closed at the end of the statement, so the content has reached the
    // file before the next call looks at it.
    void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
    std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path dir;
};

TEST_F(ReplaceFile, ReplacementTakesThePlaceAndItsNameIsGone) {
    write(dir / "doc.txt", "old");
    write(dir / ".corvane-abc123.tmp", "new");
    chmod((dir / "doc.txt").c_str(), 0600);
    EXPECT_EQ(cv_replace_file((dir / "doc.txt").c_str(), (dir / ".corvane-abc123.tmp").c_str()), 1);
    EXPECT_EQ(read(dir / "doc.txt"), "new");
    EXPECT_FALSE(fs::exists(dir / ".corvane-abc123.tmp"));
    // Exactly one entry is left: neither the replacement's name nor a backup of the old content
    // remains.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(ReplaceFile, MissingFilesAnswerZeroAndTouchNothing) {
    write(dir / "only.txt", "kept");
    struct Case {
        // only.txt takes each role once, first as replacement and then as original, and must
        // survive both.
        fs::path original, replacement;
    } cases[] = {{dir / "absent.txt", dir / "only.txt"}, {dir / "only.txt", dir / "absent.tmp"}};
    for (const auto& c : cases) {
        EXPECT_EQ(cv_replace_file(c.original.c_str(), c.replacement.c_str()), 0) << c.original;
        EXPECT_EQ(read(dir / "only.txt"), "kept");
        // A failed replace must not bring the missing original into being by moving the
        // replacement there.
        EXPECT_FALSE(fs::exists(dir / "absent.txt"));
    }
    EXPECT_EQ(cv_replace_file(nullptr, (dir / "only.txt").c_str()), 0);
    EXPECT_EQ(cv_replace_file((dir / "only.txt").c_str(), nullptr), 0);
}

// Where the file system has no exchange (EINVAL, ENOSYS) an ordinary atomic rename takes its
// place; any other failure of the exchange changes nothing.
TEST_F(ReplaceFile, WithoutTheExchangeAPlainRenameTakesItsPlace) {
    struct Case {
        // The errno value that the exchange is made to fail with; answer is what cv_replace_file
        // must then return.
        int injected;
        int32_t answer;
    } cases[] = {{EINVAL, 1}, {ENOSYS, 1}, {EIO, 0}, {EXDEV, 0}};
    for (const Case& c : cases) {
        write(dir / "doc.txt", "old");
        write(dir / "new.tmp", "new");
        corvane::fault::set_fault("rename_exchange", c.injected);
        EXPECT_EQ(cv_replace_file((dir / "doc.txt").c_str(), (dir / "new.tmp").c_str()), c.answer) << c.injected;
        // Cleared before the checks, so that the fault can't reach later rounds or other tests.
        corvane::fault::clear_faults();
        EXPECT_EQ(read(dir / "doc.txt"), c.answer ? "new" : "old") << c.injected;
        // After a success the replacement's name is gone; after a failure the file is still there
        // for the caller to deal with.
        EXPECT_EQ(fs::exists(dir / "new.tmp"), c.answer == 0) << c.injected;
        // Needed after the rounds that answer 0. Where the file is already gone, remove just
        // returns false.
        fs::remove(dir / "new.tmp");
    }
}

// An exchange on Linux can swap a file with a directory without an error, so the answer 0 here
// needs a check of its own in the module.
TEST_F(ReplaceFile, DirectoryInPlaceOfOriginalIsLeftAsItWas) {
    fs::create_directory(dir / "folder");
    write(dir / "folder" / "inside", "x");
    write(dir / "new.tmp", "new");
    EXPECT_EQ(cv_replace_file((dir / "folder").c_str(), (dir / "new.tmp").c_str()), 0);
    EXPECT_EQ(read(dir / "folder" / "inside"), "x");
    EXPECT_EQ(read(dir / "new.tmp"), "new");
}

// ---- hand-over of a selection -----------------------------------------------------------------

int g_callbacks = 0;
// Counters are globals because the module takes plain function pointers, which carry no context.
// Activations are counted by the function passed with each request, callbacks by the one installed
// in SetUp.
int g_activations = 0;
void count_callback() { ++g_callbacks; }
void count_activation() { ++g_activations; }

// Sends one request to the receiving side. The outcome comes back through result and error, with
// an unset error text turned into an empty string; the returned JSON is always null and carries
// nothing.
json handle(const json& request, int32_t* result, std::string* error) {
    char* error_text = nullptr;
    *result = cv_handle_service_request(request.dump().c_str(), count_activation, &error_text);
    *error = error_text ? error_text : "";
    cv_free_string(error_text);
    return json();
}

class HandOver : public Native {
protected:
    void SetUp() override {
        // The counters outlive a test, as all tests run in one process, so each starts again from
        // zero.
        g_callbacks = g_activations = 0;
        cv_install_services_provider(count_callback);
    }
};

// The source only selects and never copies, so "Ann", characters 5 to 8 of its text, can only come
// from PRIMARY.
TEST_F(HandOver, LaunchingSideReadsPrimaryAndFrontmostWindow) {
    Source app({"--title", "Mail", "--text", "Dear Ann, thanks"});
    app.select(5, 8);
    char* raw = cv_read_service_request(nullptr, 0);
    ASSERT_NE(raw, nullptr);
    json request = json::parse(raw);
    cv_free_string(raw);
    EXPECT_EQ(request["text"], "Ann");
    EXPECT_EQ(request["filePaths"], json::array());
    EXPECT_EQ(request["processId"], app.pid());
    EXPECT_EQ(request["windowTitle"], "Mail");

    const char* paths[] = {"notes/a.txt", "/abs/b.txt"};
    // Given paths take precedence: "Ann" is still selected, yet the text is null. The relative
    // path is completed with the current directory, which the receiving process may not share; the
    // absolute one stays as it is.
    raw = cv_read_service_request(paths, 2);
    ASSERT_NE(raw, nullptr);
    request = json::parse(raw);
    cv_free_string(raw);
    EXPECT_EQ(request["filePaths"], json({fs::current_path().string() + "/notes/a.txt", "/abs/b.txt"}));
    EXPECT_TRUE(request["text"].is_null());
}

// The process named in the request need not exist: the first capture repeats the request's details
// as they are. They are used up by that, so the second capture describes the real frontmost window
// and takes the text from the clipboard. Equal sequence numbers show that serving the request did
// not touch the clipboard again.
TEST_F(HandOver, TextRequestIsCopiedAndAnswersTheNextCaptureOnce) {
    json request = {{"processId", 4242}, {"applicationId", "org.example.Mail"}, {"windowTitle", "Inbox"},
                    {"filePaths", json::array()}, {"text", "handed over"}};
    int32_t result = 0;
    std::string error;
    handle(request, &result, &error);
    ASSERT_EQ(result, 1) << error;
    EXPECT_EQ(g_activations, 1);
    EXPECT_EQ(g_callbacks, 1);
    json first = capture();
    EXPECT_EQ(first["processId"], 4242);
    EXPECT_EQ(first["applicationId"], "org.example.Mail");
    EXPECT_EQ(first["windowTitle"], "Inbox");
    EXPECT_EQ(first["text"], "handed over");
    json second = capture();
    EXPECT_NE(second["processId"], 4242);
    EXPECT_EQ(second["text"], "handed over");  // the clipboard holds it
    EXPECT_EQ(second["clipboardSequence"], first["clipboardSequence"]);
    EXPECT_EQ(read_clipboard_elsewhere(), "handed over");
}

TEST_F(HandOver, FileRequestPutsAFileListOnTheClipboard) {
    json request = {{"processId", 0}, {"applicationId", ""}, {"windowTitle", ""},
                    {"filePaths", {"/tmp/report 1.pdf", "/tmp/déjà"}}, {"text", nullptr}};
    int32_t result = 0;
    std::string error;
    handle(request, &result, &error);
    ASSERT_EQ(result, 1) << error;
    // This capture is answered from the request, so it alone would not prove that the clipboard
    // was written.
    EXPECT_EQ(capture()["filePaths"], json({"/tmp/report 1.pdf", "/tmp/déjà"}));
    json again = capture();  // read back from the clipboard itself
    EXPECT_EQ(again["filePaths"], json({"/tmp/report 1.pdf", "/tmp/déjà"}));
    EXPECT_TRUE(again["text"].is_null());
    // Paths are percent-encoded byte by byte, so the space becomes %20 and é becomes %C3%A9, and
    // each URI, the last included, ends in CRLF.
    EXPECT_EQ(read_clipboard_elsewhere("text/uri-list"), "file:///tmp/report%201.pdf\r\nfile:///tmp/d%C3%A9j%C3%A0\r\n");
}

TEST_F(HandOver, NothingSelectedIsRefusedWithoutEffects) {
    ASSERT_EQ(cv_write_clipboard("before"), 1);
    int64_t sequence = capture()["clipboardSequence"].get<int64_t>();
    // Empty text, null text and a request that is not an object at all get the same answer.
    for (const json& request : {json{{"filePaths", json::array()}, {"text", ""}},
                                json{{"filePaths", json::array()}, {"text", nullptr}}, json("not an object")}) {
        // Starts at 1, so the test fails if the module leaves the result unwritten.
        int32_t result = 1;
        std::string error;
        handle(request, &result, &error);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(error, "Select text, files, or a folder before using Corvane.");
    }
    EXPECT_EQ(g_callbacks, 0);
    EXPECT_EQ(g_activations, 0);
    json after = capture();
    EXPECT_EQ(after["text"], "before");
    EXPECT_EQ(after["clipboardSequence"].get<int64_t>(), sequence);
}

// Only one request can be waiting: the second displaces the first before a capture has fetched it.
// The callback still runs for both.
TEST_F(HandOver, OfTwoRequestsOnlyTheSecondIsAnswered) {
    int32_t result = 0;
    std::string error;
    handle({{"processId", 1}, {"filePaths", json::array()}, {"text", "first"}}, &result, &error);
    handle({{"processId", 2}, {"filePaths", json::array()}, {"text", "second"}}, &result, &error);
    json got = capture();
    EXPECT_EQ(got["processId"], 2);
    EXPECT_EQ(got["text"], "second");
    EXPECT_EQ(g_callbacks, 2);
}

TEST_F(HandOver, StalePayloadIsNotServedAfterTheClipboardMoved) {
    int32_t result = 0;
    std::string error;
    handle({{"processId", 77}, {"filePaths", json::array()}, {"text", "requested"}}, &result, &error);
    ASSERT_EQ(result, 1);
    // Takes the clipboard before any capture has fetched the request. The waiting details then no
    // longer belong to what the clipboard holds, so the capture must drop them and not return
    // process 77.
    Xclip later("copied afterwards");
    json got = capture();
    EXPECT_NE(got["processId"], 77);
    EXPECT_EQ(got["text"], "copied afterwards");
    // And it is gone for good.
    EXPECT_EQ(capture()["text"], "copied afterwards");
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    int status = RUN_ALL_TESTS();
    // _exit does not flush stdio buffers, so without these two calls the end of the test report
    // could be lost when output goes to a pipe.
    std::fflush(stdout);
    std::fflush(stderr);
    // Leave before the desktop goes: its buses and display closing under GDK and libatspi would
    // end this process with their own status. The rig's processes end with this one.
    _exit(status);
}
