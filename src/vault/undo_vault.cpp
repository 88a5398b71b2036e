#include "vault/undo_vault.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/fault.h"
#include "lib/message.h"
#include "lib/random.h"
#include "lib/utf8.h"
#include "vault/backup_cipher.h"
#include "vault/sqlite.h"
#include "vault/undo_key.h"
#include "lib/fs.h"
#include "storage/storage.h"
#include "text_file/text_file.h"

namespace stdfs = std::filesystem;

namespace corvane::vault {

namespace {

constexpr char k_schema[] =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS undo_entry ("
    " id TEXT PRIMARY KEY,"
    " kind TEXT NOT NULL,"
    " path TEXT,"
    " backup_path TEXT NOT NULL,"
    " source_hash TEXT NOT NULL,"
    " written_hash TEXT NOT NULL,"
    " group_id TEXT,"
    " permission_mode INTEGER,"
    " created_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_undo_entry_created_at ON undo_entry(created_at DESC);"
    "DROP TABLE IF EXISTS app_setting;"
    // Temporary files in users' folders, recorded before they are created.
    "CREATE TABLE IF NOT EXISTS staged_file (path TEXT PRIMARY KEY);";

constexpr char k_insert[] =
    "INSERT INTO undo_entry (id, kind, path, backup_path, source_hash, written_hash, group_id, permission_mode, "
    "created_at, state, key_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

// The key_id of entries whose key was gone when their key was first recorded.
constexpr char k_lost_key[] = "lost";

constexpr char k_closed[] = "The undo journal is closed: Corvane is quitting.";

stdfs::path journal_path(const stdfs::path& home) { return home / "history.sqlite3"; }

// The backup directory, made in the default mode when missing.
Result<void> make_backup_dir(const stdfs::path& dir) {
    std::error_code ec;
    stdfs::create_directories(dir, ec);
    if (ec) return fs::os_error(ec.value());
    return {};
}

// Whether table_info lists the column; rows that cannot be read are skipped.
Result<bool> has_column(Database& db, const char* name) {
    auto info = TRY(db.prepare_once("PRAGMA table_info(undo_entry)"));
    while (TRY(info->step())) {
        if (info->column_text(1) == std::optional<std::string>(name)) return true;
    }
    return false;
}

Result<void> write_backup_file(const stdfs::path& path, const std::vector<uint8_t>& bytes) {
    if (int e = fault::check("vault.backup_open")) return fs::os_error(e);
    fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) return fs::os_error(errno);
    if (int e = fault::check("vault.backup_write")) return fs::os_error(e);
    TRY(fs::write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    TRY(fs::sync_fd(fd.get()));
    return fd.close();
}

// Collects the text of the first column of every readable row.
Result<std::vector<std::string>> collect_texts(Statement& stmt) {
    std::vector<std::string> out;
    while (TRY(stmt.step())) {
        if (auto text = stmt.column_text(0)) out.push_back(std::move(*text));
    }
    return out;
}

// The journal names users' files and hashes of their contents: the database and the files SQLite
// keeps beside it are the user's alone. SQLite gives its -wal and -shm files the database's mode,
// so the database is created private before SQLite opens it; files of an earlier, wider journal
// are narrowed. Existing files are changed by path, never opened here: closing a descriptor of a
// database file would drop the locks that a connection of this process holds on it.
Result<void> make_journal_private(const stdfs::path& database) {
    struct stat st;
    if (::lstat(database.c_str(), &st) != 0) {
        if (errno != ENOENT) return fs::os_error(errno);
        fs::UniqueFd created(::open(database.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!created.valid() && errno != EEXIST) return fs::os_error(errno);
    }
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const std::string path = database.native() + suffix;
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0777) != 0600 &&
            ::chmod(path.c_str(), 0600) != 0 && *suffix == '\0')
            return fs::os_error(errno);
    }
    return {};
}

// The keyring holds no undo key, yet the journal holds entries: they were sealed with a key that
// is gone. Says on standard error what can no longer be opened, and why, before a new key is made.
Result<void> report_lost_key(Database& db, const stdfs::path& backup_dir) {
    auto counts = TRY(db.prepare_once(
        "SELECT COUNT(DISTINCT COALESCE(group_id, id)),"
        " COUNT(DISTINCT CASE WHEN state != 'complete' THEN COALESCE(group_id, id) END) FROM undo_entry"));
    if (!TRY(counts->step())) return {};
    const int64_t groups = counts->column_int(0);
    const int64_t unfinished = counts->column_int(1);
    counts.reset();
    if (groups == 0) return {};

    std::set<std::string> folders;
    bool copied_text = false;
    auto paths = TRY(db.prepare_once("SELECT DISTINCT path FROM undo_entry"));
    while (TRY(paths->step())) {
        if (auto path = paths->column_text(0))
            folders.insert(stdfs::path(*path).parent_path().string());
        else
            copied_text = true;
    }
    paths.reset();
    constexpr size_t k_listed = 20;
    std::string listed;
    size_t n = 0;
    for (const auto& folder : folders) {
        if (n == k_listed) {
            listed += " and " + std::to_string(folders.size() - k_listed) + " more";
            break;
        }
        listed += (n++ ? ", " : "") + folder;
    }
    if (copied_text) listed += listed.empty() ? "copied text" : ", and copied text";

    std::string line = "The keyring no longer holds Corvane's undo key, so " + std::to_string(groups) +
                       (groups == 1 ? " undo group" : " undo groups") + " sealed with it can no longer be opened";
    if (unfinished > 0)
        line += " (" + std::to_string(unfinished) + " of them cut short by a crash: " +
                (unfinished == 1 ? "its files stay" : "their files stay") + " as the crash left them)";
    line += ". Folders: " + listed + ". The groups and their backups are kept in " + backup_dir.string() +
            "; a new undo key is made for new changes.";
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    return {};
}

}  // namespace

