// Crash safety of Apply and undo: corvane-headless is killed (SIGKILL) after one of its journal
// and file-system steps, then started again. After that start no temporary file is left in the
// user's tree, and either every file holds its original bytes and the journal is empty (an Apply
// rolled back, an undo completed) or every file holds the Apply's result and the journal holds
// the whole, complete group.
#include <gtest/gtest.h>

#include <set>
#include <sqlite3.h>

#include "platform/credentials.h"
#include "road.h"
#include "text_file/text_file.h"
#include "vault/undo_vault.h"

using namespace corvane;
using namespace corvane::test;
namespace fs = std::filesystem;

namespace {

// Each user file's two allowed states; nullopt is "absent".
struct States {
    std::optional<std::string> original, proposed;
};

// A tree of files, the agent's scenario over it and what each file holds before and after.
struct Tree {
    std::map<std::string, std::string> files;
    std::string scenario;
    std::map<std::string, States> states;
    std::set<std::string> created_directories;
};

Tree small_tree() {
    Tree t;
    t.files = {{"a.txt", "alpha\n"}, {"gone.txt", "goodbye\n"}, {"keep.txt", "keep\n"}};
    t.scenario = R"({"step":"write","path":"a.txt","text":"ALPHA\n"}
{"step":"write","path":"new/c.txt","text":"created\n"}
{"step":"delete","path":"gone.txt"}
)";
    t.states = {{"a.txt", {"alpha\n", "ALPHA\n"}},
                {"gone.txt", {"goodbye\n", std::nullopt}},
                {"keep.txt", {"keep\n", "keep\n"}},
                {"new/c.txt", {std::nullopt, "created\n"}}};
    t.created_directories = {"new"};
    return t;
}

// A few hundred files in a few directories: a third modified, a third deleted, a third kept,
// and new files in directories that do not exist yet.
Tree large_tree() {
    Tree t;
    for (int i = 0; i < 240; ++i) {
        const std::string path = "d" + std::to_string(i % 6) + "/f" + std::to_string(i) + ".txt";
        const std::string bytes = "original " + std::to_string(i) + "\n";
        t.files[path] = bytes;
        if (i % 3 == 0) {
            t.scenario += R"({"step":"write","path":")" + path + R"(","text":"changed )" + std::to_string(i) + "\\n\"}\n";
            t.states[path] = {bytes, "changed " + std::to_string(i) + "\n"};
        } else if (i % 3 == 1) {
            t.scenario += R"({"step":"delete","path":")" + path + "\"}\n";
            t.states[path] = {bytes, std::nullopt};
        } else {
            t.states[path] = {bytes, bytes};
        }
    }
    for (int i = 0; i < 60; ++i) {
        const std::string path = "n" + std::to_string(i % 3) + "/sub/c" + std::to_string(i) + ".txt";
        t.scenario += R"({"step":"write","path":")" + path + R"(","text":"created )" + std::to_string(i) + "\\n\"}\n";
        t.states[path] = {std::nullopt, "created " + std::to_string(i) + "\n"};
    }
    for (int i = 0; i < 3; ++i) {
        t.created_directories.insert("n" + std::to_string(i));
        t.created_directories.insert("n" + std::to_string(i) + "/sub");
    }
    return t;
}

bool is_temporary(const fs::path& path) {
    const std::string name = path.filename().string();
    return name.rfind(".corvane-", 0) == 0;
}

std::optional<std::string> content_of(const fs::path& path) {
    if (!fs::exists(fs::symlink_status(path))) return std::nullopt;
    return read_file(path);
}

struct Row {
    std::string kind, path, backup_path, source_hash, group_id, state;
};

