// Journaled Apply of a prepared change list, and undo of journal groups and lone entries.
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/fault.h"
#include "lib/random.h"
#include "storage/storage.h"
#include "vault/sqlite.h"
#include "vault/temp_file.h"
#include "vault/undo_vault.h"
#include "workspace/interim.h"

namespace fs = std::filesystem;

namespace corvane::vault {

namespace {

using workspace::interim::current_hash;
using workspace::interim::sha256_hex;

constexpr char k_created_directory[] = "workspace-created-directory";
constexpr char k_created[] = "workspace-created";
constexpr char k_deleted[] = "workspace-deleted";
constexpr char k_file[] = "workspace-file";

std::string display(const fs::path& path) { return workspace::interim::utf8_lossy(path.native()); }

std::string fill(const char* pattern, const std::string& value) {
    std::string text(pattern);
    text.replace(text.find("{}"), 2, value);
    return text;
}

std::string fill2(const char* pattern, const std::string& first, const std::string& second) {
    return fill(fill(pattern, first).c_str(), second);
}

// lstat; nullopt when the path does not exist, the error text for any other failure.
Result<std::optional<struct stat>> metadata(const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
    if (errno == ENOENT) return std::optional<struct stat>();
    return storage::io_error(errno);
}

Result<struct stat> existing_metadata(const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return storage::io_error(errno);
    return st;
}

struct Plan {
    fs::path path;
    std::string backup;
    std::string source_hash;
    std::string written_hash;
    std::optional<uint32_t> permission_mode;
    std::optional<TempFile> staged;
    std::string kind;
    std::optional<uint32_t> file_mode;
};

struct AppliedStep {
    fs::path path;
    std::string backup;
    std::string kind;
    std::optional<uint32_t> file_mode;
    std::string written_hash;
};

// Stages new content in the nearest directory that exists now, which for a file in a directory
// this Apply creates is an ancestor of its target.
Result<TempFile> stage_beside(const fs::path& target, std::string_view bytes, std::optional<uint32_t> mode) {
    fs::path current = target.parent_path();
    if (current.empty() || current == target) return Error("An Agent target has no parent directory");
    for (;;) {
        auto st = TRY(metadata(current));
        if (st) {
            if (!S_ISDIR(st->st_mode)) return Error("Agent temporary parent is not a regular directory");
            break;
        }
        fs::path parent = current.parent_path();
        if (parent.empty() || parent == current) return Error("Agent target has no existing parent directory");
        current = std::move(parent);
    }
    TempFile temp = TRY(TempFile::create(current, ".corvane-agent-"));
    TRY(temp.write_and_sync(bytes, mode));
    return temp;
}

Result<void> check_unchanged(const fs::path& path, const std::string& expected, const char* changed) {
    if (TRY(current_hash(path)) != expected) return Error(fill(changed, display(path)));
    return {};
}

Result<Plan> plan_change(workspace::PreparedAgentChange&& change) {
    const std::string empty_hash = sha256_hex("");
    return std::visit(
        [&](auto&& op) -> Result<Plan> {
            using T = std::decay_t<decltype(op)>;
            Plan plan;
            if constexpr (std::is_same_v<T, workspace::PreparedAgentChange::Write>) {
                const auto& original = op.original;
                if (original.read_only) return Error(fill("{} is read-only", display(original.source)));
                struct stat st = TRY(existing_metadata(original.source));
                if (!S_ISREG(st.st_mode)) return Error("An Agent target is no longer a regular file");
                TRY(check_unchanged(original.source, original.hash,
                                    "{} changed before Apply. No Agent files were modified."));
                plan.path = original.source;
                plan.backup = std::move(op.original.bytes);
                plan.source_hash = original.hash;
                plan.written_hash = sha256_hex(op.bytes);
                plan.permission_mode = original.mode;
                plan.kind = k_file;
                plan.file_mode = st.st_mode & 0xffff;
                plan.staged.emplace(TRY(stage_beside(plan.path, op.bytes, plan.file_mode)));
            } else if constexpr (std::is_same_v<T, workspace::PreparedAgentChange::Create>) {
                struct stat st;
                if (::stat(op.target.c_str(), &st) == 0) return Error(fill("{} already exists", display(op.target)));
                plan.path = op.target;
                plan.source_hash = empty_hash;
                plan.written_hash = sha256_hex(op.bytes);
                plan.kind = k_created;
                plan.staged.emplace(TRY(stage_beside(plan.path, op.bytes, std::nullopt)));
            } else if constexpr (std::is_same_v<T, workspace::PreparedAgentChange::Delete>) {
                const auto& original = op.original;
                struct stat st = TRY(existing_metadata(original.source));
                if (!S_ISREG(st.st_mode)) return Error("An Agent deletion target is no longer a regular file");
                TRY(check_unchanged(original.source, original.hash,
                                    "{} changed before Apply. No Agent files were modified."));
                plan.path = original.source;
                plan.backup = std::move(op.original.bytes);
                plan.source_hash = original.hash;
                plan.written_hash = "deleted";
                plan.permission_mode = original.mode;
                plan.kind = k_deleted;
                plan.file_mode = st.st_mode & 0xffff;
            } else {
                plan.path = op.path;
                plan.source_hash = empty_hash;
                plan.written_hash = "directory";
                plan.kind = k_created_directory;
            }
            return plan;
        },
        std::move(change.operation));
}

Result<void> must_be_absent(const fs::path& path, const char* exists_text) {
    if (TRY(metadata(path))) return Error(fill(exists_text, display(path)));
    return {};
}

Result<void> execute(Plan& plan) {
    if (plan.kind == k_created_directory) {
        TRY(must_be_absent(plan.path, "{} was created during Apply"));
        if (int e = fault::check("vault.mkdir")) return storage::io_error(e);
        if (::mkdir(plan.path.c_str(), 0777) != 0) return storage::io_error(errno);
    } else if (plan.kind == k_created) {
        TRY(must_be_absent(plan.path, "{} was created during Apply"));
        if (!plan.staged) return Error("Agent temporary file is missing");
        TRY(plan.staged->move_no_replace(plan.path));
    } else if (plan.kind == k_deleted) {
        struct stat st = TRY(existing_metadata(plan.path));
        if (!S_ISREG(st.st_mode)) return Error("An Agent deletion target is no longer a regular file");
        TRY(check_unchanged(plan.path, plan.source_hash, "{} changed during Apply"));
        if (int e = fault::check("vault.unlink")) return storage::io_error(e);
        if (::unlink(plan.path.c_str()) != 0) return storage::io_error(errno);
    } else {
        struct stat st = TRY(existing_metadata(plan.path));
        if (!S_ISREG(st.st_mode)) return Error("An Agent target is no longer a regular file");
        TRY(check_unchanged(plan.path, plan.source_hash, "{} changed during Apply"));
        if (!plan.staged) return Error("Agent temporary file is missing");
        TRY(plan.staged->replace(plan.path));
    }
    return {};
}

Result<fs::path> parent_of(const fs::path& path, const char* missing) {
    fs::path parent = path.parent_path();
    if (parent.empty() || parent == path) return Error(missing);
    return parent;
}

Result<void> roll_back_step(const AppliedStep& step) {
    if (step.kind == k_created) {
        struct stat st = TRY(existing_metadata(step.path));
        if (!S_ISREG(st.st_mode) || TRY(current_hash(step.path)) != step.written_hash)
            return Error(fill("{} changed before Apply rollback", display(step.path)));
        if (::unlink(step.path.c_str()) != 0) return storage::io_error(errno);
    } else if (step.kind == k_deleted) {
        fs::path parent = TRY(parent_of(step.path, "Rollback target has no parent"));
        TempFile temp = TRY(TempFile::create(parent, ".corvane-rollback-"));
        TRY(temp.write_and_sync(step.backup, step.file_mode));
        TRY(temp.move_no_replace(step.path));
        sync_directory(parent);
    } else if (step.kind == k_file) {
        struct stat st = TRY(existing_metadata(step.path));
        if (!S_ISREG(st.st_mode)) return Error(fill("{} is no longer a regular file", display(step.path)));
        TRY(check_unchanged(step.path, step.written_hash, "{} changed before Apply rollback"));
        fs::path parent = TRY(parent_of(step.path, "Rollback target has no parent"));
        TempFile temp = TRY(TempFile::create(parent, ".corvane-rollback-"));
        TRY(temp.write_and_sync(step.backup, st.st_mode & 0xffff));
        TRY(temp.replace(step.path));
        sync_directory(parent);
    } else {
        if (::rmdir(step.path.c_str()) != 0) return storage::io_error(errno);
    }
    return {};
}

struct UndoEntry {
    std::string kind;
    fs::path path;
    std::string backup;
    std::string applied;
    std::string written_hash;
    std::optional<TempFile> staged;
    std::optional<uint32_t> permissions;
};

Result<void> restore(UndoEntry& entry) {
    if (entry.kind == k_created_directory) {
        struct stat st = TRY(existing_metadata(entry.path));
        if (!S_ISDIR(st.st_mode)) return Error(fill("{} is no longer a directory", display(entry.path)));
        if (::rmdir(entry.path.c_str()) != 0) return storage::io_error(errno);
    } else if (entry.kind == k_deleted) {
        TRY(must_be_absent(entry.path, "{} was recreated during Agent undo"));
        if (!entry.staged) return Error("Agent undo temporary file is missing");
        TRY(entry.staged->move_no_replace(entry.path));
    } else {
        struct stat st = TRY(existing_metadata(entry.path));
        if (!S_ISREG(st.st_mode)) return Error(fill("{} is no longer the applied regular file", display(entry.path)));
        TRY(check_unchanged(entry.path, entry.written_hash, "{} changed during Agent undo"));
        if (entry.kind == k_created) {
            if (int e = fault::check("vault.unlink")) return storage::io_error(e);
            if (::unlink(entry.path.c_str()) != 0) return storage::io_error(errno);
        } else {
            if (!entry.staged) return Error("Agent undo temporary file is missing");
            TRY(entry.staged->replace(entry.path));
        }
    }
    return {};
}

}  // namespace

Result<void> rollback_workspace_undo(const std::vector<RestoredItem>& restored) {
    for (auto it = restored.rbegin(); it != restored.rend(); ++it) {
        const RestoredItem& item = *it;
        if (item.kind == k_deleted) {
            struct stat st = TRY(existing_metadata(item.path));
            if (!S_ISREG(st.st_mode)) return Error(fill("{} is no longer a restored file", display(item.path)));
            TRY(check_unchanged(item.path, sha256_hex(item.applied), "{} changed during undo rollback"));
            if (::unlink(item.path.c_str()) != 0) return storage::io_error(errno);
        } else if (item.kind == k_created_directory) {
            if (::mkdir(item.path.c_str(), 0777) != 0) return storage::io_error(errno);
        } else {
            fs::path parent = TRY(parent_of(item.path, "Undo rollback target has no parent"));
            TempFile temp = TRY(TempFile::create(parent, ".corvane-undo-rollback-"));
            TRY(temp.write_and_sync(item.applied, item.permissions));
            if (item.kind == k_created) {
                TRY(temp.move_no_replace(item.path));
            } else {
                if (!item.restored_hash) return Error("Undo rollback integrity metadata is missing");
                struct stat st = TRY(existing_metadata(item.path));
                if (!S_ISREG(st.st_mode) || TRY(current_hash(item.path)) != *item.restored_hash)
                    return Error(fill("{} changed before undo rollback", display(item.path)));
                TRY(temp.replace(item.path));
            }
            sync_directory(parent);
        }
    }
    return {};
}

Result<std::string> UndoVault::apply_workspace(std::vector<workspace::PreparedAgentChange> changes) {
    const std::string group_id = uuid_v4();

    // Plan and stage everything; nothing is journaled or written yet.
    std::vector<Plan> plans;
    plans.reserve(changes.size());
    for (auto& change : changes) plans.push_back(TRY(plan_change(std::move(change))));

    // Journal the whole group before the first user file is touched. The rows are committed in
    // one transaction, so a crash part-way leaves the whole group or none of it (backups written
    // before the crash are orphans that the next clean-up deletes).
    TRY(m_db->exec("BEGIN IMMEDIATE;"));
    std::vector<std::string> entry_ids;
    auto abandon = [&](Error error) -> Error {
        (void)m_db->exec("ROLLBACK;");
        for (const auto& id : entry_ids) ::unlink((m_backup_dir / (id + ".cvb")).c_str());
        (void)remove_group(group_id);
        return error;
    };
    for (const auto& plan : plans) {
        NewEntry entry;
        entry.kind = plan.kind;
        entry.content = plan.backup;
        entry.source_hash = plan.source_hash;
        entry.written_hash = plan.written_hash;
        entry.path = plan.path;
        entry.group_id = group_id;
        entry.permission_mode = plan.permission_mode;
        auto created = create_entry(entry);
        if (!created) return abandon(created.release_error());
        entry_ids.push_back(created.release_value());
    }
    if (int e = fault::check("vault.commit")) return abandon(storage::io_error(e));
    if (auto committed = m_db->exec("COMMIT;"); !committed) return abandon(committed.release_error());
    fault::step("vault.journaled");

    std::vector<AppliedStep> applied;
    for (auto& plan : plans) {
        if (auto done = execute(plan); !done) {
            std::optional<Error> rollback_error;
            for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
                if (auto undone = roll_back_step(*it); !undone) {
                    rollback_error = undone.release_error();
                    break;
                }
            }
            (void)remove_group(group_id);
            if (rollback_error)
                return Error(fill2("Agent Apply failed and rollback also failed ({}). Inspect the workspace before "
                                   "continuing: {}",
                                   rollback_error->text, done.error_text()));
            return Error("Agent Apply failed and prior files were restored: " + done.error_text());
        }
        sync_directory(plan.path.parent_path());
        fault::step("vault.apply_step");
        applied.push_back({plan.path, plan.backup, plan.kind, plan.file_mode, plan.written_hash});
    }
    (void)cleanup();
    return group_id;
}