int64_t system_clock_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

UndoVault::UndoVault(stdfs::path home, std::unique_ptr<Database> db, SecretBytes key,
                     platform::CredentialStore& credentials, Clock clock)
    : m_home(std::move(home)),
      m_backup_dir(m_home / "undo"),
      m_db(std::move(db)),
      m_credentials(&credentials),
      m_key(std::move(key)),
      m_key_id(key_fingerprint(m_key)),
      m_clock(std::move(clock)) {
    struct stat st;
    if (::stat(journal_path(m_home).c_str(), &st) == 0) {
        m_journal_dev = st.st_dev;
        m_journal_ino = st.st_ino;
    }
}

UndoVault::UndoVault(UndoVault&&) noexcept = default;
UndoVault& UndoVault::operator=(UndoVault&&) noexcept = default;
UndoVault::~UndoVault() = default;

Result<UndoVault> UndoVault::open(const stdfs::path& home, platform::CredentialStore& credentials, Clock clock) {
    stdfs::path backup_dir = home / "undo";
    TRY(make_journal_private(journal_path(home)));
    std::unique_ptr<Database> db = TRY(Database::open(journal_path(home)));
    // The journal must survive a power loss: every commit reaches stable storage.
    TRY(db->exec(k_schema));
    TRY(db->exec("PRAGMA synchronous=FULL;"));
    if (!TRY(has_column(*db, "group_id"))) TRY(db->exec("ALTER TABLE undo_entry ADD COLUMN group_id TEXT"));
    if (!TRY(has_column(*db, "permission_mode")))
        TRY(db->exec("ALTER TABLE undo_entry ADD COLUMN permission_mode INTEGER"));
    // Entries of journals written before the state was kept are complete.
    if (!TRY(has_column(*db, "state")))
        TRY(db->exec("ALTER TABLE undo_entry ADD COLUMN state TEXT NOT NULL DEFAULT 'complete'"));
    if (!TRY(has_column(*db, "key_id"))) TRY(db->exec("ALTER TABLE undo_entry ADD COLUMN key_id TEXT"));

    // Entries written before keys were recorded were sealed with the key the keyring holds now;
    // when it holds none, with a key that is gone. They are marked so before a new key is made,
    // so that a start cut short after making it cannot take them for the new key's.
    std::optional<SecretBytes> found = TRY(load_key(home, credentials));
    Statement* mark = TRY(db->prepare("UPDATE undo_entry SET key_id = ?1 WHERE key_id IS NULL"));
    const std::string found_id = found ? key_fingerprint(*found) : std::string(k_lost_key);
    TRY(mark->bind(1, std::string_view(found_id)).run());
    if (!found) {
        TRY(report_lost_key(*db, backup_dir));
        found = TRY(create_key(credentials));
    }
    SecretBytes key = std::move(*found);
    return UndoVault(home, std::move(db), std::move(key), credentials, clock ? std::move(clock) : system_clock_ms);
}

