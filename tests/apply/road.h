#pragma once
// A whole task through corvane-headless: a directory of the user's files (or a copied text) is
// captured, the stand-in agent plays a scenario on the working copy, and the test applies and
// undoes through the page's commands.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sqlite3.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <gtest/gtest.h>
#include <vector>

#include "lib/json.h"
#include "support/test_support.h"

namespace corvane::test {

// Polls the capture with id `id` until it ends; answers its final report.
inline Json capture_end(Headless& app, const Json& id) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        Json progress = app.call("get_capture_progress")["value"];
        if (progress.is_object() && progress["captureId"] == id &&
            (progress["phase"] == "completed" || progress["phase"] == "failed" || progress["phase"] == "cancelled"))
            return progress;
        if (std::chrono::steady_clock::now() > deadline) return Json{{"phase", "still running"}};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

inline constexpr char k_run_id[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Files below a directory: relative path → content, "<dir>" or "<link>" (with the link's target).
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), root).string();
        if (it->is_symlink())
            out[rel] = "<link>" + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            out[rel] = "<dir>";
        else
            out[rel] = read_file(it->path());
    }
    return out;
}

inline uint32_t mode_of(const std::filesystem::path& path) {
    struct stat st{};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

struct Road {
    TempDir dir;
    std::filesystem::path home = dir / "home";
    std::filesystem::path resources = dir / "resources";
    std::filesystem::path source = dir / "source";
    std::filesystem::path credentials = dir / "credentials";
    // The driver's --credentials value.
    std::string credential_store = "dir:" + credentials.string();
    std::unique_ptr<Headless> app;

    // `files` are created in the source directory; `scenario` is the agent's steps after it has
    // read the start line, before it reports completion; `after` are its steps after that.
    Road(const std::map<std::string, std::string>& files, const std::string& scenario, const std::string& after = "") {
        std::filesystem::create_directories(source);
        std::filesystem::create_directories(credentials);
        for (const auto& [path, bytes] : files) write_file(source / path, bytes);
        write_scenario(scenario, after);
    }

    // The agent's steps for its next start, as the constructor takes them.
    void write_scenario(const std::string& scenario, const std::string& after = "") {
        write_file(resources / "agent-runtime" / "index.js",
                   "#corvane-agent-scenario\n{\"step\":\"read\"}\n" + scenario +
                       "{\"step\":\"emit\",\"event\":{\"type\":\"completed\"}}\n" + after);
    }

    // A driver still running is ended first: one process owns a home.
    void launch(const std::vector<std::string>& env = {}, ChildOptions options = {}) {
        app.reset();
        app = std::make_unique<Headless>(driver_args(), env, std::move(options));
    }
    std::vector<std::string> driver_args() const {
        return {"--home",         home.string(),      "--free-bytes", "4294967296", "--resource-dir",
                resources.string(), "--credentials", credential_store};
    }

    // Captures the source directory and waits until the task is installed.
    void capture_files() {
        Json answer = app->call("capture_paths", Json{{"paths", Json::array({source.string()})}});
        if (!answer["ok"].get<bool>()) throw std::runtime_error("capture_paths: " + dump(answer));
        if (!app->wait_event("corvane://captured")) throw std::runtime_error("no captured event");
        // The job admits the next capture only once it has ended.
        const Json end = capture_end(*app, answer["value"]);
        if (end["phase"] != "completed") throw std::runtime_error("capture_paths ended " + dump(end));
    }

    void capture_text(const std::string& text) {
        app->harness("set_clipboard", Json{{"text", text},
                                           {"processId", 4242},
                                           {"applicationId", "org.example.Editor"},
                                           {"windowTitle", "Draft"}});
        Json answer = app->call("capture_clipboard");
        if (!answer["ok"].get<bool>()) throw std::runtime_error("capture_clipboard: " + dump(answer));
        if (!app->wait_event("corvane://captured")) throw std::runtime_error("no captured event");
    }

    // Starts the agent and waits until its completion was relayed (the changes are stored by then).
    void run_agent() {
        Json saved = app->call("save_ai_models",
                               Json::parse(R"({"input":{"models":[{"id":"agent","name":"Agent model","capability":"agent",)"
                                           R"("kind":"custom-openai","baseUrl":"http://127.0.0.1:1/v1","model":"m","apiKey":"sk"}]}})"));
        if (!saved["ok"].get<bool>()) throw std::runtime_error("save_ai_models: " + dump(saved));
        Json started = app->call("start_agent", Json{{"prompt", "edit"}, {"runId", k_run_id}});
        if (!started["ok"].get<bool>()) throw std::runtime_error("start_agent: " + dump(started));
        for (;;) {
            auto event = app->wait_event("corvane://agent-event");
            if (!event) throw std::runtime_error("the agent did not complete");
            if ((*event)["payload"].value("type", "") == "completed") return;
        }
    }

    Json apply(const Json& args = Json::object()) { return app->call("apply_agent_changes", args); }
    Json undo(const Json& id) { return app->call("undo_last", Json{{"id", id}}); }
    // Captures, runs the agent's turn, applies it and undoes it on the running driver: checks that
    // `file` holds `changed` after the Apply and `original` again after the undo.
    void apply_and_undo(const std::string& file, const std::string& changed, const std::string& original) {
        capture_files();
        run_agent();
        Json applied = apply();
        ASSERT_TRUE(applied["ok"].get<bool>()) << applied.dump();
        EXPECT_EQ(read_file(source / file), changed);
        Json undone = undo(applied["value"]["undoGroupId"]);
        ASSERT_TRUE(undone["ok"].get<bool>()) << undone.dump();
        EXPECT_EQ(read_file(source / file), original);
    }
    std::map<std::string, std::string> files() const { return tree_of(source); }
};

// The rows `sql` selects from the home's journal, every column as text ("NULL" for null).
inline std::vector<std::vector<std::string>> journal(const std::filesystem::path& home, const std::string& sql) {
    sqlite3* db = nullptr;
    std::vector<std::vector<std::string>> rows;
    if (sqlite3_open((home / "history.sqlite3").c_str(), &db) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
        while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                auto* text = sqlite3_column_text(stmt, i);
                row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
            }
            rows.push_back(std::move(row));
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return rows;
}

// Runs `sql` on the home's journal (while no driver has it open).
inline void execute(const std::filesystem::path& home, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((home / "history.sqlite3").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// The step of a whole run, as the kill seam (CORVANE_KILL_AT_STEP) counts them, after which an
// Apply of every change has written its first file (`first`) or every file, but the journal does
// not know it complete yet; from a run of the same task that is not killed.
inline long write_step(const std::map<std::string, std::string>& files, const std::string& scenario, bool first) {
    Road probe(files, scenario);
    const std::filesystem::path log = probe.dir / "steps.log";
    probe.launch({"CORVANE_KILL_AT_STEP=1000000000", "CORVANE_STEP_LOG=" + log.string()});
    probe.capture_files();
    probe.run_agent();
    if (!probe.apply()["ok"].get<bool>()) return 0;
    probe.app->finish();
    std::istringstream in(read_file(log));
    std::string number, name;
    long step = 0, last = 0;
    while (in >> number >> name) {
        ++step;
        if (name == "vault.apply_step") {
            last = step;
            if (first) break;
        }
        if (name == "vault.completed") break;
    }
    return last;
}

inline long last_write_step(const std::map<std::string, std::string>& files, const std::string& scenario) {
    return write_step(files, scenario, false);
}

// Captures the source, runs the agent and applies every change with the driver killed at `step`
// (`env` added to its environment); answers whether the Apply was cut short.
inline bool apply_killed_at(Road& r, long step, std::vector<std::string> env = {}) {
    env.push_back("CORVANE_KILL_AT_STEP=" + std::to_string(step));
    r.launch(env);
    r.capture_files();
    r.run_agent();
    bool answered = true;
    try {
        r.apply();
    } catch (const std::runtime_error&) {
        answered = false;
    }
    r.app.reset();
    return !answered;
}

}  // namespace corvane::test