Result<std::string> UndoVault::undo_by_id(const std::string& id, const ClipboardWriter& write_clipboard) {
    TRY(cleanup());
    Statement* newest = TRY(m_db->prepare(
        "SELECT id, kind, path, backup_path, source_hash, written_hash, group_id FROM undo_entry"
        " WHERE COALESCE(group_id, id) = ?1 ORDER BY created_at DESC, rowid DESC LIMIT 1"));
    newest->bind(1, std::string_view(id));
    if (!TRY(newest->step())) return Error("There is nothing to undo");
    const auto entry_id = newest->column_text(0).value_or("");
    const auto kind = newest->column_text(1).value_or("");
    const auto path = newest->column_text(2);
    const auto backup_path = newest->column_text(3).value_or("");
    const auto source_hash = newest->column_text(4).value_or("");
    const auto written_hash = newest->column_text(5).value_or("");
    const auto group = newest->column_text(6);
    newest->reset();
    if (group) return undo_group(*group);

    std::vector<uint8_t> content = TRY(decrypt_backup(backup_path));
    std::string text(content.begin(), content.end());
    if (sha256_hex(text) != source_hash) return Error("The encrypted undo backup does not match its metadata");
    if (kind == "text-file") {
        if (!path) return Error("Undo file path is missing");
        const fs::path file(*path);
        struct stat st = TRY(existing_metadata(file));
        if (!S_ISREG(st.st_mode)) return Error("The undo target is no longer the original regular file");
        if (TRY(current_hash(file)) != written_hash)
            return Error("The file changed after Corvane applied it, so undo was stopped.");
        fs::path parent = TRY(parent_of(file, "The source file has no parent"));
        TempFile temp = TRY(TempFile::create(parent, ".corvane-undo-"));
        TRY(temp.write_and_sync(text, st.st_mode & 0xffff));
        TRY(temp.replace(file));
        sync_directory(parent);
        (void)remove_entry(entry_id);
        return std::string("The original file was restored.");
    }
    if (!workspace::interim::is_valid_utf8(text)) return Error("The encrypted undo text is invalid");
    TRY(write_clipboard(text));
    (void)remove_entry(entry_id);
    return std::string("The original text is on the clipboard. Paste it to restore manually.");
}

