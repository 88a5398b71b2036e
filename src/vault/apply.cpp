// Journaled Apply of a prepared change list, undo of journal groups and lone entries, and the
// recovery of both when a crash cut them short.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "lib/fault.h"
#include "lib/message.h"
#include "lib/random.h"
#include "lib/utf8.h"
#include "text_file/text_file.h"
#include "vault/sqlite.h"
#include "vault/place.h"
#include "vault/undo_vault.h"

namespace stdfs = std::filesystem;

namespace corvane::vault {

namespace {

using text_file::sha256_hex;

constexpr char k_created_directory[] = "workspace-created-directory";
constexpr char k_created[] = "workspace-created";
constexpr char k_deleted[] = "workspace-deleted";
constexpr char k_file[] = "workspace-file";

constexpr char k_applying[] = "applying";
constexpr char k_undoing[] = "undoing";
constexpr char k_complete[] = "complete";

// What recovery has done with an entry of a group a crash cut short (the `recovery` column).
constexpr char k_returned[] = "returned";            // done: nothing is left to do for it
constexpr char k_left_as_found[] = "left-as-found";  // its file stays; its original is still to be kept

Result<struct stat> existing_metadata(const Place& place) {
    auto st = TRY(metadata_at(place));
    if (!st) return fs::os_error(ENOENT);
    return *st;
}

Result<void> must_be_absent(const Place& place, const char* exists_text) {
    if (TRY(metadata_at(place))) return Error(fill(exists_text, fs::display_path(place.path)));
    return {};
}

Result<void> check_unchanged(const Place& place, const std::string& expected, const char* changed) {
    if (TRY(hash_at(place)) != expected) return Error(fill(changed, fs::display_path(place.path)));
    return {};
}

// The directory that holds a place, as the place for temporary files beside it.
Place directory_of(const Place& place) { return Place{place.dir, ".", place.path.parent_path()}; }

// The directories whose entries an Apply or undo changed, each synced once after its last change
// and before the journal records the end of the operation. Until then the group is unfinished in
// the journal, and the next start puts back whatever part of it a crash left.
class DirectorySyncs {
public:
    DirectorySyncs() = default;
    DirectorySyncs(const DirectorySyncs&) = delete;
    DirectorySyncs& operator=(const DirectorySyncs&) = delete;

    void add(const Place& place) {
        struct stat st;
        if (::fstat(place.dir_fd(), &st) != 0) {
            sync_place_directory(place);
            return;
        }
        m_dirs.emplace(std::make_pair(st.st_dev, st.st_ino), place.dir);
        // Each directory held here keeps a descriptor open; syncing early bounds them.
        if (m_dirs.size() >= k_max_held) sync_all();
    }
    void sync_all() {
        for (const auto& [id, dir] : m_dirs) (void)fs::sync_fd(dir->get());
        m_dirs.clear();
    }

private:
    static constexpr size_t k_max_held = 256;
    std::map<std::pair<dev_t, ino_t>, std::shared_ptr<const fs::UniqueFd>> m_dirs;
};

// Temporary files in users' folders are recorded in the journal before they are created, so that
// the next start can remove what a crash left behind. Every record goes when the operation ends:
// by then each staged file was moved into place or deleted. Declare it before the files it stages.
class Stager {
public:
    explicit Stager(Database& db) : m_db(db) {}
    Stager(const Stager&) = delete;
    Stager& operator=(const Stager&) = delete;
    ~Stager() {
        if (m_recorded) (void)m_db.exec("DELETE FROM staged_file;");
    }

    // Records every path in one transaction.
    Result<void> record(const std::vector<stdfs::path>& paths) {
        if (paths.empty()) return {};
        m_recorded = true;
        TRY(m_db.exec("BEGIN IMMEDIATE;"));
        for (const auto& path : paths) {
            auto insert = m_db.prepare("INSERT OR IGNORE INTO staged_file (path) VALUES (?1)");
            Result<void> done = insert ? (*insert)->bind(1, std::string_view(path.native())).run()
                                       : Result<void>(insert.release_error());
            if (!done) {
                (void)m_db.exec("ROLLBACK;");
                return done;
            }
        }
        if (int e = fault::check("vault.stage_record")) {
            (void)m_db.exec("ROLLBACK;");
            return fs::os_error(e);
        }
        TRY(m_db.exec("COMMIT;"));
        fault::step("vault.staged_recorded");
        return {};
    }

    // Creates the recorded `name` in `dir`, or records and creates another when it is taken.
    Result<fs::TempFile> create(const Place& dir, std::string name, std::string_view prefix) {
        for (int attempt = 0; attempt < 32; ++attempt) {
            if (attempt > 0) {
                name = fs::temporary_name(prefix);
                TRY(record({dir.path / name}));
            }
            auto temp = fs::TempFile::create_named(dir.dir, dir.path, name);
            if (temp || !temp.error().is_os(EEXIST)) return temp;
        }
        return fs::os_error(EEXIST);
    }