Result<UndoVault> UndoVault::start(const stdfs::path& home, platform::CredentialStore& credentials, Clock clock) {
    TRY(make_backup_dir(home / "undo"));
    UndoVault vault = TRY(open(home, credentials, std::move(clock)));
    // An Apply or undo that a crash cut short is finished before anything else can touch the
    // user's files; each recovered group is told on standard error. Then the journal is pruned.
    for (const auto& line : TRY(vault.recover())) std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    TRY(vault.cleanup());
    return vault;
}

bool UndoVault::journal_in_place() const {
    struct stat st;
    return ::stat(journal_path(m_home).c_str(), &st) == 0 && st.st_dev == m_journal_dev &&
           st.st_ino == m_journal_ino;
}

Result<void> UndoVault::follow_home(const std::string& undo_id) {
    if (!m_db) return Error(k_closed);
    TRY(storage::enter_home(m_home));
    if (journal_in_place()) {
        TRY(make_backup_dir(m_backup_dir));
    } else {
        TRY(reopen());
    }
    if (!undo_id.empty() && m_lost_groups.count(undo_id))
        return Error(fill("This change can no longer be undone: its undo record was kept in {}, which was deleted "
                          "while Corvane was running. No file was changed.",
                          fs::display_path(m_home)));
    return {};
}

Result<void> UndoVault::reopen() {
    // What the old journal held went with its home: the backups lay in its `undo`.
    std::set<std::string> gone;
    if (auto rows = m_db->prepare_once("SELECT DISTINCT COALESCE(group_id, id) FROM undo_entry")) {
        for (auto row = (*rows)->step(); row && *row; row = (*rows)->step())
            if (auto id = (*rows)->column_text(0); id && !m_lost_groups.count(*id)) gone.insert(std::move(*id));
    }
    auto fresh = start(m_home, *m_credentials, m_clock);
    if (!fresh)
        return Error(fill("The home directory {} was deleted while Corvane was running, and the undo journal could "
                          "not be made again there: {}. Nothing was changed.",
                          fs::display_path(m_home), fresh.error_text()));
    if (!gone.empty()) {
        std::fprintf(stderr,
                     "The home directory %s was deleted while Corvane was running and has been made again with a "
                     "new undo journal; %zu %s applied before can no longer be undone.\n",
                     fs::display_path(m_home).c_str(), gone.size(), gone.size() == 1 ? "change" : "changes");
        std::fflush(stderr);
    }
    fresh->m_lost_groups = std::move(m_lost_groups);
    fresh->m_lost_groups.merge(gone);
    // The old database's file is gone from its path, which holds the new one's files now.
    m_db->leave_files_on_close();
    *this = fresh.release_value();
    return {};
}

void UndoVault::close() {
    if (!m_db) return;
    if (journal_in_place()) {
        (void)m_db->exec("PRAGMA wal_checkpoint(TRUNCATE);");
    } else {
        m_db->leave_files_on_close();
    }
    m_db.reset();
}

