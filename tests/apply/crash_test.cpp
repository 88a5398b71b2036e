// Crash safety of Apply and undo: corvane-headless is killed (SIGKILL) after each of its journal
// and file-system steps in turn, then the user's files and the journal are checked: every file
// holds its original or its proposed bytes, the journal holds the whole group with backups that
// decrypt to the originals or nothing at all, and the next start opens the journal cleanly.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "platform/credentials.h"
#include "road.h"
#include "text_file/text_file.h"
#include "vault/undo_vault.h"

using namespace corvane;
using namespace corvane::test;
namespace fs = std::filesystem;

namespace {

const std::map<std::string, std::string> k_files = {{"a.txt", "alpha\n"}, {"gone.txt", "goodbye\n"}, {"keep.txt", "keep\n"}};
const char k_scenario[] = R"({"step":"write","path":"a.txt","text":"ALPHA\n"}
{"step":"write","path":"new/c.txt","text":"created\n"}
{"step":"delete","path":"gone.txt"}
)";
// Each user file's two allowed states; nullopt is "absent".
struct States {
    std::optional<std::string> original, proposed;
};
const std::map<std::string, States> k_states = {
    {"a.txt", {"alpha\n", "ALPHA\n"}},
    {"gone.txt", {"goodbye\n", std::nullopt}},
    {"keep.txt", {"keep\n", "keep\n"}},
    {"new/c.txt", {std::nullopt, "created\n"}},
};

bool is_temporary(const fs::path& path) {
    const std::string name = path.filename().string();
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".tmp") != 0) return false;
    for (const char* prefix : {".corvane-agent-", ".corvane-rollback-", ".corvane-agent-undo-", ".corvane-undo-rollback-"})
        if (name.rfind(prefix, 0) == 0) return true;
    return false;
}

std::optional<std::string> content_of(const fs::path& path) {
    if (!fs::exists(fs::symlink_status(path))) return std::nullopt;
    return read_file(path);
}

struct Row {
    std::string kind, path, backup_path, source_hash, group_id;
};

std::vector<Row> journal_rows(const fs::path& home) {
    sqlite3* db = nullptr;
    std::vector<Row> rows;
    if (sqlite3_open((home / "history.sqlite3").c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT kind, path, backup_path, source_hash, group_id FROM undo_entry ORDER BY rowid", -1,
                       &stmt, nullptr);
    auto text = [&](int i) {
        auto* t = sqlite3_column_text(stmt, i);
        return t ? std::string(reinterpret_cast<const char*>(t)) : std::string("NULL");
    };
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) rows.push_back({text(0), text(1), text(2), text(3), text(4)});
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

size_t backup_files(const fs::path& home) {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(home / "undo"))
        if (entry.path().extension() == ".cvb") ++n;
    return n;
}