std::vector<Row> journal_rows(const fs::path& home) {
    sqlite3* db = nullptr;
    std::vector<Row> rows;
    if (sqlite3_open((home / "history.sqlite3").c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT kind, path, backup_path, source_hash, group_id, state FROM undo_entry ORDER BY rowid",
                       -1, &stmt, nullptr);
    auto text = [&](int i) {
        auto* t = sqlite3_column_text(stmt, i);
        return t ? std::string(reinterpret_cast<const char*>(t)) : std::string("NULL");
    };
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW)
        rows.push_back({text(0), text(1), text(2), text(3), text(4), text(5)});
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

size_t staged_records(const fs::path& home) {
    sqlite3* db = nullptr;
    size_t n = 0;
    if (sqlite3_open((home / "history.sqlite3").c_str(), &db) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM staged_file", -1, &stmt, nullptr);
        if (stmt && sqlite3_step(stmt) == SQLITE_ROW) n = static_cast<size_t>(sqlite3_column_int64(stmt, 0));
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return n;
}

size_t backup_files(const fs::path& home) {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(home / "undo"))
        if (entry.path().extension() == ".cvb") ++n;
    return n;
}

// The step names logged by a run, in order.
std::vector<std::string> steps_logged(const fs::path& log) {
    std::vector<std::string> out;
    if (!fs::exists(log)) return out;
    std::istringstream in(read_file(log));
    std::string number, name;
    while (in >> number >> name) out.push_back(name);
    return out;
}

enum class Outcome { Original, Applied };

class CrashRun {
public:
    CrashRun(const Tree& tree, long kill_at) : m_tree(tree), m_road(tree.files, tree.scenario), m_log(m_road.dir / "steps.log") {
        m_road.launch({"CORVANE_KILL_AT_STEP=" + std::to_string(kill_at), "CORVANE_STEP_LOG=" + m_log.string()});
        m_road.capture_files();
        m_road.run_agent();
    }
    Road& road() { return m_road; }
    std::vector<std::string> steps() const { return steps_logged(m_log); }

    // Runs a command; false when the process was killed before it answered.
    bool survives(const std::function<Json()>& call, Json* answer = nullptr) {
        try {
            Json value = call();
            if (answer) *answer = value;
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    }

    // Whether the journal holds a group that the next start must finish.
    bool unfinished_group() const {
        for (const auto& row : journal_rows(m_road.home))
            if (row.state != "complete") return true;
        return false;
    }

    // Starts the driver again (which recovers), then checks the tree and the journal; answers
    // which whole state the tree is in, and whether the start had a group to finish.
    Outcome restart_and_check(const std::string& when, bool* recovered) {
        SCOPED_TRACE(when);
        const bool expect_recovery = unfinished_group();
        *recovered = expect_recovery;
        Headless again({"--home", m_road.home.string(), "--free-bytes", "4294967296", "--credentials",
                        "dir:" + m_road.credentials.string()});
        EXPECT_EQ(again.finish(), 0) << again.stderr_text();
        const std::string said = again.stderr_text();
        EXPECT_EQ(said.find("unfinished Agent") != std::string::npos, expect_recovery) << said;
        EXPECT_EQ(said.find("left as found"), std::string::npos) << said;

        bool all_proposed = true, all_original = true;
        for (const auto& [path, states] : m_tree.states) {
            auto now = content_of(m_road.source / path);
            if (now != states.proposed) all_proposed = false;
            if (now != states.original) all_original = false;
        }
        EXPECT_TRUE(all_proposed || all_original) << "the tree is half applied";
        for (auto it = fs::recursive_directory_iterator(m_road.source); it != fs::recursive_directory_iterator(); ++it) {
            const std::string rel = fs::relative(it->path(), m_road.source).string();
            EXPECT_FALSE(is_temporary(it->path())) << "a temporary file is left: " << rel;
            if (it->is_directory() && !it->is_symlink()) {
                if (m_tree.created_directories.count(rel)) {
                    EXPECT_FALSE(all_original) << "a created directory is left: " << rel;
                }
                continue;
            }
            EXPECT_TRUE(m_tree.states.count(rel)) << "an unexpected file " << rel;
        }

        // The journal: the whole complete group with authentic backups, or nothing.
        auto rows = journal_rows(m_road.home);
        EXPECT_EQ(staged_records(m_road.home), 0u);
        EXPECT_EQ(backup_files(m_road.home), rows.size());
        if (all_original) {
            EXPECT_TRUE(rows.empty()) << "the journal keeps a group although every file is original";
        } else {
            EXPECT_FALSE(rows.empty()) << "every file holds the Apply's result but the journal is empty";
            platform::DirectoryCredentialStore store(m_road.credentials);
            auto vault = open_vault(store);
            EXPECT_TRUE(vault) << vault.error_text();
            for (const auto& row : rows) {
                EXPECT_EQ(row.group_id, rows[0].group_id);
                EXPECT_EQ(row.state, "complete");
                if (!vault) continue;
                auto backup = vault->decrypt_backup(row.backup_path);
                EXPECT_TRUE(backup) << row.path << ": " << backup.error_text();
                if (!backup) continue;
                const std::string bytes(backup->begin(), backup->end());
                EXPECT_EQ(text_file::sha256_hex(bytes), row.source_hash);
            }
            if (!rows.empty()) m_group = rows[0].group_id;
        }
        return all_original ? Outcome::Original : Outcome::Applied;
    }

    // Undoes the journaled group in this process, as a later run of the application would.
    void undo_here() {
        platform::DirectoryCredentialStore store(m_road.credentials);
        auto vault = open_vault(store);
        ASSERT_TRUE(vault) << vault.error_text();
        auto undone = vault->undo_by_id(m_group, [](const std::string&) -> Result<void> { return {}; });
        ASSERT_TRUE(undone) << undone.error_text();
        for (const auto& [path, states] : m_tree.states) EXPECT_EQ(content_of(m_road.source / path), states.original) << path;
        EXPECT_TRUE(journal_rows(m_road.home).empty());
    }

private:
    // The journal as the application opens it; the credential store finds items by the home.
    Result<vault::UndoVault> open_vault(platform::CredentialStore& store) {
        ::setenv("CORVANE_HOME", m_road.home.c_str(), 1);
        return vault::UndoVault::open(m_road.home, store);
    }

    Tree m_tree;
    Road m_road;
    fs::path m_log;
    std::string m_group;
};

// The steps of a whole Apply and undo of the tree, from one run that is never killed.
std::vector<std::string> all_steps(const Tree& tree) {
    CrashRun run(tree, 1'000'000'000);
    Json applied = run.road().apply();
    EXPECT_TRUE(applied["ok"].get<bool>()) << dump(applied);
    Json undone = run.road().undo(applied["value"]["undoGroupId"]);
    EXPECT_TRUE(undone["ok"].get<bool>()) << dump(undone);
    return run.steps();
}

// Kills after step k (counted from 1), then restarts and checks; `apply_steps` is where the undo's
// steps begin. Answers whether the restart finished an unfinished group.
bool kill_at(const Tree& tree, long k, size_t apply_steps, const std::string& name) {
    const bool in_undo = static_cast<size_t>(k) > apply_steps;
    const std::string when = std::string(in_undo ? "undo" : "apply") + ", kill after step " + std::to_string(k) + " (" + name + ")";
    SCOPED_TRACE(when);
    CrashRun run(tree, k);
    Json applied;
    const bool apply_answered = run.survives([&] { return run.road().apply(); }, &applied);
    EXPECT_EQ(apply_answered, in_undo);
    if (in_undo) {
        EXPECT_TRUE(applied["ok"].get<bool>()) << dump(applied);
        if (!applied["ok"].get<bool>()) return false;
        EXPECT_FALSE(run.survives([&] { return run.road().undo(applied["value"]["undoGroupId"]); }));
    }
    bool recovered = false;
    const Outcome outcome = run.restart_and_check(when, &recovered);
    // An Apply is kept only once the journal knows it complete: the step that says so.
    if (!in_undo) {
        EXPECT_EQ(outcome == Outcome::Applied, name == "vault.completed") << when;
    }
    // An applied tree whose undo never started undoes exactly, later.
    if (outcome == Outcome::Applied) run.undo_here();
    return recovered;
}

}  // namespace

TEST(ApplyCrash, KilledAfterEveryStepOfApplyAndUndo) {
    const Tree tree = small_tree();
    const std::vector<std::string> steps = all_steps(tree);
    const size_t apply_steps =
        static_cast<size_t>(std::find(steps.begin(), steps.end(), "vault.completed") - steps.begin()) + 1;
    ASSERT_LT(apply_steps, steps.size());
    EXPECT_GE(apply_steps, 10u);
    size_t recovered = 0;
    for (size_t k = 1; k <= steps.size(); ++k) recovered += kill_at(tree, static_cast<long>(k), apply_steps, steps[k - 1]);
    // Kills fell while files were being written and restored, not only around it.
    EXPECT_GE(recovered, 8u);
}

TEST(ApplyCrash, KilledAtEveryKindOfStepOnAFewHundredFiles) {
    const Tree tree = large_tree();
    const std::vector<std::string> steps = all_steps(tree);
    const size_t apply_steps =
        static_cast<size_t>(std::find(steps.begin(), steps.end(), "vault.completed") - steps.begin()) + 1;
    ASSERT_LT(apply_steps, steps.size());
    // The first, middle and last step of every kind, in the Apply and in the undo.
    std::map<std::pair<bool, std::string>, std::vector<size_t>> kinds;
    for (size_t k = 1; k <= steps.size(); ++k) kinds[{k > apply_steps, steps[k - 1]}].push_back(k);
    std::set<size_t> chosen;
    for (const auto& [kind, at] : kinds) {
        chosen.insert(at.front());
        chosen.insert(at[at.size() / 2]);
        chosen.insert(at.back());
    }
    EXPECT_GE(chosen.size(), 12u);
    size_t recovered = 0;
    for (size_t k : chosen) recovered += kill_at(tree, static_cast<long>(k), apply_steps, steps[k - 1]);
    EXPECT_GE(recovered, 6u);
}