Result<std::string> UndoVault::create_entry(const NewEntry& entry) {
    const std::string id = uuid_v4();
    const stdfs::path backup_path = m_backup_dir / (id + ".cvb");
    std::vector<uint8_t> sealed = TRY(seal_backup(m_key, entry.content));
    fault::step("vault.backup");
    TRY(write_backup_file(backup_path, sealed));
    // The file's name must be durable before the row that points at it is committed.
    if (!entry.caller_syncs_directory) (void)fs::sync_dir(m_backup_dir);

    Statement* insert = TRY(m_db->prepare(k_insert));
    std::optional<std::string> path_text;
    if (entry.path) path_text = utf8::lossy(entry.path->native());
    std::optional<int64_t> mode;
    if (entry.permission_mode) mode = static_cast<int64_t>(*entry.permission_mode);
    insert->bind(1, std::string_view(id))
        .bind(2, entry.kind)
        .bind(3, path_text)
        .bind(4, std::string_view(backup_path.native()))
        .bind(5, entry.source_hash)
        .bind(6, entry.written_hash)
        .bind(7, entry.group_id)
        .bind(8, mode)
        .bind(9, m_clock())
        .bind(10, entry.state)
        .bind(11, std::string_view(m_key_id));
    fault::step("vault.insert");
    if (auto inserted = insert->run(); !inserted) {
        ::unlink(backup_path.c_str());
        return inserted.release_error();
    }
    return id;
}

Result<void> UndoVault::remove_entry(const std::string& id) {
    Statement* select = TRY(m_db->prepare("SELECT backup_path FROM undo_entry WHERE id = ?1"));
    select->bind(1, std::string_view(id));
    std::optional<std::string> backup;
    if (TRY(select->step())) backup = select->column_text(0);
    select->reset();
    Statement* del = TRY(m_db->prepare("DELETE FROM undo_entry WHERE id = ?1"));
    TRY(del->bind(1, std::string_view(id)).run());
    if (backup) ::unlink(backup->c_str());
    return {};
}

Result<void> UndoVault::remove_group(const std::string& group_id) {
    Statement* select = TRY(m_db->prepare("SELECT backup_path FROM undo_entry WHERE group_id = ?1"));
    select->bind(1, std::string_view(group_id));
    std::vector<std::string> backups = TRY(collect_texts(*select));
    select->reset();
    Statement* del = TRY(m_db->prepare("DELETE FROM undo_entry WHERE group_id = ?1"));
    TRY(del->bind(1, std::string_view(group_id)).run());
    for (const auto& path : backups) ::unlink(path.c_str());
    return {};
}

Result<std::vector<uint8_t>> UndoVault::decrypt_backup(const stdfs::path& backup_path) const {
    // A backup holds at most one Apply's worth of content plus the cipher's framing.
    fs::RegularFile file = TRY(fs::open_regular_beneath(backup_path.parent_path(), backup_path));
    std::string raw = TRY(fs::read_limited(file.fd.get(), workspace::k_max_apply_bytes + 4096,
                                               "An undo backup is larger than any Apply"));
    std::vector<uint8_t> sealed(raw.begin(), raw.end());
    return open_backup(m_key, sealed);
}

Result<std::string> UndoVault::record_selection(std::string_view original_text, std::string_view applied_text) {
    const std::string source_hash = text_file::sha256_hex(original_text);
    const std::string written_hash = text_file::sha256_hex(applied_text);
    TRY(follow_home());
    NewEntry entry;
    entry.kind = "selection";
    entry.content = original_text;
    entry.source_hash = source_hash;
    entry.written_hash = written_hash;
    std::string id = TRY(create_entry(entry));
    (void)cleanup();
    return id;
}

Result<void> UndoVault::remove_orphaned_backups() {
    Statement* select = TRY(m_db->prepare("SELECT backup_path FROM undo_entry"));
    std::vector<std::string> rows = TRY(collect_texts(*select));
    select->reset();
    const std::set<std::string> known(rows.begin(), rows.end());

    auto opened = fs::DirectoryReader::open(m_backup_dir);
    if (!opened) {
        if (opened.error().is_os(ENOENT)) return {};
        return opened.release_error();
    }
    // A read that fails part-way answers its error: the listing cannot tell what it did not see.
    while (auto name = TRY(opened->next())) {
        if (stdfs::path(*name).extension() != ".cvb") continue;
        auto st = opened->status(*name);
        if (!st || !S_ISREG(st->st_mode) || known.count((m_backup_dir / *name).native())) continue;
        ::unlinkat(opened->fd(), name->c_str(), 0);
    }
    return {};
}

