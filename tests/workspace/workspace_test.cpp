/*
 * Tests the task directories below CORVANE_HOME and the path rules for what an agent may produce.
 * The fixture points that variable at a temporary home, so creation and cleanup run on real
 * directories there without touching the user's own. The remaining tests need no home: they call
 * the path, image type, authorization and sandbox checks directly, several of them with a capture
 * filled in by hand. Many refusals are compared by their exact text, so rewording a message breaks
 * a test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_support.h"
#include "workspace/paths.h"
#include "workspace/task_cleanup.h"

namespace stdfs = std::filesystem;
using namespace corvane;
using corvane::test::TempDir;
using corvane::test::write_file;

namespace {

// Gives each test its own home directory. GoogleTest builds a new fixture object per test, so
// m_dir is fresh, and SetUp only names the home without creating it; the last test of this fixture
// relies on that.
class HomeTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("CORVANE_HOME");
        // Copied before setenv, which may invalidate the pointer from getenv.
        if (old) m_saved = old;
        ::setenv("CORVANE_HOME", (m_dir / "home").c_str(), 1);
    }
    void TearDown() override {
        // An empty optional means the variable was not set, which differs from set to an empty
        // value, so it is unset again.
        if (m_saved)
            ::setenv("CORVANE_HOME", m_saved->c_str(), 1);
        else
            ::unsetenv("CORVANE_HOME");
    }
    stdfs::path home() const { return m_dir / "home"; }
    stdfs::path workspaces() const { return home() / "workspaces"; }
    TempDir m_dir;
    std::optional<std::string> m_saved;
};

// lstat reads a link itself instead of its target; the mask drops the file type and keeps the
// permission bits, so a private directory gives 0700.
mode_t mode_of(const stdfs::path& p) {
    struct stat st;
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// Takes the task root, but the capture's own `root` is the workspace directory inside it, so
// cleanup has to go one level up to find what to delete.
model::AgentWorkspaceCapture capture_at(const stdfs::path& root) {
    model::AgentWorkspaceCapture c;
    c.root = root / "workspace";
    c.workspace = root / "workspace";
    return c;
}

TEST_F(HomeTest, CreateTaskRootMakesPrivateTaskDirectories) {
    auto root = workspace::create_task_root();
    ASSERT_TRUE(root.ok()) << root.error_text();
    EXPECT_EQ(root->parent_path(), workspaces());
    std::string name = root->filename();
    EXPECT_EQ(name.rfind("task-", 0), 0u);
    EXPECT_EQ(name.size(), 5u + 36u);
    EXPECT_TRUE(stdfs::is_empty(*root));
    EXPECT_EQ(mode_of(*root), 0700u);
    EXPECT_EQ(mode_of(workspaces()), 0700u);
    auto second = workspace::create_task_root();
    ASSERT_TRUE(second.ok());
    EXPECT_NE(*second, *root);
}

TEST_F(HomeTest, CleanupDeletesOnlyQualifyingTaskRoots) {
    auto root = workspace::create_task_root();
    ASSERT_TRUE(root.ok());
    write_file(*root / "workspace" / "selection.txt", "x");
    // A link inside is removed, never followed.
    write_file(m_dir / "outside" / "keep.txt", "keep");
    stdfs::create_directory_symlink(m_dir / "outside", *root / "workspace" / "link");

    // Each of the three misses one condition: `other` lacks the task- prefix, deeper/task-x is not
    // directly below workspaces, and task-elsewhere is outside it.
    stdfs::path not_task = workspaces() / "other";
    write_file(not_task / "workspace" / "a", "a");
    stdfs::path nested = workspaces() / "deeper" / "task-x";
    write_file(nested / "workspace" / "a", "a");
    stdfs::path elsewhere = m_dir / "task-elsewhere";
    write_file(elsewhere / "workspace" / "a", "a");

    workspace::cleanup(capture_at(not_task));
    workspace::cleanup(capture_at(nested));
    workspace::cleanup(capture_at(elsewhere));
    EXPECT_TRUE(stdfs::exists(not_task));
    EXPECT_TRUE(stdfs::exists(nested));
    EXPECT_TRUE(stdfs::exists(elsewhere));

    // Paths written differently but equal component by component still qualify.
    model::AgentWorkspaceCapture c;
    // Only `workspace` is set here, so the task root is found from that path alone. The doubled
    // slash, the dot and the trailing slash must make no difference.
    c.workspace = stdfs::path(workspaces().string() + "//" + root->filename().string() + "/./workspace/");
    workspace::cleanup(c);
    EXPECT_FALSE(stdfs::exists(*root));
    EXPECT_EQ(test::read_file(m_dir / "outside" / "keep.txt"), "keep");
}

TEST_F(HomeTest, OrphanCleanupKeepsTheGivenTaskFilesAndLinks) {
    auto keep = workspace::create_task_root();
    auto doomed = workspace::create_task_root();
    ASSERT_TRUE(keep.ok() && doomed.ok());
    write_file(*doomed / "baseline" / "a", "a");
    // A plain file and a link carry the task- prefix, and keep-me is a directory without it; only
    // a real directory with the prefix may go.
    write_file(workspaces() / "task-file", "plain file");
    write_file(m_dir / "target" / "t", "t");
    stdfs::create_directory_symlink(m_dir / "target", workspaces() / "task-link");
    stdfs::create_directory(workspaces() / "keep-me");

    workspace::cleanup_orphaned_tasks_except(*keep);
    EXPECT_TRUE(stdfs::exists(*keep));
    EXPECT_FALSE(stdfs::exists(*doomed));
    EXPECT_TRUE(stdfs::exists(workspaces() / "task-file"));
    EXPECT_TRUE(stdfs::is_symlink(workspaces() / "task-link"));
    EXPECT_TRUE(stdfs::exists(m_dir / "target" / "t"));
    EXPECT_TRUE(stdfs::exists(workspaces() / "keep-me"));

    // With no task to keep, the root spared above is deleted too.
    workspace::cleanup_orphaned_tasks_except(std::nullopt);
    EXPECT_FALSE(stdfs::exists(*keep));
}

TEST_F(HomeTest, OrphanCleanupWithoutWorkspacesDoesNothing) {
    workspace::cleanup_orphaned_tasks_except(std::nullopt);
    EXPECT_FALSE(stdfs::exists(workspaces()));
}

TEST(PortablePath, DropsRootDotsAndParents) {
    // Dots, parents and the leading slash are dropped, not resolved: a/../b becomes a/b, not b. A
    // byte that is not valid UTF-8 turns into U+FFFD, written here as EF BF BD.
    const std::pair<const char*, const char*> cases[] = {
        {"a/./b/", "a/b"}, {"../x", "x"}, {"", ""}, {"/x/y", "x/y"}, {"a/../b", "a/b"}, {"a//b", "a/b"},
        {"bad\xFFname/f", "bad\xEF\xBF\xBDname/f"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(workspace::portable_path(in), out) << in;
}

TEST(CommonAncestor, SharedDirectoryOrNone) {
    TempDir dir;
    write_file(dir / "a" / "b" / "f.txt", "f");
    write_file(dir / "a" / "b" / "g.txt", "g");
    stdfs::create_directories(dir / "a" / "c");
    // A file counts by its parent directory and a directory by itself, which is why these paths
    // must exist on disk.
    EXPECT_EQ(workspace::common_ancestor({dir / "a" / "b" / "f.txt"}), dir / "a" / "b");
    EXPECT_EQ(workspace::common_ancestor({dir / "a" / "b" / "f.txt", dir / "a" / "b" / "g.txt"}), dir / "a" / "b");
    EXPECT_EQ(workspace::common_ancestor({dir / "a" / "b", dir / "a" / "c"}), dir / "a");
    EXPECT_EQ(workspace::common_ancestor({dir / "a" / "b"}), dir / "a" / "b");
    EXPECT_EQ(workspace::common_ancestor({"x/y", "z"}), std::nullopt);
    // The root slash is a component of its own, so an absolute and a relative path share nothing.
    EXPECT_EQ(workspace::common_ancestor({"/x", "x"}), std::nullopt);
    EXPECT_EQ(workspace::common_ancestor({}), std::nullopt);
}

TEST(ImageMimeType, SniffsFirstBytesOnly) {
    TempDir dir;
    model::AgentWorkspaceCapture task;
    task.workspace = dir.path();
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> mime;
    };
    // File names do not decide: jpeg.png is image/jpeg. The WebP tag sits in bytes 8 to 11, so
    // riff-short with its 11 bytes falls one short. No match is an empty result, not an error.
    const Case cases[] = {
        {"tiny", "\x89P", std::nullopt},
        {"a.png", std::string("\x89PNG\r\n\x1a\n", 8) + "rest", "image/png"},
        {"jpeg.png", "\xFF\xD8\xFF\xE0", "image/jpeg"},
        {"g87", "GIF87a", "image/gif"},
        {"g89", "GIF89a...", "image/gif"},
        {"webp", "RIFF\x01\x02\x03\x04WEBPVP8", "image/webp"},
        {"riff-short", "RIFF\x01\x02\x03\x04WEB", std::nullopt},
        {"text.gif", "hello world", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        write_file(dir / c.name, c.bytes);
        auto got = workspace::image_mime_type(task, dir / c.name);
        ASSERT_TRUE(got.ok()) << c.name;
        EXPECT_EQ(*got, c.mime) << c.name;
    }
    auto missing = workspace::image_mime_type(task, dir / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error_text(), "No such file or directory (os error 2)");
}

TEST(ValidateRelativePath, RefusesAbsoluteEmptyAndLeaving) {
    // A null error marks an accepted path. A dot is refused at the start but allowed further in,
    // so ./a fails and a/./b passes.
    const std::pair<const char*, const char*> cases[] = {
        {"", "Agent change paths must be relative"},
        {"/etc/x", "Agent change paths must be relative"},
        {"./a", "Agent change paths cannot leave the workspace"},
        {"a/../b", "Agent change paths cannot leave the workspace"},
        {"..", "Agent change paths cannot leave the workspace"},
        {"a//b/", nullptr},
        {"a/./b", nullptr},
    };
    for (auto [path, error] : cases) {
        auto got = workspace::validate_relative_path(path);
        if (error) {
            ASSERT_FALSE(got.ok()) << path;
            EXPECT_EQ(got.error_text(), error) << path;
        } else {
            ASSERT_TRUE(got.ok()) << path;
            // The path comes back as written, with doubled and trailing slashes kept.
            EXPECT_EQ(got->native(), path);
        }
    }
}

TEST(Authorize, SelectedPathsAndDirectories) {
    model::AgentWorkspaceCapture all;
    all.selected_paths = {"."};
    all.selected_directories = {"."};
    EXPECT_TRUE(workspace::authorize(all, "any/where.txt").ok());

    model::AgentWorkspaceCapture docs;
    docs.selected_paths = {"docs", "top.txt"};
    docs.selected_directories = {"docs"};
    EXPECT_TRUE(workspace::authorize(docs, "docs").ok());
    EXPECT_TRUE(workspace::authorize(docs, "docs/a/b.txt").ok());
    EXPECT_TRUE(workspace::authorize(docs, "top.txt").ok());
    // docs2 starts with the letters of docs but is another component, so a plain text prefix check
    // would wrongly let it in.
    auto refused = workspace::authorize(docs, "docs2/b.txt");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error_text(), "The Agent produced a file outside the selected source scope");
}

TEST(AuthorizeCreatedOutput, NewFilesOnlyBesideSelectedFiles) {
    model::AgentWorkspaceCapture notes;
    notes.selected_paths = {"notes/a.txt"};
    // New files must lie in the same directory as a selected file: notes/a.txt allows notes/b.txt,
    // but neither the level above nor a subdirectory.
    EXPECT_TRUE(workspace::authorize_created_output(notes, "notes/b.txt").ok());
    EXPECT_FALSE(workspace::authorize_created_output(notes, "b.txt").ok());
    EXPECT_FALSE(workspace::authorize_created_output(notes, "notes/sub/b.txt").ok());

    model::AgentWorkspaceCapture top;
    top.selected_paths = {"a.txt"};
    EXPECT_TRUE(workspace::authorize_created_output(top, "b.txt").ok());

    // A selected directory is no parent for new files beside it.
    model::AgentWorkspaceCapture dir;
    dir.selected_paths = {"d"};
    dir.selected_directories = {"d"};
    EXPECT_FALSE(workspace::authorize_created_output(dir, "e.txt").ok());
    EXPECT_TRUE(workspace::authorize_created_output(dir, "d/new.txt").ok());
}

TEST(AuthorizeProposed, TextCaptureAcceptsOnlyTheSelection) {
    model::AgentWorkspaceCapture text;
    text.selected_paths = {"selection.txt"};
    model::AgentOriginalFile f;
    f.path = "selection.txt";
    text.files = {f};
    text.apply_target = model::AgentApplyTarget{};
    EXPECT_TRUE(workspace::authorize_proposed(text, "selection.txt").ok());
    // Here even a neighbour of the selected file is refused, although authorize_created_output
    // above lets a.txt admit b.txt.
    auto refused = workspace::authorize_proposed(text, "other.txt");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error_text(), "The Agent produced a file outside the selected source scope");
}

TEST(ValidateSandboxFile, LinksAndEscapes) {
    TempDir dir;
    stdfs::path ws = dir / "ws";
    write_file(ws / "inside.txt", "in");
    write_file(dir / "outside.txt", "out");
    stdfs::create_directories(ws / "sub");
    // The target is inside and regular, yet the link is refused, because the file itself must not
    // be a link.
    stdfs::create_symlink(ws / "inside.txt", ws / "link-in");
    // By its text ws/up/outside.txt lies below ws, but the link leads to the parent directory, so
    // only following it reveals the escape.
    stdfs::create_directory_symlink(dir.path(), ws / "up");
    // wsx shares its first letters with ws, which catches a check by string prefix.
    stdfs::create_directory(dir / "wsx");
    write_file(dir / "wsx" / "f", "f");

    EXPECT_TRUE(workspace::validate_sandbox_file(ws, ws / "inside.txt").ok());
    auto link = workspace::validate_sandbox_file(ws, ws / "link-in");
    ASSERT_FALSE(link.ok());
    EXPECT_EQ(link.error_text(), "Agent output is not a regular file at link-in");
    auto escape = workspace::validate_sandbox_file(ws, ws / "up" / "outside.txt");
    ASSERT_FALSE(escape.ok());
    EXPECT_EQ(escape.error_text(), "Agent output escapes the private sandbox workspace at up/outside.txt");
    auto sibling = workspace::validate_sandbox_file(ws, dir / "wsx" / "f");
    ASSERT_FALSE(sibling.ok());
    // Outside the workspace there is no relative path to show, so the message carries the full
    // one.
    EXPECT_EQ(sibling.error_text(), "Agent output escapes the private sandbox workspace at " + (dir / "wsx" / "f").string());
    auto directory = workspace::validate_sandbox_file(ws, ws / "sub");
    ASSERT_FALSE(directory.ok());
    EXPECT_EQ(directory.error_text(), "Agent output is not a regular file at sub");
    auto missing = workspace::validate_sandbox_file(ws, ws / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error_text(), "No such file or directory (os error 2)");
}

}  // namespace
