/*
 * Checks image previews, the choice between original and proposed file, and the snapshots and
 * restores of image versions. The first tests call the workspace functions directly on temporary
 * directories; the later ones send commands to corvane-headless. A task has a baseline with the
 * original files and a workspace the agent may change, and its versions are stored under the
 * task's root. Tests with a TaskApp call install before their first command and expect finish to
 * return 0. Several cases put symbolic links in the way and check that nothing outside is read or
 * written.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "review_fixture.h"
#include "lib/fs.h"
#include "workspace/image_versions.h"

using namespace corvane;
using namespace corvane::test;
namespace stdfs = std::filesystem;

namespace {

// Describes a task that covers the whole tree, as the selection is the single entry ".". It stores
// paths and no content, so files changed after this call are seen as changed. A path not listed in
// originals has no original image.
model::AgentWorkspaceCapture capture_of(const TaskFiles& t, const std::vector<std::string>& originals) {
    model::AgentWorkspaceCapture c;
    c.root = "/source";
    c.workspace = t.workspace;
    c.selected_paths = {"."};
    c.selected_directories = {"."};
    for (const auto& p : originals) {
        model::AgentOriginalFile f;
        f.path = p;
        f.baseline = t.baseline / p;
        c.files.push_back(f);
    }
    return c;
}

// A task whose working copy is the directory.
model::AgentWorkspaceCapture task_in(const TempDir& dir) {
    model::AgentWorkspaceCapture c;
    c.workspace = dir.path();
    return c;
}

// A file of `size` bytes that starts with `head` (the rest is a hole).
void sized_file(const stdfs::path& file, const std::string& head, uint64_t size) {
    TaskFiles::write(file, head);
    // Lengthening by truncate makes the rest read as zeros without writing them. A failing ASSERT
    // here leaves this helper alone, not the test that called it.
    ASSERT_EQ(::truncate(file.c_str(), static_cast<off_t>(size)), 0);
}

struct TypeCase {
    const char* name;
    std::string bytes;
    const char* mime;  // nullptr: not an image
    const char* extension;
};

class ImageTypes : public ::testing::TestWithParam<TypeCase> {};

TEST_P(ImageTypes, PreviewTypeComesFromTheFirstBytes) {
    const auto& c = GetParam();
    TempDir dir;
    // The name claims PNG whatever the content is.
    const auto file = dir / "picture.png";
    write_file(file, c.bytes);
    auto preview = workspace::preview_from_path(task_in(dir), file, "shown/picture.png");
    // A null type marks content that must be refused; the name ending in .png must not rescue it.
    if (!c.mime) {
        ASSERT_FALSE(preview);
        EXPECT_EQ(preview.error_text(), "This file is not a supported image preview");
        return;
    }
    ASSERT_TRUE(preview) << preview.error_text();
    EXPECT_EQ(preview->path, "shown/picture.png");
    EXPECT_EQ(preview->mime_type, c.mime);
    EXPECT_EQ(preview->byte_length, c.bytes.size());
    EXPECT_EQ(preview->data_url, std::string("data:") + c.mime + ";base64," + workspace::base64(c.bytes));
    EXPECT_EQ(workspace::image_extension(c.mime), c.extension);
}

// RIFF also holds WAVE sound, so the four letters at the start are not enough for WebP. The PNG
// case has seven of the eight signature bytes. The RIFF string needs its length of 16 passed,
// because it would otherwise end at the first zero byte, after four characters.
INSTANTIATE_TEST_SUITE_P(
    Review, ImageTypes,
    ::testing::Values(TypeCase{"png", k_png, "image/png", "png"}, TypeCase{"jpeg", k_jpeg, "image/jpeg", "jpg"},
                      TypeCase{"gif87", "GIF87a", "image/gif", "gif"}, TypeCase{"gif89", k_gif, "image/gif", "gif"},
                      TypeCase{"webp", k_webp, "image/webp", "webp"},
                      TypeCase{"riff_without_webp", std::string("RIFF\0\0\0\0WAVEfmt ", 16), nullptr, ""},
                      TypeCase{"short_png_signature", std::string("\x89PNG\r\n\x1a", 7), nullptr, ""},
                      TypeCase{"text", "hello", nullptr, ""}, TypeCase{"empty", "", nullptr, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImagePreview, Base64UsesTheStandardAlphabetWithPadding) {
    EXPECT_EQ(workspace::base64(""), "");
    EXPECT_EQ(workspace::base64("f"), "Zg==");
    EXPECT_EQ(workspace::base64("fo"), "Zm8=");
    EXPECT_EQ(workspace::base64("foo"), "Zm9v");
    // The 24 bits split into the values 62, 63, 62, 63, the two last places of the alphabet, where
    // the URL variant would give other signs.
    EXPECT_EQ(workspace::base64(std::string("\xfb\xff\xbf", 3)), "+/+/");
}

TEST(ImagePreview, FortyEightMiBIsTheLargestPreview) {
    TempDir dir;
    sized_file(dir / "exact.png", k_png, workspace::k_preview_limit);
    auto exact = workspace::preview_from_path(task_in(dir), dir / "exact.png", "exact.png");
    ASSERT_TRUE(exact) << exact.error_text();
    EXPECT_EQ(exact->byte_length, 50331648u);
    // 50331648 bytes are 48 times 1024 times 1024. They divide by three, so the text has no
    // padding and is 50331648 / 3 * 4 = 67108864 characters long after the prefix.
    EXPECT_EQ(exact->data_url.size(), std::string("data:image/png;base64,").size() + 67108864u);

    // One byte more is refused, so the limit itself is still allowed.
    sized_file(dir / "over.png", k_png, workspace::k_preview_limit + 1);
    auto over = workspace::preview_from_path(task_in(dir), dir / "over.png", "over.png");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error_text(), "Image preview exceeds the 48 MiB safety limit");

    auto missing = workspace::preview_from_path(task_in(dir), dir / "missing.png", "missing.png");
    EXPECT_EQ(missing.error_text(), "No such file or directory (os error 2)");
}

// A directory of either side swapped for a link to a copy outside: the preview's read walks from
// the working copy or the baseline and never follows it.
TEST(ImagePreview, NeverReadsThroughALinkedDirectory) {
    TempDir home;
    auto t = make_task(home.path());
    t.original("pics/a.png", k_png);
    // Taken before the directories are swapped, as in a task whose files change after it was set
    // up. It holds paths, so the links are met at reading time.
    const auto capture = capture_of(t, {"pics/a.png"});
    swap_for_link(t.workspace / "pics", home / "outside-work");
    swap_for_link(t.baseline / "pics", home / "outside-base");
    // The file itself is no link here; its parent is, so checking the last name alone would miss
    // it. The text tells which side was refused.
    EXPECT_EQ(workspace::preview_from_path(capture, t.workspace / "pics/a.png", "pics/a.png").error_text(),
              "Agent output escapes the private sandbox workspace at pics/a.png");
    EXPECT_EQ(workspace::preview_from_path(capture, t.baseline / "pics/a.png", "pics/a.png").error_text(),
              "The private Agent baseline contains a symbolic link");
}

TEST(ReviewSource, ResolvesEachSideThroughThePathGuards) {
    TempDir home;
    auto t = make_task(home.path());
    t.original("pics/a.png", k_png);
    TaskFiles::write(t.workspace / "pics/new.png", k_png);
    write_file(home / "outside.png", k_png);
    // One link leads out of the workspace and the next one to a regular file within it. Both are
    // refused, with different texts.
    stdfs::create_symlink(home / "outside.png", t.workspace / "pics/link.png");
    stdfs::create_symlink(t.workspace / "pics/new.png", t.workspace / "pics/inner.png");
    auto capture = capture_of(t, {"pics/a.png"});

    // The table also pins down the order of checks. An absolute path with the source Original
    // gives the path error, so the path is judged before the source; with a valid path the same
    // source is called invalid, as the names are case-sensitive. A double slash is folded, so
    // pics//a.png finds pics/a.png. A file that is new in the workspace has no original, and one
    // that is gone gives the system's own error.
    struct Case {
        const char* path;
        const char* source;
        std::string expected;  // a file, or an error text
    } cases[] = {
        {"pics/a.png", "original", (t.baseline / "pics/a.png").string()},
        {"pics//a.png", "original", (t.baseline / "pics/a.png").string()},
        {"pics/a.png", "proposed", (t.workspace / "pics/a.png").string()},
        {"pics/new.png", "proposed", (t.workspace / "pics/new.png").string()},
        {"pics/new.png", "original", "The original image is not available"},
        {"pics/a.png", "Original", "Image preview source is invalid"},
        {"pics/a.png", "Proposed", "Image preview source is invalid"},
        {"pics/a.png", "", "Image preview source is invalid"},
        {"/etc/passwd", "Original", "Agent change paths must be relative"},
        {"", "original", "Agent change paths must be relative"},
        {"pics/../a.png", "bogus", "Agent change paths cannot leave the workspace"},
        {"pics/link.png", "proposed", "Agent output escapes the private sandbox workspace at pics/link.png"},
        {"pics/inner.png", "proposed", "Agent output is not a regular file at pics/inner.png"},
        {"pics/gone.png", "proposed", "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.source);
        auto file = workspace::review_source_path(capture, c.path, c.source);
        EXPECT_EQ(file ? file->string() : file.error_text(), c.expected);
    }

    // A text task allows only its one file.
    auto text_capture = capture;
    text_capture.selected_paths = {"selection.txt"};
    text_capture.selected_directories = {};
    // An apply target with a single selected file makes this a text task. The path asked for was
    // accepted in the table above and is now out of scope.
    text_capture.apply_target = model::AgentApplyTarget{};
    auto refused = workspace::review_source_path(text_capture, "pics/new.png", "proposed");
    EXPECT_EQ(refused.error_text(), "The Agent produced a file outside the selected source scope");
}

TEST(ImageVersions, BudgetCountsOnlyRegularFilesDirectlyInside) {
    TempDir dir;
    auto none = workspace::directory_file_budget(dir / "missing");
    ASSERT_TRUE(none);
    // A directory that does not exist yet is no error; it counts as no files and no bytes.
    EXPECT_EQ(*none, (std::pair<uint64_t, uint64_t>(0, 0)));
    write_file(dir / "a", "12345");
    write_file(dir / "b", "123");
    stdfs::create_directories(dir / "sub");
    write_file(dir / "sub/c", "1234567");
    stdfs::create_symlink(dir / "a", dir / "link");
    auto budget = workspace::directory_file_budget(dir.path());
    ASSERT_TRUE(budget);
    // The pair is count and bytes: a has 5 and b has 3, so 2 files and 8 bytes. The 7 bytes in
    // sub/c and the link to a are left out.
    EXPECT_EQ(*budget, (std::pair<uint64_t, uint64_t>(2, 8)));
    write_file(dir / "plain", "x");
    auto not_a_directory = workspace::directory_file_budget(dir / "plain");
    EXPECT_EQ(not_a_directory.error_text(), "Not a directory (os error 20)");
}

TEST(ImageVersions, WritingIntoTheWorkspaceNeverLeavesIt) {
    TempDir home;
    auto t = make_task(home.path());
    write_file(home / "source.png", k_png);
    write_file(home / "victim.png", "precious");
    stdfs::create_directories(home / "outside");

    // Each write copies from a fresh descriptor of the source.
    auto source = [&] { return fs::UniqueFd(::open((home / "source.png").c_str(), O_RDONLY | O_CLOEXEC)); };

    // A target the agent deleted, in a directory that is gone too.
    ASSERT_TRUE(workspace::write_into_workspace(t.workspace, "deep/er/a.png", source().get()));
    EXPECT_EQ(read_file(t.workspace / "deep/er/a.png"), k_png);

    // An existing regular target keeps its mode.
    TaskFiles::write(t.workspace / "b.png", "old");
    ::chmod((t.workspace / "b.png").c_str(), 0640);
    ASSERT_TRUE(workspace::write_into_workspace(t.workspace, "b.png", source().get()));
    EXPECT_EQ(read_file(t.workspace / "b.png"), k_png);
    struct stat st;
    ASSERT_EQ(::stat((t.workspace / "b.png").c_str(), &st), 0);
    // The content is new but the mode stays 0640, so an overwritten file must keep the permissions
    // it had.
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // A symbolic link as the target or on the way is refused and nothing outside changes.
    stdfs::create_symlink(home / "victim.png", t.workspace / "link.png");
    auto target = workspace::write_into_workspace(t.workspace, "link.png", source().get());
    EXPECT_EQ(target.error_text(), "Agent output is not a regular file");
    stdfs::create_symlink(home / "outside", t.workspace / "linkdir");
    auto parent = workspace::write_into_workspace(t.workspace, "linkdir/new.png", source().get());
    EXPECT_EQ(parent.error_text(), "Agent output escapes the private sandbox workspace");
    // x does not exist behind the link. If missing directories were created before the link was
    // noticed, outside would no longer be empty.
    auto deeper = workspace::write_into_workspace(t.workspace, "linkdir/x/new.png", source().get());
    EXPECT_EQ(deeper.error_text(), "Agent output escapes the private sandbox workspace");
    EXPECT_EQ(read_file(home / "victim.png"), "precious");
    EXPECT_TRUE(stdfs::is_empty(home / "outside"));
    stdfs::create_directories(t.workspace / "dir.png");
    EXPECT_EQ(workspace::write_into_workspace(t.workspace, "dir.png", source().get()).error_text(),
              "Agent output is not a regular file");

    // No temporary file is left anywhere in the working copy.
    for (const auto& entry : stdfs::recursive_directory_iterator(t.workspace))
        EXPECT_EQ(entry.path().filename().string().rfind(".corvane-", 0), std::string::npos) << entry.path();
}

// ---- through corvane-headless ----

TEST(ImageVersions, CommandsNeedACurrentTask) {
    TempDir home;
    Headless app(home_args(home));
    for (auto [name, args] : {std::pair<const char*, Json>{"get_image_preview", Json{{"path", "a.png"}, {"source", "proposed"}}},
                              {"snapshot_image_version", Json{{"path", "a.png"}}},
                              {"restore_image_version", Json{{"path", "a.png"}}}})
        EXPECT_EQ(app.call(name, args)["error"], "There is no active Agent workspace") << name;
    // There is still no task, yet the missing argument is reported, so arguments are decoded
    // before the task is looked up.
    EXPECT_EQ(app.call("get_image_preview", Json{{"path", "a.png"}})["error"],
              "invalid args `source` for command `get_image_preview`: command get_image_preview missing required key source");
    EXPECT_EQ(app.finish(), 0);
}

TEST(ImageVersions, PreviewsBothSidesOfAChange) {
    TaskApp s;
    s.t.original("a.png", k_png);
    // original puts the file in both baseline and workspace; this replaces the workspace copy, so
    // the two sides differ in type under one name.
    TaskFiles::write(s.t.workspace / "a.png", k_jpeg);
    s.install({"a.png"});
    Json before = s.call("get_image_preview", Json{{"path", "a.png"}, {"source", "original"}});
    EXPECT_EQ(dump(before["value"]), dump(Json{{"path", "a.png"}, {"mimeType", "image/png"},
                                                {"dataUrl", "data:image/png;base64," + workspace::base64(k_png)},
                                                {"byteLength", k_png.size()}}));
    Json after = s.call("get_image_preview", Json{{"path", "a.png"}, {"source", "proposed"}});
    EXPECT_EQ(after["value"]["mimeType"], "image/jpeg");
    EXPECT_EQ(s.app->finish(), 0);
}

TEST(ImageVersions, SnapshotsAreStoredByTypeAndLimitedPerTask) {
    TaskApp s;
    s.t.original("a.png", k_png);
    TaskFiles::write(s.t.workspace / "a.png", k_jpeg);
    s.install({"a.png"});
    Json first = s.call("snapshot_image_version", Json{{"path", "a.png"}});
    ASSERT_TRUE(first["ok"].get<bool>()) << dump(first);
    const std::string id = first["value"]["id"];
    EXPECT_EQ(id.size(), 36u);
    // A UUID in text form has 36 characters, and the one at index 14, just after the second
    // hyphen, gives the version, here 4.
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(first["value"]["mimeType"], "image/jpeg");
    // The extension follows the content, jpg, although the path in the task ends in .png.
    EXPECT_EQ(read_file(s.t.root / "versions" / (id + ".jpg")), k_jpeg);
    Json listed = s.app->harness("image_versions");
    EXPECT_EQ(listed["value"][id]["path"], "a.png");

    TaskFiles::write(s.t.workspace / "a.png", k_webp);
    // Starts at 2 because one version exists already; 19 more bring the task to its limit of 20.
    for (int i = 2; i <= 20; ++i) {
        Json more = s.call("snapshot_image_version", Json{{"path", "a.png"}});
        ASSERT_TRUE(more["ok"].get<bool>()) << i << dump(more);
        if (i == 2) {
            EXPECT_TRUE(stdfs::exists(s.t.root / "versions" / (more["value"]["id"].get<std::string>() + ".webp")));
        }
    }
    Json twenty_first = s.call("snapshot_image_version", Json{{"path", "a.png"}});
    EXPECT_EQ(twenty_first["error"], "Image versions are limited to 20 files or 512 MiB per task");
    // The refused snapshot must not leave a file behind.
    EXPECT_EQ(workspace::directory_file_budget(s.t.root / "versions")->first, 20u);

    // Not an image, or not inside the task: refused before anything is stored.
    TaskFiles::write(s.t.workspace / "notes.txt", "text");
    // The task is already full, so these texts also show that content and path are checked before
    // the limit.
    EXPECT_EQ(s.call("snapshot_image_version", Json{{"path", "notes.txt"}})["error"],
              "This file is not a supported image preview");
    EXPECT_EQ(s.call("snapshot_image_version", Json{{"path", "../x.png"}})["error"],
              "Agent change paths cannot leave the workspace");
    EXPECT_EQ(s.app->finish(), 0);
}

TEST(ImageVersions, StoredBytesAreLimitedEvenWithFewFiles) {
    TaskApp s;
    s.t.original("a.png", k_png);
    // One earlier version (from before a reset, say) fills the task's allowance but for a few bytes.
    sized_file(s.t.root / "versions" / "old.png", k_png, workspace::k_version_bytes_limit - k_png.size() + 1);
    s.install({"a.png"});
    // The stored file has the limit less the image size plus 1, so together with the new image it
    // is one byte too many.
    EXPECT_EQ(s.call("snapshot_image_version", Json{{"path", "a.png"}})["error"],
              "Image versions are limited to 20 files or 512 MiB per task");
    // One byte less makes the sum exactly the limit, which is allowed. old.png was not made by a
    // snapshot here; it counts because it lies in the directory.
    ASSERT_EQ(::truncate((s.t.root / "versions" / "old.png").c_str(),
                         static_cast<off_t>(workspace::k_version_bytes_limit - k_png.size())), 0);
    EXPECT_TRUE(s.call("snapshot_image_version", Json{{"path", "a.png"}})["ok"].get<bool>());
    EXPECT_EQ(s.app->finish(), 0);
}

TEST(ImageVersions, RestoresTheOriginalTheAgentDeleted) {
    TaskApp s;
    s.t.original("pics/a.png", k_png);
    s.t.original("keep.txt", "same\n");
    // Removes the directory too, so the restore has to create it again.
    stdfs::remove_all(s.t.workspace / "pics");
    s.install({"keep.txt", "pics/a.png"});
    // A null versionId means the original; the call below leaves the field out and means the same.
    Json restored = s.call("restore_image_version", Json{{"path", "pics/a.png"}, {"versionId", nullptr}});
    ASSERT_TRUE(restored["ok"].get<bool>()) << dump(restored);
    // The answer is the list of changes after the restore. It is empty because the workspace
    // equals the baseline again.
    EXPECT_EQ(dump(restored["value"]), "[]");
    EXPECT_EQ(read_file(s.t.workspace / "pics/a.png"), k_png);
    EXPECT_EQ(dump(s.app->harness("agent_changes")["value"]), "[]");
    // The original is copied, not moved, so it can be restored again.
    EXPECT_EQ(read_file(s.t.baseline / "pics/a.png"), k_png);

    EXPECT_EQ(s.call("restore_image_version", Json{{"path", "pics/b.png"}})["error"],
              "The original image is not available");
    EXPECT_EQ(s.app->finish(), 0);
}

// The original is read from the task's baseline: a baseline directory swapped for a link to
// another image is refused, and the working copy keeps what it had.
TEST(ImageVersions, RestoreNeverReadsThroughABaselineLink) {
    TaskApp s;
    s.t.original("pics/a.png", k_png);
    TaskFiles::write(s.t.workspace / "pics/a.png", k_gif);
    s.install({"pics/a.png"});
    // Holds a JPEG under the same name, so a read through the link would succeed and put other
    // content in place.
    write_file(s.home / "outside" / "a.png", k_jpeg);
    stdfs::remove_all(s.t.baseline / "pics");
    stdfs::create_symlink(s.home / "outside", s.t.baseline / "pics");
    EXPECT_EQ(s.call("restore_image_version", Json{{"path", "pics/a.png"}})["error"],
              "The private Agent baseline contains a symbolic link");
    EXPECT_EQ(read_file(s.t.workspace / "pics/a.png"), k_gif);
    EXPECT_EQ(s.call("get_image_preview", Json{{"path", "pics/a.png"}, {"source", "original"}})["error"],
              "The private Agent baseline contains a symbolic link");
    EXPECT_EQ(s.app->finish(), 0);
}

TEST(ImageVersions, RestoresAStoredVersionAndRescans) {
    TaskApp s;
    s.t.original("a.png", k_png);
    s.t.original("b.png", k_png);
    TaskFiles::write(s.t.workspace / "a.png", k_gif);
    s.install({"a.png", "b.png"});
    const std::string id = s.call("snapshot_image_version", Json{{"path", "a.png"}})["value"]["id"];
    TaskFiles::write(s.t.workspace / "a.png", k_webp);

    Json restored = s.call("restore_image_version", Json{{"path", "a.png"}, {"versionId", id}});
    ASSERT_TRUE(restored["ok"].get<bool>()) << dump(restored);
    EXPECT_EQ(read_file(s.t.workspace / "a.png"), k_gif);
    // b.png equals its original, so the rescan lists a.png alone; that one is back to the GIF,
    // which still differs from the baseline PNG.
    ASSERT_EQ(restored["value"].size(), 1u);
    EXPECT_EQ(restored["value"][0]["path"], "a.png");
    EXPECT_EQ(restored["value"][0]["kind"], "modified");
    EXPECT_EQ(restored["value"][0]["contentKind"], "image");
    EXPECT_EQ(dump(s.app->harness("agent_changes")["value"]), dump(restored["value"]));
    // A version can be restored again.
    EXPECT_TRUE(s.call("restore_image_version", Json{{"path", "a.png"}, {"versionId", id}})["ok"].get<bool>());

    // b.png is a file of the task too, but a version belongs to the path it was taken from.
    EXPECT_EQ(s.call("restore_image_version", Json{{"path", "b.png"}, {"versionId", id}})["error"],
              "The selected image version belongs to another file");
    EXPECT_EQ(s.call("restore_image_version", Json{{"path", "a.png"}, {"versionId", "nope"}})["error"],
              "The selected image version is no longer available");

    // The version file swapped for a link that leads out of the task.
    write_file(s.t.root.parent_path().parent_path() / "elsewhere.png", k_png);
    // Stored as .gif, since that was the content at the time of the snapshot.
    const auto version_file = s.t.root / "versions" / (id + ".gif");
    stdfs::remove(version_file);
    stdfs::create_symlink(s.t.root.parent_path().parent_path() / "elsewhere.png", version_file);
    EXPECT_EQ(s.call("restore_image_version", Json{{"path", "a.png"}, {"versionId", id}})["error"],
              "The selected image version is outside this task");
    // Swapped for something that is not an image.
    stdfs::remove(version_file);
    write_file(version_file, "not an image");
    // The type is read again from the stored bytes at restore, so the type recorded by the
    // snapshot is not enough.
    EXPECT_EQ(s.call("restore_image_version", Json{{"path", "a.png"}, {"versionId", id}})["error"],
              "The selected version is not a supported image");
    EXPECT_EQ(s.app->finish(), 0);
}

TEST(ImageVersions, RestoreRefusesLinksTheAgentLeft) {
    TaskApp s;
    s.t.original("a.png", k_png);
    s.t.original("d/b.png", k_png);
    write_file(s.home / "victim.png", "precious");
    stdfs::create_directories(s.home / "outside");
    // Two places for a link are covered: instead of the file itself, and below instead of its
    // directory.
    stdfs::remove(s.t.workspace / "a.png");
    stdfs::create_symlink(s.home / "victim.png", s.t.workspace / "a.png");
    stdfs::remove_all(s.t.workspace / "d");
    stdfs::create_symlink(s.home / "outside", s.t.workspace / "d");
    s.install({"a.png", "d/b.png"});
    // No version is named, so the original would be written, and that write is what must not
    // follow the link.
    EXPECT_EQ(s.call("restore_image_version", Json{{"path", "a.png"}})["error"], "Agent output is not a regular file");
    EXPECT_EQ(s.call("restore_image_version", Json{{"path", "d/b.png"}})["error"],
              "Agent output escapes the private sandbox workspace");
    EXPECT_EQ(read_file(s.home / "victim.png"), "precious");
    EXPECT_TRUE(stdfs::is_empty(s.home / "outside"));
    EXPECT_EQ(s.app->finish(), 0);
}

}  // namespace