Result<void> UndoVault::clear() {
    TRY(follow_home());
    Statement* select = TRY(m_db->prepare("SELECT id FROM undo_entry"));
    std::vector<std::string> ids = TRY(collect_texts(*select));
    select->reset();
    for (const auto& id : ids) TRY(remove_entry(id));
    TRY(remove_orphaned_backups());
    return compact();
}

// Selects the entries of groups whose every entry is complete.
const std::string k_finished_group =
    "COALESCE(group_id, id) NOT IN (SELECT COALESCE(group_id, id) FROM undo_entry WHERE state != 'complete')";

Result<void> UndoVault::cleanup() {
    const int64_t cutoff = m_clock() - k_retention_ms;
    // A group ages as a whole by its first entry, and only the newest groups are kept. Entries
    // sealed with another key take no part: they are neither pruned nor counted. Nor does a group
    // a crash cut short and recovery kept: its backups may hold the only copy of an original.
    Statement* expired = TRY(m_db->prepare(
        "WITH live AS (SELECT rowid, * FROM undo_entry WHERE key_id = ?3 AND " + k_finished_group + ")"
        " SELECT id FROM live WHERE COALESCE(group_id, id) IN ("
        " SELECT COALESCE(group_id, id) AS undo_group FROM live GROUP BY undo_group"
        " HAVING MIN(created_at) < ?1)"
        " OR COALESCE(group_id, id) NOT IN ("
        " SELECT COALESCE(group_id, id) AS undo_group FROM live GROUP BY undo_group"
        " ORDER BY MAX(created_at) DESC, MAX(rowid) DESC LIMIT ?2)"
        " ORDER BY rowid"));
    expired->bind(1, cutoff).bind(2, k_retained_groups).bind(3, std::string_view(m_key_id));
    std::vector<std::string> ids = TRY(collect_texts(*expired));
    expired->reset();
    for (const auto& id : ids) TRY(remove_entry(id));
    TRY(remove_orphaned_backups());

    // Size budget, newest group first; once exceeded, every older group goes too.
    Statement* groups = TRY(m_db->prepare(
        "SELECT COALESCE(group_id, id) AS undo_group, MAX(created_at) FROM undo_entry WHERE key_id = ?1"
        " AND " + k_finished_group + " GROUP BY undo_group ORDER BY MAX(created_at) DESC, MAX(rowid) DESC"));
    groups->bind(1, std::string_view(m_key_id));
    std::vector<std::string> names;
    while (TRY(groups->step())) {
        auto name = groups->column_text(0);
        if (!name) {
            groups->reset();
            return Error("undo group name is not text");
        }
        names.push_back(std::move(*name));
    }
    groups->reset();

    uint64_t total = 0;
    for (const auto& name : names) {
        Statement* files = TRY(m_db->prepare("SELECT backup_path FROM undo_entry WHERE COALESCE(group_id, id) = ?1"));
        files->bind(1, std::string_view(name));
        std::vector<std::string> backups = TRY(collect_texts(*files));
        files->reset();
        for (const auto& path : backups) {
            struct stat st;
            if (::stat(path.c_str(), &st) != 0) continue;
            uint64_t size = static_cast<uint64_t>(st.st_size);
            total = total > UINT64_MAX - size ? UINT64_MAX : total + size;
        }
        if (total <= k_backup_budget) continue;
        Statement* grouped = TRY(m_db->prepare("SELECT EXISTS(SELECT 1 FROM undo_entry WHERE group_id = ?1)"));
        grouped->bind(1, std::string_view(name));
        bool is_group = TRY(grouped->step()) && grouped->column_int(0) != 0;
        grouped->reset();
        if (is_group)
            TRY(remove_group(name));
        else
            TRY(remove_entry(name));
    }
    return compact();
}

Result<void> UndoVault::compact() {
    TRY(m_db->exec("PRAGMA wal_checkpoint(TRUNCATE);"));
    auto count = TRY(m_db->prepare_once("PRAGMA freelist_count"));
    int64_t free_pages = TRY(count->step()) ? count->column_int(0) : 0;
    count.reset();
    if (free_pages >= k_vacuum_free_pages) TRY(m_db->exec("VACUUM;"));
    return {};
}

}  // namespace corvane::vault
