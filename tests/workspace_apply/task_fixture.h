#pragma once
// A real task on disk: a source root with the user's files, and a task directory in the home's
// workspaces with identical baseline and working copies, as capture leaves them.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>

#include "lib/random.h"
#include "model/records.h"
#include "support/test_support.h"
#include "text_file/text_file.h"

namespace corvane::test {

struct Task {
    TempDir dir;
    std::filesystem::path home = dir / "home";
    std::filesystem::path root = dir / "source";
    std::filesystem::path task_root;
    model::AgentWorkspaceCapture capture;

    // Files relative to the source root; the source root itself is selected.
    explicit Task(const std::map<std::string, std::string>& files) {
        namespace fs = std::filesystem;
        ::setenv("CORVANE_HOME", home.c_str(), 1);
        task_root = home / "workspaces" / ("task-" + uuid_v4());
        fs::create_directories(root);
        fs::create_directories(task_root / "baseline");
        fs::create_directories(task_root / "workspace");
        capture.root = root;
        capture.workspace = task_root / "workspace";
        capture.selected_paths = {"."};
        capture.selected_directories = {"."};
        for (const auto& [path, bytes] : files) {
            write_file(root / path, bytes);
            write_file(baseline(path), bytes);
            write_file(work(path), bytes);
            model::AgentOriginalFile original;
            original.path = path;
            original.source = root / path;
            original.baseline = baseline(path);
            original.hash = text_file::sha256_hex(bytes);
            original.size = bytes.size();
            original.mode = 0100644;
            capture.files.push_back(original);
        }
    }
    std::filesystem::path work(const std::string& path) const { return task_root / "workspace" / path; }
    std::filesystem::path baseline(const std::string& path) const { return task_root / "baseline" / path; }
    std::filesystem::path user(const std::string& path) const { return root / path; }

    // The change record a scan would report for the working copy as it is now.
    model::AgentWorkspaceChange change(const std::string& path, const std::string& kind) const {
        model::AgentWorkspaceChange c;
        c.path = path;
        c.kind = kind;
        c.content_kind = "text";
        for (const auto& original : capture.files)
            if (original.path == path) c.original_hash = original.hash;
        if (kind != "deleted") c.proposed_hash = text_file::sha256_hex(read_file(work(path)));
        return c;
    }
};

// A copied-text task: selection.txt in both copies.
inline model::AgentWorkspaceCapture make_selection_task(const Task& task, const std::string& copied) {
    model::AgentWorkspaceCapture capture = task.capture;
    write_file(task.work("selection.txt"), copied);
    write_file(task.baseline("selection.txt"), copied);
    capture.root = task.task_root / "workspace";
    capture.selected_paths = {"selection.txt"};
    capture.selected_directories = {};
    model::AgentOriginalFile original;
    original.path = "selection.txt";
    original.source = task.baseline("selection.txt");
    original.baseline = task.baseline("selection.txt");
    original.hash = text_file::sha256_hex(copied);
    capture.files = {original};
    capture.apply_target = model::AgentApplyTarget{copied, {}};
    return capture;
}

}  // namespace corvane::test