Result<std::string> UndoVault::undo_group(const std::string& group_id) {
    struct Row {
        std::string kind, path, backup_path, source_hash, written_hash;
        std::optional<int64_t> permission_mode;
    };
    std::vector<Row> rows;
    size_t row_count = 0;
    Statement* select = TRY(m_db->prepare(
        "SELECT kind, path, backup_path, source_hash, written_hash, permission_mode FROM undo_entry"
        " WHERE group_id = ?1 ORDER BY rowid"));
    select->bind(1, std::string_view(group_id));
    while (TRY(select->step())) {
        ++row_count;
        Row row;
        auto kind = select->column_text(0), path = select->column_text(1), backup = select->column_text(2),
             source = select->column_text(3), written = select->column_text(4);
        bool mode_ok = select->column_is_null(5) ||
                       (select->column_int(5) >= 0 && select->column_int(5) <= int64_t{UINT32_MAX});
        if (!kind || !path || !backup || !source || !written || !mode_ok) continue;
        row = {*kind, *path, *backup, *source, *written, std::nullopt};
        if (!select->column_is_null(5)) row.permission_mode = select->column_int(5);
        rows.push_back(std::move(row));
    }
    select->reset();
    if (rows.empty()) return Error("The Agent undo group is empty");
    // Undoing part of a group and then dropping the whole group would lose the unread rows.
    if (rows.size() != row_count) return Error("The Agent undo group is damaged. Nothing was undone.");

    std::vector<UndoEntry> entries;
    for (const auto& row : rows) {
        UndoEntry entry;
        entry.kind = row.kind;
        entry.path = row.path;
        entry.written_hash = row.written_hash;
        std::vector<uint8_t> backup = TRY(decrypt_backup(row.backup_path));
        entry.backup.assign(backup.begin(), backup.end());
        if (sha256_hex(entry.backup) != row.source_hash)
            return Error("An Agent undo backup does not match its metadata");
        if (entry.kind == k_created_directory) {
            struct stat st = TRY(existing_metadata(entry.path));
            if (!S_ISDIR(st.st_mode)) return Error(fill("{} is no longer an applied directory", display(entry.path)));
        } else if (entry.kind == k_deleted) {
            if (TRY(metadata(entry.path)))
                return Error(fill("{} exists after Corvane deleted it, so the entire Agent undo was stopped.",
                                  display(entry.path)));
            if (!row.permission_mode) return Error("Deleted file permission metadata is missing");
            entry.applied = entry.backup;
            entry.permissions = static_cast<uint32_t>(*row.permission_mode) & 0xffff;
        } else {
            struct stat st = TRY(existing_metadata(entry.path));
            if (!S_ISREG(st.st_mode))
                return Error(fill("{} is no longer the applied regular file", display(entry.path)));
            TRY(check_unchanged(entry.path, entry.written_hash,
                                "{} changed after Corvane applied it, so the entire Agent undo was stopped."));
            entry.applied = TRY(workspace::interim::read_whole(entry.path));
            entry.permissions = st.st_mode & 0xffff;
        }
        entries.push_back(std::move(entry));
    }

    for (auto& entry : entries) {
        if (entry.kind == k_created || entry.kind == k_created_directory) continue;
        fs::path parent = TRY(parent_of(entry.path, "Agent undo target has no parent"));
        TempFile temp = TRY(TempFile::create(parent, ".corvane-agent-undo-"));
        TRY(temp.write_and_sync(entry.backup, entry.permissions));
        entry.staged.emplace(std::move(temp));
    }

    std::vector<RestoredItem> restored;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        UndoEntry& entry = *it;
        if (auto done = restore(entry); !done) {
            if (auto rolled = rollback_workspace_undo(restored); !rolled)
                return Error(fill2("Agent undo failed and rollback also failed ({}). Inspect the workspace before "
                                   "continuing: {}",
                                   rolled.error_text(), done.error_text()));
            return Error("Agent undo failed and prior files were returned to their applied versions: " +
                         done.error_text());
        }
        sync_directory(entry.path.parent_path());
        fault::step("vault.undo_step");
        RestoredItem item{entry.kind, entry.path, entry.applied, entry.permissions, std::nullopt};
        if (entry.kind == k_file || entry.kind == k_deleted) item.restored_hash = sha256_hex(entry.backup);
        restored.push_back(std::move(item));
    }
    (void)remove_group(group_id);
    return "Restored " + std::to_string(rows.size()) + " filesystem changes from the Agent session.";
}

}  // namespace corvane::vault
