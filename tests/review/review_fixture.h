#pragma once
// A real task directory in a temporary home, and corvane-headless with it installed as the
// current task.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace corvane::test {

inline const std::string k_png = std::string("\x89PNG\r\n\x1a\n", 8) + "png-body";
inline const std::string k_jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg-body";
inline const std::string k_gif = "GIF89a-gif-body";
inline const std::string k_webp = std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + "webp-body";

struct TaskFiles {
    std::filesystem::path root;       // task-<id> under the home's workspaces
    std::filesystem::path workspace;  // the working copy
    std::filesystem::path baseline;   // the private originals

    // Writes the same content as original (baseline) and working copy.
    void original(const std::string& path, const std::string& bytes) const {
        write(baseline / path, bytes);
        write(workspace / path, bytes);
    }
    static void write(const std::filesystem::path& file, const std::string& bytes) {
        std::filesystem::create_directories(file.parent_path());
        write_file(file, bytes);
    }
};

inline TaskFiles make_task(const std::filesystem::path& home, const std::string& id = "1") {
    TaskFiles t;
    std::filesystem::create_directories(home / "workspaces");
    t.root = home / "workspaces" / ("task-00000000-0000-4000-8000-00000000000" + id);
    t.workspace = t.root / "workspace";
    t.baseline = t.root / "baseline";
    std::filesystem::create_directories(t.workspace);
    std::filesystem::create_directories(t.baseline);
    return t;
}

// The harness line that installs a file task selecting the directory "." with these originals.
inline Json task_line(const TaskFiles& t, const std::vector<std::string>& originals,
                      std::vector<std::string> selected_directories = {"."}) {
    Json files = Json::array();
    for (const auto& p : originals) files.push_back(Json{{"path", p}, {"baseline", (t.baseline / p).string()}});
    return Json{{"workspace", t.workspace.string()}, {"root", "/source"}, {"selectedPaths", selected_directories},
                {"selectedDirectories", selected_directories}, {"files", files}};
}

inline std::vector<std::string> home_args(const TempDir& home) { return {"--home", home.path().string()}; }

// corvane-headless in a temporary home with one task directory, installed on demand.
struct TaskApp {
    TempDir home;
    // Start-up deletes every task directory it finds, so the task is made once the app answers.
    std::unique_ptr<Headless> app = started(home);
    TaskFiles t = make_task(home.path());

    static std::unique_ptr<Headless> started(const TempDir& home) {
        auto app = std::make_unique<Headless>(home_args(home));
        app->harness("current_task");
        return app;
    }
    void install(const std::vector<std::string>& originals) {
        Json set = app->harness("set_task", task_line(t, originals));
        ASSERT_TRUE(set["ok"].get<bool>()) << dump(set);
    }
    Json call(const std::string& name, const Json& args) { return app->call(name, args); }
};

}  // namespace corvane::test