size_t steps_logged(const fs::path& log) {
    if (!fs::exists(log)) return 0;
    std::string text = read_file(log);
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

class CrashRun {
public:
    explicit CrashRun(long kill_at) : m_road(k_files, k_scenario), m_log(m_road.dir / "steps.log") {
        m_road.launch({"CORVANE_KILL_AT_STEP=" + std::to_string(kill_at), "CORVANE_STEP_LOG=" + m_log.string()});
        m_road.capture_files();
        m_road.run_agent();
    }
    Road& road() { return m_road; }
    size_t steps() const { return steps_logged(m_log); }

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

    // The invariants after a kill (or after a run that ended normally); answers whether every
    // file holds its proposed state.
    // `mixed` is set when some files hold their proposed and others their original state.
    bool check_invariants(const std::string& when, bool* mixed) {
        SCOPED_TRACE(when);
        const fs::path& source = m_road.source;
        bool all_proposed = true, all_original = true;
        for (const auto& [path, states] : k_states) {
            auto now = content_of(source / path);
            EXPECT_TRUE(now == states.original || now == states.proposed) << path << " holds neither state";
            if (now != states.proposed) all_proposed = false;
            if (now != states.original) all_original = false;
        }
        if (mixed) *mixed = !all_proposed && !all_original;
        for (auto it = fs::recursive_directory_iterator(source); it != fs::recursive_directory_iterator(); ++it) {
            const std::string rel = fs::relative(it->path(), source).string();
            if (it->is_directory() && !it->is_symlink()) {
                EXPECT_EQ(rel, "new") << "an unexpected directory";
                continue;
            }
            EXPECT_TRUE(k_states.count(rel) || is_temporary(it->path())) << "an unexpected file " << rel;
        }

        // The journal: the whole group with authentic backups, or nothing.
        auto rows = journal_rows(m_road.home);
        if (rows.empty()) {
            EXPECT_TRUE(all_original) << "a file changed while the journal holds no group";
        } else {
            EXPECT_EQ(rows.size(), 4u) << "a partial group";
            platform::DirectoryCredentialStore store(m_road.credentials);
            auto vault = open_vault(store);
            EXPECT_TRUE(vault) << vault.error_text();
            if (!vault) return false;
            for (const auto& row : rows) {
                EXPECT_EQ(row.group_id, rows[0].group_id);
                auto backup = vault->decrypt_backup(row.backup_path);
                EXPECT_TRUE(backup) << row.path << ": " << backup.error_text();
                if (!backup) continue;
                const std::string bytes(backup->begin(), backup->end());
                EXPECT_EQ(text_file::sha256_hex(bytes), row.source_hash);
                const std::string rel = fs::relative(row.path, source).string();
                if (row.kind == "workspace-file" || row.kind == "workspace-deleted") {
                    EXPECT_EQ(bytes, *k_states.at(rel).original) << "the backup holds the original of " << rel;
                }
            }
            m_group = rows[0].group_id;
        }
        return all_proposed;
    }

    // The next start opens the journal and its key and removes backups that no row names.
    void restart_cleanly() {
        Headless again({"--home", m_road.home.string(), "--free-bytes", "4294967296", "--credentials",
                        "dir:" + m_road.credentials.string()});
        EXPECT_EQ(again.finish(), 0) << again.stderr_text();
        EXPECT_EQ(backup_files(m_road.home), journal_rows(m_road.home).size());
    }

    // Undoes the journaled group in this process, as a later run of the application would.
    void undo_here() {
        platform::DirectoryCredentialStore store(m_road.credentials);
        auto vault = open_vault(store);
        ASSERT_TRUE(vault) << vault.error_text();
        auto undone = vault->undo_by_id(m_group, [](const std::string&) -> Result<void> { return {}; });
        ASSERT_TRUE(undone) << undone.error_text();
        for (const auto& [path, states] : k_states) EXPECT_EQ(content_of(m_road.source / path), states.original) << path;
        EXPECT_TRUE(journal_rows(m_road.home).empty());
    }

private:
    // The journal as the application opens it; the credential store finds items by the home.
    Result<vault::UndoVault> open_vault(platform::CredentialStore& store) {
        ::setenv("CORVANE_HOME", m_road.home.c_str(), 1);
        return vault::UndoVault::open(m_road.home, store);
    }

    Road m_road;
    fs::path m_log;
    std::string m_group;
};

}  // namespace

TEST(ApplyCrash, KilledAfterEveryStepOfApplyAndUndo) {
    // Apply: killed after step k, for every k until an Apply runs to its end.
    size_t apply_steps = 0, mixed_applies = 0, mixed_undos = 0, undo_kills = 0;
    for (long k = 1;; ++k) {
        ASSERT_LT(k, 100) << "the Apply never completed";
        CrashRun run(k);
        Json answer;
        const bool answered = run.survives([&] { return run.road().apply(); }, &answer);
        const std::string when = "apply, kill at step " + std::to_string(k);
        bool mixed = false;
        const bool all_proposed = run.check_invariants(when, &mixed);
        mixed_applies += mixed;
        run.restart_cleanly();
        if (answered) {
            ASSERT_TRUE(answer["ok"].get<bool>()) << dump(answer);
            apply_steps = run.steps();
            EXPECT_TRUE(all_proposed);
            run.undo_here();
            break;
        }
        // A kill after the last file was written leaves a complete Apply, which undoes exactly.
        if (all_proposed) run.undo_here();
    }
    EXPECT_GE(apply_steps, 10u);

    // Undo: the Apply completes, then the undo is killed after each of its steps.
    for (long k = static_cast<long>(apply_steps) + 1;; ++k) {
        ASSERT_LT(k, 200) << "the undo never completed";
        CrashRun run(k);
        Json applied;
        ASSERT_TRUE(run.survives([&] { return run.road().apply(); }, &applied));
        ASSERT_TRUE(applied["ok"].get<bool>()) << dump(applied);
        Json undone;
        const bool answered =
            run.survives([&] { return run.road().undo(applied["value"]["undoGroupId"]); }, &undone);
        bool mixed = false;
        const bool all_proposed = run.check_invariants("undo, kill at step " + std::to_string(k), &mixed);
        mixed_undos += mixed;
        run.restart_cleanly();
        if (answered) {
            ASSERT_TRUE(undone["ok"].get<bool>()) << dump(undone);
            EXPECT_TRUE(journal_rows(run.road().home).empty());
            break;
        }
        ++undo_kills;
        EXPECT_EQ(journal_rows(run.road().home).size(), 4u) << "an unfinished undo keeps the group";
        // Killed before the first file was restored: the undo can simply run again.
        if (all_proposed) run.undo_here();
    }
    // The kills fell inside the writing of the user's files, not only around it.
    EXPECT_GE(mixed_applies, 2u);
    EXPECT_GE(mixed_undos, 2u);
    EXPECT_GE(undo_kills, 4u);
}
