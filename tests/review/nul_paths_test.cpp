/*
 * Pairs a table of commands with a table of paths that hold a NUL and expects the same refusal for
 * each pair, then checks that the workspace file, the stored versions, the review copies and the
 * recorded file service calls are unchanged. Three of the commands then run with the plain path,
 * which shows that the setup works and that the NUL caused the refusals. That part has to come
 * last, since it stores a version and rewrites the workspace file.
 */
#include <gtest/gtest.h>

#include <functional>

#include "review_fixture.h"
#include "text_file/text_file.h"

using namespace corvane;
using namespace corvane::test;
namespace stdfs = std::filesystem;

namespace {

// A path holding a NUL byte names no file: the system would see only the bytes before the NUL,
// which name another file. Every command that takes a relative path refuses it instead.
TEST(NulPaths, EveryCommandThatTakesARelativePathRefusesThem) {
    TaskApp s;
    s.t.original("docs/img.png", k_png);
    // The two sides hold different image types, so a MIME type or the bytes read back tell which
    // side a command used.
    TaskFiles::write(s.t.workspace / "docs/img.png", k_jpeg);
    s.install({"docs/img.png"});
    // Matches the proposed bytes, so a stale hash cannot be what refuses the exports below.
    const std::string jpeg_hash = text_file::sha256_hex(k_jpeg);

    struct Command {
        const char* name;
        std::function<Json(const std::string&)> args;
    };
    const Command commands[] = {
        {"get_image_preview", [](const std::string& p) { return Json{{"path", p}, {"source", "original"}}; }},
        {"get_image_preview", [](const std::string& p) { return Json{{"path", p}, {"source", "proposed"}}; }},
        {"snapshot_image_version", [](const std::string& p) { return Json{{"path", p}}; }},
        {"restore_image_version", [](const std::string& p) { return Json{{"path", p}}; }},
        {"export_review_copy",
         [&](const std::string& p) {
             return Json{{"path", p}, {"source", "proposed"}, {"expectedHash", jpeg_hash}, {"action", "open"}};
         }},
        {"export_review_copy",
         [&](const std::string& p) {
             return Json{{"path", p}, {"source", "proposed"}, {"expectedHash", jpeg_hash}, {"action", "save"}};
         }},
        {"apply_agent_changes", [](const std::string& p) { return Json{{"paths", Json::array({p})}}; }},
    };
    // The explicit lengths keep the NUL, where a bare literal would end the string. The plain path
    // has 12 characters, so 13 takes in one NUL and 16 also takes in "zzz".
    const std::string paths[] = {
        std::string("docs/img.png\0zzz", 16),
        std::string("docs/img.png\0", 13),
        std::string("docs\0/img.png", 13),
        std::string("\0docs/img.png", 13),
    };
    for (const auto& command : commands) {
        for (const auto& path : paths) {
            SCOPED_TRACE(std::string(command.name) + " " + dump(Json(path)));
            EXPECT_EQ(s.call(command.name, command.args(path))["error"], "Agent change paths cannot leave the workspace");
        }
    }
    // Nothing was read, stored, copied or written.
    EXPECT_EQ(read_file(s.t.workspace / "docs/img.png"), k_jpeg);
    EXPECT_EQ(dump(s.app->harness("image_versions")["value"]), "{}");
    EXPECT_FALSE(stdfs::exists(s.t.root / "versions"));
    EXPECT_FALSE(stdfs::exists(s.t.root / "review-copies"));
    EXPECT_EQ(dump(s.app->harness("file_service_calls")["value"]), "[]");

    // The same commands with the path itself do act on the file.
    EXPECT_EQ(s.call("get_image_preview", Json{{"path", "docs/img.png"}, {"source", "proposed"}})["value"]["mimeType"],
              "image/jpeg");
    EXPECT_TRUE(s.call("snapshot_image_version", Json{{"path", "docs/img.png"}})["ok"].get<bool>());
    EXPECT_TRUE(s.call("restore_image_version", Json{{"path", "docs/img.png"}})["ok"].get<bool>());
    EXPECT_EQ(read_file(s.t.workspace / "docs/img.png"), k_png);
    EXPECT_EQ(s.app->finish(), 0);
}

}  // namespace