    // One file beside `target` holding `bytes`, synced.
    Result<fs::TempFile> stage_beside(const Place& target, std::string_view prefix, std::string_view bytes,
                                  std::optional<uint32_t> mode) {
        const Place dir = directory_of(target);
        std::string name = fs::temporary_name(prefix);
        TRY(record({dir.path / name}));
        fs::TempFile temp = TRY(create(dir, std::move(name), prefix));
        TRY(temp.write_and_sync(bytes, mode));
        fault::step("vault.temp_synced");
        return temp;
    }

private:
    Database& m_db;
    bool m_recorded = false;
};

// Files staged in one go: every name is recorded in one transaction, then each file is created,
// written and synced.
struct StageRequest {
    Place dir;
    std::string name;
    std::string_view bytes;
    std::optional<uint32_t> mode;
    std::optional<fs::TempFile>* into;
};

Result<void> stage_all(Stager& stager, std::vector<StageRequest>& requests, std::string_view prefix) {
    std::vector<stdfs::path> paths;
    for (auto& request : requests) {
        request.name = fs::temporary_name(prefix);
        paths.push_back(request.dir.path / request.name);
    }
    TRY(stager.record(paths));
    // The files are created here, a batch at a time (the journal is not shared between threads and
    // the batch bounds the open descriptors), and each batch is written and synced by several
    // threads at once, so that the syncs overlap. Every file is synced before this returns.
    constexpr size_t k_batch = 64;
    constexpr size_t k_threads = 8;
    for (size_t first = 0; first < requests.size(); first += k_batch) {
        const size_t end = std::min(requests.size(), first + k_batch);
        std::vector<fs::TempFile> batch;
        batch.reserve(end - first);
        for (size_t k = first; k < end; ++k)
            batch.push_back(TRY(stager.create(requests[k].dir, requests[k].name, prefix)));
        std::vector<std::optional<Error>> errors(batch.size());
        std::atomic<size_t> next{0};
        auto work = [&] {
            for (size_t k; (k = next.fetch_add(1)) < batch.size();) {
                try {
                    if (auto done = batch[k].write_and_sync(requests[first + k].bytes, requests[first + k].mode); !done)
                        errors[k] = done.release_error();
                    else
                        fault::step("vault.temp_synced");
                } catch (...) {
                    errors[k] = Error("Staging a file failed");
                }
            }
        };
        std::vector<std::thread> helpers;
        try {
            for (size_t t = 1; t < std::min(k_threads, batch.size()); ++t) helpers.emplace_back(work);
        } catch (const std::system_error&) {
            // Fewer helpers: the files they would have taken are written here.
        }
        work();
        for (auto& t : helpers) t.join();
        for (auto& error : errors)
            if (error) return std::move(*error);
        for (size_t k = first; k < end; ++k) requests[k].into->emplace(std::move(batch[k - first]));
    }
    return {};
}

struct Plan {
    stdfs::path path;
    std::string backup;
    std::string source_hash;
    std::string written_hash;
    std::optional<uint32_t> permission_mode;
    std::string kind;
    std::optional<uint32_t> file_mode;
    std::string content;             // the new content, staged before the journal is written
    std::optional<Place> stage_dir;  // the nearest existing directory of the target
    std::optional<fs::TempFile> staged;
};

struct AppliedStep {
    stdfs::path path;
    std::string backup;
    std::string kind;
    std::optional<uint32_t> file_mode;
    std::string written_hash;
};

// New content is staged in the nearest directory that exists now, which for a file in a directory
// this Apply creates is an ancestor of its target.
Result<Place> staging_directory(const stdfs::path& target) {
    stdfs::path current = target.parent_path();
    if (current.empty() || current == target) return Error("An Agent target has no parent directory");
    for (;;) {
        struct stat st;
        if (::lstat(current.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return Error("Agent temporary parent is not a regular directory");
            return locate_directory(current);
        }
        if (errno != ENOENT) return fs::os_error(errno);
        stdfs::path parent = current.parent_path();
        if (parent.empty() || parent == current) return Error("Agent target has no existing parent directory");
        current = std::move(parent);
    }
}

Result<Plan> plan_change(workspace::PreparedAgentChange&& change) {
    const std::string empty_hash = sha256_hex("");
    return std::visit(
        [&](auto&& op) -> Result<Plan> {
            using T = std::decay_t<decltype(op)>;
            Plan plan;
            if constexpr (std::is_same_v<T, workspace::PreparedAgentChange::Write>) {
                const auto& original = op.original;
                if (original.read_only) return Error(fill("{} is read-only", fs::display_path(original.source)));
                const Place place = TRY(locate(original.source, "An Agent target has no parent directory"));
                struct stat st = TRY(existing_metadata(place));
                if (!S_ISREG(st.st_mode)) return Error("An Agent target is no longer a regular file");
                TRY(check_unchanged(place, original.hash, "{} changed before Apply. No Agent files were modified."));
                plan.path = original.source;
                plan.backup = std::move(op.original.bytes);
                plan.source_hash = original.hash;
                plan.written_hash = sha256_hex(op.bytes);
                plan.permission_mode = original.mode;
                plan.kind = k_file;
                plan.file_mode = st.st_mode & 0xffff;
                plan.content = std::move(op.bytes);
                plan.stage_dir = directory_of(place);
            } else if constexpr (std::is_same_v<T, workspace::PreparedAgentChange::Create>) {
                struct stat st;
                if (::stat(op.target.c_str(), &st) == 0) return Error(fill("{} already exists", fs::display_path(op.target)));
                plan.path = op.target;
                plan.source_hash = empty_hash;
                plan.written_hash = sha256_hex(op.bytes);
                plan.kind = k_created;
                plan.content = std::move(op.bytes);
                plan.stage_dir = TRY(staging_directory(plan.path));
            } else if constexpr (std::is_same_v<T, workspace::PreparedAgentChange::Delete>) {
                const auto& original = op.original;
                const Place place = TRY(locate(original.source, "An Agent target has no parent directory"));
                struct stat st = TRY(existing_metadata(place));
                if (!S_ISREG(st.st_mode)) return Error("An Agent deletion target is no longer a regular file");
                TRY(check_unchanged(place, original.hash, "{} changed before Apply. No Agent files were modified."));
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

// One step of an Apply. The target's directory is opened afresh without following a link, so
// a directory that the user replaced by a link since the review is refused, not written through.
// The directory is synced later, through `syncs`.
Result<void> execute(Plan& plan, DirectorySyncs& syncs) {
    const Place place = TRY(locate(plan.path, "An Agent target has no parent directory"));
    if (plan.kind == k_created_directory) {
        TRY(must_be_absent(place, "{} was created during Apply"));
        if (int e = fault::check("vault.mkdir")) return fs::os_error(e);
        if (::mkdirat(place.dir_fd(), place.name.c_str(), 0777) != 0) return fs::os_error(errno);
    } else if (plan.kind == k_created) {
        TRY(must_be_absent(place, "{} was created during Apply"));
        if (!plan.staged) return Error("Agent temporary file is missing");
        TRY(plan.staged->move_no_replace(place.dir_fd(), place.name));
    } else if (plan.kind == k_deleted) {
        struct stat st = TRY(existing_metadata(place));
        if (!S_ISREG(st.st_mode)) return Error("An Agent deletion target is no longer a regular file");
        TRY(check_unchanged(place, plan.source_hash, "{} changed during Apply"));
        if (int e = fault::check("vault.unlink")) return fs::os_error(e);
        if (::unlinkat(place.dir_fd(), place.name.c_str(), 0) != 0) return fs::os_error(errno);
    } else {
        struct stat st = TRY(existing_metadata(place));
        if (!S_ISREG(st.st_mode)) return Error("An Agent target is no longer a regular file");
        TRY(check_unchanged(place, plan.source_hash, "{} changed during Apply"));
        if (!plan.staged) return Error("Agent temporary file is missing");
        TRY(plan.staged->replace(place.dir_fd(), place.name));
    }
    syncs.add(place);
    return {};
}

Result<void> roll_back_step(const AppliedStep& step, Stager& stager) {
    const Place place = TRY(locate(step.path, "Rollback target has no parent"));
    if (step.kind == k_created) {
        struct stat st = TRY(existing_metadata(place));
        if (!S_ISREG(st.st_mode) || TRY(hash_at(place)) != step.written_hash)
            return Error(fill("{} changed before Apply rollback", fs::display_path(step.path)));
        if (::unlinkat(place.dir_fd(), place.name.c_str(), 0) != 0) return fs::os_error(errno);
    } else if (step.kind == k_deleted) {
        fs::TempFile temp = TRY(stager.stage_beside(place, ".corvane-rollback-", step.backup, step.file_mode));
        TRY(temp.move_no_replace(place.dir_fd(), place.name));
    } else if (step.kind == k_file) {
        struct stat st = TRY(existing_metadata(place));
        if (!S_ISREG(st.st_mode)) return Error(fill("{} is no longer a regular file", fs::display_path(step.path)));
        TRY(check_unchanged(place, step.written_hash, "{} changed before Apply rollback"));
        fs::TempFile temp = TRY(stager.stage_beside(place, ".corvane-rollback-", step.backup, st.st_mode & 0xffff));
        if (int e = fault::check("vault.rollback_replace")) return fs::os_error(e);
        TRY(temp.replace(place.dir_fd(), place.name));
    } else {
        if (::unlinkat(place.dir_fd(), place.name.c_str(), AT_REMOVEDIR) != 0) return fs::os_error(errno);
    }
    sync_place_directory(place);
    return {};
}

struct UndoEntry {
    std::string kind;
    stdfs::path path;
    std::string backup;
    std::string applied;
    std::string written_hash;
    std::optional<fs::TempFile> staged;
    std::optional<uint32_t> permissions;
};

// One step of a group undo; the directory is synced later, through `syncs`.
Result<void> restore(UndoEntry& entry, DirectorySyncs& syncs) {
    const Place place = TRY(locate(entry.path, "Agent undo target has no parent"));
    if (entry.kind == k_created_directory) {
        struct stat st = TRY(existing_metadata(place));
        if (!S_ISDIR(st.st_mode)) return Error(fill("{} is no longer a directory", fs::display_path(entry.path)));
        if (::unlinkat(place.dir_fd(), place.name.c_str(), AT_REMOVEDIR) != 0) return fs::os_error(errno);
    } else if (entry.kind == k_deleted) {
        TRY(must_be_absent(place, "{} was recreated during Agent undo"));
        if (!entry.staged) return Error("Agent undo temporary file is missing");
        TRY(entry.staged->move_no_replace(place.dir_fd(), place.name));
    } else {
        struct stat st = TRY(existing_metadata(place));
        if (!S_ISREG(st.st_mode)) return Error(fill("{} is no longer the applied regular file", fs::display_path(entry.path)));
        TRY(check_unchanged(place, entry.written_hash, "{} changed during Agent undo"));
        if (entry.kind == k_created) {
            if (int e = fault::check("vault.unlink")) return fs::os_error(e);
            if (::unlinkat(place.dir_fd(), place.name.c_str(), 0) != 0) return fs::os_error(errno);
        } else {
            if (!entry.staged) return Error("Agent undo temporary file is missing");
            TRY(entry.staged->replace(place.dir_fd(), place.name));
        }
    }
    syncs.add(place);
    return {};
}

// One step a group undo carried out, kept to return the file to its applied version.
struct RestoredItem {
    std::string kind;
    stdfs::path path;
    std::string applied;  // what the Apply had left there
    std::optional<uint32_t> permissions;
    std::optional<std::string> restored_hash;  // of what the undo wrote, for restored file contents
};

// Walks the items from the last to the first; the first failure is returned.
Result<void> rollback_workspace_undo(const std::vector<RestoredItem>& restored, Stager& stager) {
    for (auto it = restored.rbegin(); it != restored.rend(); ++it) {
        const RestoredItem& item = *it;
        const Place place = TRY(locate(item.path, "Undo rollback target has no parent"));
        if (item.kind == k_deleted) {
            struct stat st = TRY(existing_metadata(place));
            if (!S_ISREG(st.st_mode)) return Error(fill("{} is no longer a restored file", fs::display_path(item.path)));
            TRY(check_unchanged(place, sha256_hex(item.applied), "{} changed during undo rollback"));
            if (::unlinkat(place.dir_fd(), place.name.c_str(), 0) != 0) return fs::os_error(errno);
        } else if (item.kind == k_created_directory) {
            if (::mkdirat(place.dir_fd(), place.name.c_str(), 0777) != 0) return fs::os_error(errno);
        } else {
            fs::TempFile temp =
                TRY(stager.stage_beside(place, ".corvane-undo-rollback-", item.applied, item.permissions));
            if (item.kind == k_created) {
                TRY(temp.move_no_replace(place.dir_fd(), place.name));
            } else {
                if (!item.restored_hash) return Error("Undo rollback integrity metadata is missing");
                struct stat st = TRY(existing_metadata(place));
                if (!S_ISREG(st.st_mode) || TRY(hash_at(place)) != *item.restored_hash)
                    return Error(fill("{} changed before undo rollback", fs::display_path(item.path)));
                TRY(temp.replace(place.dir_fd(), place.name));
            }
        }
        sync_place_directory(place);
    }
    return {};
}

Result<void> set_group_state(Database& db, const std::string& group_id, const char* state) {
    Statement* update = TRY(db.prepare("UPDATE undo_entry SET state = ?2 WHERE group_id = ?1"));
    return update->bind(1, std::string_view(group_id)).bind(2, std::string_view(state)).run();
}

// Records what recovery did with one entry; the commit is durable before the caller goes on.
Result<void> set_recovery(Database& db, const std::string& entry_id, const char* recovery) {
    Statement* update = TRY(db.prepare("UPDATE undo_entry SET recovery = ?2 WHERE id = ?1"));
    return update->bind(1, std::string_view(entry_id)).bind(2, std::string_view(recovery)).run();
}

// An Apply about to write `path` decides, for every entry of a group a crash cut short that
// recovery has not yet finished, that the file at `path` stays as this Apply leaves it (for a
// directory such a group created, anything inside it): a kept original is all that is still to be
// done for it, and for what the group created nothing. Written in the Apply's own transaction, it
// outlives the Apply's group, whatever pruning removes later.
Result<void> supersede_unrecovered(Database& db, const std::string& path, const std::string& group_id) {
    Statement* update = TRY(db.prepare(
        "UPDATE undo_entry SET recovery = CASE WHEN kind IN ('workspace-file', 'workspace-deleted')"
        " THEN 'left-as-found' ELSE 'returned' END"
        " WHERE recovery IS NULL AND state != 'complete' AND group_id IS NOT NULL AND group_id != ?2 AND path IS NOT NULL"
        " AND (path = ?1 OR (kind = 'workspace-created-directory' AND substr(?1, 1, length(path) + 1) = path || '/'))"));
    return update->bind(1, std::string_view(path)).bind(2, std::string_view(group_id)).run();
}

// What the recovery of one journal row found.
enum class Recovered { Restored, AlreadyOriginal, LeftAsFound };

// Brings one file of a group back to what it held before the Apply: the state both an Apply
// rolled back and an undo completed end in. Only a file that holds exactly what the Apply wrote
// is changed; a file that holds anything else is left as found.
Result<Recovered> return_to_original(const std::string& kind, const stdfs::path& path, const std::string& backup,
                                     const std::string& source_hash, const std::string& written_hash,
                                     std::optional<uint32_t> permission_mode, Stager& stager) {
    auto located = locate(path, "Agent undo target has no parent");
    if (!located) {
        // A missing directory on the way: what the Apply created there is gone with it, and what
        // it changed there was moved away since.
        struct stat parent;
        if (::lstat(path.parent_path().c_str(), &parent) != 0 && errno == ENOENT)
            return kind == k_created || kind == k_created_directory ? Recovered::AlreadyOriginal : Recovered::LeftAsFound;
        return located.release_error();
    }
    const Place place = located.release_value();
    const auto st = TRY(metadata_at(place));
    if (kind == k_created_directory) {
        if (!st) return Recovered::AlreadyOriginal;
        if (!S_ISDIR(st->st_mode)) return Recovered::LeftAsFound;
        if (::unlinkat(place.dir_fd(), place.name.c_str(), AT_REMOVEDIR) != 0) {
            if (errno == ENOTEMPTY || errno == EEXIST) return Recovered::LeftAsFound;
            return fs::os_error(errno);
        }
    } else if (kind == k_created) {
        if (!st) return Recovered::AlreadyOriginal;
        if (!S_ISREG(st->st_mode) || TRY(hash_at(place)) != written_hash) return Recovered::LeftAsFound;
        if (::unlinkat(place.dir_fd(), place.name.c_str(), 0) != 0) return fs::os_error(errno);
    } else if (kind == k_deleted) {
        if (st) {
            if (S_ISREG(st->st_mode) && TRY(hash_at(place)) == source_hash) return Recovered::AlreadyOriginal;
            return Recovered::LeftAsFound;
        }
        if (!permission_mode) return Error("Deleted file permission metadata is missing");
        fs::TempFile temp = TRY(stager.stage_beside(place, ".corvane-agent-undo-", backup, *permission_mode & 0xffff));
        TRY(temp.move_no_replace(place.dir_fd(), place.name));
    } else {
        if (!st || !S_ISREG(st->st_mode)) return Recovered::LeftAsFound;
        const std::string current = TRY(hash_at(place));
        if (current == source_hash) return Recovered::AlreadyOriginal;
        if (current != written_hash) return Recovered::LeftAsFound;
        fs::TempFile temp = TRY(stager.stage_beside(place, ".corvane-agent-undo-", backup, st->st_mode & 0xffff));
        TRY(temp.replace(place.dir_fd(), place.name));
    }
    sync_place_directory(place);
    return Recovered::Restored;
}

// The paths named by journal entries written after the group's own. A later Apply changed them
// after the group was cut short (its recovery was blocked in between), so what they hold now is
// that Apply's result, or what the user made of it: the group's rollback must not touch them.
// Retention removes older groups first, so the later entries outlive the group they follow; an
// undone later group left its files as that Apply had found them.
Result<std::set<std::string>> paths_changed_later(Database& db, const std::string& group_id) {
    Statement* select = TRY(db.prepare(
        "SELECT DISTINCT path FROM undo_entry WHERE path IS NOT NULL"
        " AND rowid > (SELECT MAX(rowid) FROM undo_entry WHERE group_id = ?1)"));
    select->bind(1, std::string_view(group_id));
    std::set<std::string> paths;
    while (TRY(select->step()))
        if (auto path = select->column_text(0)) paths.insert(std::move(*path));
    select->reset();
    return paths;
}

// Whether a later entry names `path`, or, for a directory the group created, anything inside it.
bool changed_later(const std::set<std::string>& later, const std::string& kind, const std::string& path) {
    if (later.count(path)) return true;
    if (kind != k_created_directory) return false;
    const std::string inside = path + "/";
    auto next = later.lower_bound(inside);
    return next != later.end() && next->compare(0, inside.size(), inside) == 0;
}

// The deepest directory that holds every one of `paths`.
stdfs::path common_directory(const std::vector<stdfs::path>& paths) {
    std::optional<stdfs::path> common;
    for (const auto& path : paths) {
        const stdfs::path dir = path.parent_path();
        if (!common) {
            common = dir;
            continue;
        }
        stdfs::path shared;
        for (auto a = common->begin(), b = dir.begin(); a != common->end() && b != dir.end() && *a == *b; ++a, ++b)
            shared /= *a;
        common = std::move(shared);
    }
    return common.value_or(stdfs::path());
}

// Copies the original bytes of a file that recovery left as found to
// <home>/recovered/<group>/<its path below `common`> and answers where it is. No link is followed
// on the way: a link or a non-directory there stops the copy, named in the error, and nothing
// outside the home is made or changed. The copy is staged beside its name and moved there only
// when whole and synced, so the name never holds part of an original; a name taken by the same
// bytes (an earlier start that stopped after placing it) is the copy, any other is refused.
Result<stdfs::path> keep_original(const stdfs::path& home, const std::string& group_id, const stdfs::path& common,
                                  const stdfs::path& path, std::string_view bytes, Stager& stager) {
    stdfs::path relative = path.lexically_relative(common);
    if (relative.empty() || *relative.begin() == "..") relative = path.relative_path();
    const stdfs::path folder = stdfs::path("recovered") / group_id / relative.parent_path();
    auto dir = std::make_shared<const fs::UniqueFd>(TRY(fs::make_directory_beneath(home, folder, 0700)));
    const Place target{std::move(dir), relative.filename().native(), home / folder / relative.filename()};
    fs::TempFile temp = TRY(stager.stage_beside(target, ".corvane-recovered-", bytes, 0600));
    if (auto placed = temp.move_no_replace(target.dir_fd(), target.name); !placed) {
        if (!placed.error().is_os(EEXIST)) return placed.release_error();
        const std::string taken = fill("{} already exists with other content", fs::display_path(target.path));
        fs::RegularFile existing = TRY(fs::open_regular_at(target.dir_fd(), target.name, target.path));
        if (TRY(fs::read_limited(existing.fd.get(), bytes.size(), taken)) != bytes) return Error(taken);
        TRY(fs::sync_fd(existing.fd.get()));
    }
    TRY(fs::sync_fd(target.dir_fd()));
    return target.path;
}

}  // namespace

Result<std::string> UndoVault::apply_workspace(std::vector<workspace::PreparedAgentChange> changes) {
    TRY(follow_home());
    const std::string group_id = uuid_v4();
    Stager stager(*m_db);

    // Plan and stage everything; nothing is journaled or written yet.
    std::vector<Plan> plans;
    plans.reserve(changes.size());
    for (auto& change : changes) plans.push_back(TRY(plan_change(std::move(change))));
    std::vector<StageRequest> requests;
    for (auto& plan : plans) {
        if (!plan.stage_dir) continue;
        std::optional<uint32_t> mode = plan.kind == k_file ? plan.file_mode : std::nullopt;
        requests.push_back({*plan.stage_dir, {}, plan.content, mode, &plan.staged});
    }
    TRY(stage_all(stager, requests, ".corvane-agent-"));
    for (auto& plan : plans) std::string().swap(plan.content);

    // Journal the whole group before the first user file is touched. The rows are committed in
    // one transaction, so a crash part-way leaves the whole group or none of it (backups written
    // before the crash are orphans that the next clean-up deletes). The group stays "applying"
    // until its last file is written, so that the next start can roll back an Apply that a crash
    // cut short.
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
        entry.state = k_applying;
        entry.caller_syncs_directory = true;
        auto created = create_entry(entry);
        if (!created) return abandon(created.release_error());
        entry_ids.push_back(created.release_value());
        if (auto superseded = supersede_unrecovered(*m_db, utf8::lossy(plan.path.native()), group_id); !superseded)
            return abandon(superseded.release_error());
    }
    // Every backup's name is durable before the rows that point at them are committed.
    (void)fs::sync_dir(m_backup_dir);
    if (int e = fault::check("vault.commit")) return abandon(fs::os_error(e));
    if (auto committed = m_db->exec("COMMIT;"); !committed) return abandon(committed.release_error());
    fault::step("vault.journaled");

    std::vector<AppliedStep> applied;
    std::optional<Error> failure;
    DirectorySyncs syncs;
    for (auto& plan : plans) {
        if (auto done = execute(plan, syncs); !done) {
            failure = done.release_error();
            break;
        }
        fault::step("vault.apply_step");
        applied.push_back({plan.path, plan.backup, plan.kind, plan.file_mode, plan.written_hash});
    }
    syncs.sync_all();
    if (!failure) {
        const int fault_error = fault::check("vault.complete");
        Result<void> marked = fault_error ? Result<void>(fs::os_error(fault_error)) : set_group_state(*m_db, group_id, k_complete);
        if (marked) {
            fault::step("vault.completed");
            (void)cleanup();
            return group_id;
        }
        // An Apply the journal does not know as complete would be rolled back at the next start.
        failure = marked.release_error();
    }

    // The rollback goes on past a step that fails, so that every other file is restored; the
    // group and its backups are removed only when every step succeeded, since otherwise the
    // backups may be the only copy left of a user's original.
    std::optional<Error> rollback_error;
    for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
        if (auto undone = roll_back_step(*it, stager); !undone && !rollback_error) rollback_error = undone.release_error();
    }
    if (rollback_error)
        return Error(fill("Agent Apply failed and rollback also failed ({}). Inspect the workspace before "
                           "continuing: {}",
                           rollback_error->text, failure->text));
    (void)remove_group(group_id);
    return Error("Agent Apply failed and prior files were restored: " + failure->text);
}

Result<std::string> UndoVault::undo_by_id(const std::string& id, const ClipboardWriter& write_clipboard) {
    TRY(follow_home(id));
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

    std::vector<uint8_t> content = TRY(entry_backup(backup_path));
    std::string text(content.begin(), content.end());
    if (sha256_hex(text) != source_hash) return Error("The encrypted undo backup does not match its metadata");
    if (kind == "text-file") {
        if (!path) return Error("Undo file path is missing");
        Stager stager(*m_db);
        const Place place = TRY(locate(stdfs::path(*path), "The source file has no parent"));
        struct stat st = TRY(existing_metadata(place));
        if (!S_ISREG(st.st_mode)) return Error("The undo target is no longer the original regular file");
        if (TRY(hash_at(place)) != written_hash)
            return Error("The file changed after Corvane applied it, so undo was stopped.");
        fs::TempFile temp = TRY(stager.stage_beside(place, ".corvane-undo-", text, st.st_mode & 0xffff));
        TRY(temp.replace(place.dir_fd(), place.name));
        sync_place_directory(place);
        (void)remove_entry(entry_id);
        return std::string("The original file was restored.");
    }
    if (!utf8::is_valid(text)) return Error("The encrypted undo text is invalid");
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

    Stager stager(*m_db);
    std::vector<UndoEntry> entries;
    std::vector<StageRequest> requests;
    entries.reserve(rows.size());
    for (const auto& row : rows) {
        UndoEntry entry;
        entry.kind = row.kind;
        entry.path = row.path;
        entry.written_hash = row.written_hash;
        std::vector<uint8_t> backup = TRY(entry_backup(row.backup_path));
        entry.backup.assign(backup.begin(), backup.end());
        if (sha256_hex(entry.backup) != row.source_hash)
            return Error("An Agent undo backup does not match its metadata");
        const Place place = TRY(locate(entry.path, "Agent undo target has no parent"));
        if (entry.kind == k_created_directory) {
            struct stat st = TRY(existing_metadata(place));
            if (!S_ISDIR(st.st_mode)) return Error(fill("{} is no longer an applied directory", fs::display_path(entry.path)));
        } else if (entry.kind == k_deleted) {
            if (TRY(metadata_at(place)))
                return Error(fill("{} exists after Corvane deleted it, so the entire Agent undo was stopped.",
                                  fs::display_path(entry.path)));
            if (!row.permission_mode) return Error("Deleted file permission metadata is missing");
            entry.applied = entry.backup;
            entry.permissions = static_cast<uint32_t>(*row.permission_mode) & 0xffff;
        } else {
            struct stat st = TRY(existing_metadata(place));
            if (!S_ISREG(st.st_mode))
                return Error(fill("{} is no longer the applied regular file", fs::display_path(entry.path)));
            const std::string changed =
                fill("{} changed after Corvane applied it, so the entire Agent undo was stopped.", fs::display_path(entry.path));
            // One read proves the file and keeps its bytes; an Apply never wrote more than its limit.
            entry.applied = TRY(read_at(place, workspace::k_max_apply_bytes, changed));
            if (sha256_hex(entry.applied) != entry.written_hash) return Error(changed);
            entry.permissions = st.st_mode & 0xffff;
        }
        if (entry.kind != k_created && entry.kind != k_created_directory)
            requests.push_back({directory_of(place), {}, {}, entry.permissions, nullptr});
        entries.push_back(std::move(entry));
    }

    // Stage every restoration before the first file changes.
    size_t next = 0;
    for (auto& entry : entries) {
        if (entry.kind == k_created || entry.kind == k_created_directory) continue;
        requests[next].bytes = entry.backup;
        requests[next].into = &entry.staged;
        ++next;
    }
    TRY(stage_all(stager, requests, ".corvane-agent-undo-"));

    // From here a crash leaves the group "undoing", and the next start completes the undo.
    TRY(set_group_state(*m_db, group_id, k_undoing));
    fault::step("vault.undoing");

    std::vector<RestoredItem> restored;
    DirectorySyncs syncs;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        UndoEntry& entry = *it;
        if (auto done = restore(entry, syncs); !done) {
            syncs.sync_all();
            auto rolled = rollback_workspace_undo(restored, stager);
            (void)set_group_state(*m_db, group_id, k_complete);
            if (!rolled)
                return Error(fill("Agent undo failed and rollback also failed ({}). Inspect the workspace before "
                                   "continuing: {}",
                                   rolled.error_text(), done.error_text()));
            return done.error().prefixed(
                "Agent undo failed and prior files were returned to their applied versions: ");
        }
        fault::step("vault.undo_step");
        RestoredItem item{entry.kind, entry.path, entry.applied, entry.permissions, std::nullopt};
        if (entry.kind == k_file || entry.kind == k_deleted) item.restored_hash = sha256_hex(entry.backup);
        restored.push_back(std::move(item));
    }
    syncs.sync_all();
    (void)remove_group(group_id);
    return "Restored " + std::to_string(rows.size()) + " filesystem changes from the Agent session.";
}

Result<std::vector<std::string>> UndoVault::recover() {
    Stager stager(*m_db);

    // Temporary files that a crash left in users' folders.
    Statement* staged = TRY(m_db->prepare("SELECT path FROM staged_file"));
    std::vector<std::string> staged_paths;
    while (TRY(staged->step()))
        if (auto path = staged->column_text(0)) staged_paths.push_back(std::move(*path));
    staged->reset();
    for (const auto& path : staged_paths) {
        auto place = locate(stdfs::path(path), "A staged file has no parent");
        if (place) {
            auto st = metadata_at(*place);
            if (st && *st && S_ISREG((*st)->st_mode) && ::unlinkat(place->dir_fd(), place->name.c_str(), 0) == 0)
                sync_place_directory(*place);
        }
    }
    if (!staged_paths.empty()) TRY(m_db->exec("DELETE FROM staged_file;"));

    // Groups that a crash left "applying" or "undoing". Groups sealed with a key the keyring no
    // longer holds cannot be opened; they stay as they are, told once when the key went missing.
    Statement* groups = TRY(m_db->prepare(
        "SELECT group_id, MIN(state) FROM undo_entry WHERE group_id IS NOT NULL AND state != ?1 AND key_id = ?2"
        " GROUP BY group_id ORDER BY MIN(rowid)"));
    groups->bind(1, std::string_view(k_complete)).bind(2, std::string_view(m_key_id));
    std::vector<std::pair<std::string, std::string>> unfinished;
    while (TRY(groups->step())) {
        auto id = groups->column_text(0);
        if (id) unfinished.emplace_back(std::move(*id), groups->column_text(1).value_or(k_applying));
    }
    groups->reset();

    const stdfs::path home = m_backup_dir.parent_path();
    std::vector<std::string> lines;
    for (const auto& [group_id, state] : unfinished) {
        struct Row {
            std::string id, kind, path, backup_path, source_hash, written_hash;
            std::optional<int64_t> permission_mode;
            std::optional<std::string> recovery;
        };
        std::vector<Row> rows;
        Statement* select = TRY(m_db->prepare(
            "SELECT id, kind, path, backup_path, source_hash, written_hash, permission_mode, recovery FROM undo_entry"
            " WHERE group_id = ?1 ORDER BY rowid DESC"));
        select->bind(1, std::string_view(group_id));
        while (TRY(select->step())) {
            Row row{select->column_text(0).value_or(""), select->column_text(1).value_or(""),
                    select->column_text(2).value_or(""), select->column_text(3).value_or(""),
                    select->column_text(4).value_or(""), select->column_text(5).value_or(""),
                    std::nullopt, select->column_text(7)};
            if (!select->column_is_null(6)) row.permission_mode = select->column_int(6);
            rows.push_back(std::move(row));
        }
        select->reset();
        // Every entry of the group, finished or not, places its kept original: the same place
        // whichever start keeps it.
        std::vector<stdfs::path> paths;
        for (const auto& row : rows) paths.emplace_back(row.path);
        const stdfs::path common = common_directory(paths);
        const std::set<std::string> later = TRY(paths_changed_later(*m_db, group_id));

        // Newest first, so that files come back before the directories an Apply created go. Each
        // entry is marked in the journal once it is done, so no later start does it again.
        size_t restored = 0;
        size_t handled = 0;
        std::vector<std::string> left;
        std::optional<Error> failure;
        for (const auto& row : rows) {
            if (row.recovery == k_returned) continue;
            ++handled;
            auto done = [&]() -> Result<void> {
                std::vector<uint8_t> backup = TRY(decrypt_backup(row.backup_path));
                const std::string bytes(backup.begin(), backup.end());
                if (sha256_hex(bytes) != row.source_hash) return Error("An Agent undo backup does not match its metadata");
                std::optional<uint32_t> mode;
                if (row.permission_mode) mode = static_cast<uint32_t>(*row.permission_mode);
                // A file left as found by an earlier start, or that a later Apply changed, stays as
                // it is now, as a file the user changed does.
                const Recovered outcome =
                    row.recovery == k_left_as_found || changed_later(later, row.kind, row.path)
                        ? Recovered::LeftAsFound
                        : TRY(return_to_original(row.kind, row.path, bytes, row.source_hash, row.written_hash, mode, stager));
                if (outcome == Recovered::Restored) ++restored;
                if (outcome == Recovered::LeftAsFound) {
                    std::string note = fs::display_path(row.path);
                    if (row.kind == k_file || row.kind == k_deleted) {
                        // The file holds something else now, so the backup is the only copy of the
                        // original: it is kept where the user can find it before the entry is
                        // done. The decision to leave the file stands from here on, even when the
                        // copy has to wait for a later start.
                        if (row.recovery != k_left_as_found) TRY(set_recovery(*m_db, row.id, k_left_as_found));
                        auto kept = keep_original(home, group_id, common, row.path, bytes, stager);
                        if (!kept)
                            return kept.error().prefixed(
                                "changed since, left as found, and its original could not be kept: ");
                        note += " (its original is kept in " + fs::display_path(*kept) + ")";
                    }
                    left.push_back(std::move(note));
                }
                TRY(set_recovery(*m_db, row.id, k_returned));
                // The entry is done in the journal: its backup is no longer the only copy of anything.
                ::unlink(row.backup_path.c_str());
                return {};
            }();
            if (!done && !failure) failure = done.error().prefixed(fs::display_path(row.path) + ": ");
        }

        std::string line = state == k_undoing ? "Completed an unfinished Agent undo" : "Rolled back an unfinished Agent Apply";
        line += " (group " + group_id + "): " + std::to_string(restored) + " of " + std::to_string(handled) +
                " changes returned to their originals";
        if (!left.empty()) {
            line += "; changed since, left as found:";
            for (const auto& path : left) line += " " + path;
        }
        if (failure) {
            // The backups may be the only copy of an original that could not be put back.
            line += "; the journal keeps the group: " + failure->text;
        } else {
            (void)remove_group(group_id);
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace corvane::vault
