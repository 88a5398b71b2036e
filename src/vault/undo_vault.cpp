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
#include "storage/home_lock.h"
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

constexpr char k_journal_name[] = "history.sqlite3";
constexpr char k_backup_dir_name[] = "undo";

stdfs::path journal_path(const stdfs::path& home) { return home / k_journal_name; }

// What a journal file that is not the home's own means for the user.
constexpr char k_not_own[] =
    ". Corvane keeps its undo journal only in files of its own home and writes nothing through this one.";

Result<fs::UniqueFd> open_home(const stdfs::path& home) {
    fs::UniqueFd dir(::open(home.empty() ? "." : home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return fs::os_error(errno).prefixed(fs::display_path(home) + " cannot be opened: ");
    return dir;
}

// fs::own_entry_at, with what a refusal means for the user.
Result<bool> own_entry(int dir, const std::string& name, const stdfs::path& shown, mode_t type) {
    auto checked = fs::own_entry_at(dir, name, shown, type);
    if (checked || checked.error().is(ErrorKind::Os)) return checked;
    Error refused = checked.release_error();
    refused.text += k_not_own;
    return refused;
}

// The journal's files are the home's own: history.sqlite3 and the files SQLite keeps beside it,
// `undo` and every backup in it are each a regular file (`undo` a directory) of the home with no
// other name. A link, a file with other links or another kind of entry is refused by name before
// SQLite or anything else opens, makes or changes one of them, so that nothing outside the home is
// ever written, narrowed or pruned through them.
Result<void> check_journal_files(const stdfs::path& home) {
    const fs::UniqueFd dir = TRY(open_home(home));
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const std::string name = std::string(k_journal_name) + suffix;
        TRY(own_entry(dir.get(), name, home / name, S_IFREG));
    }
    if (!TRY(own_entry(dir.get(), k_backup_dir_name, home / k_backup_dir_name, S_IFDIR))) return {};
    const stdfs::path shown = home / k_backup_dir_name;
    fs::UniqueFd undo(::openat(dir.get(), k_backup_dir_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!undo.valid()) return fs::os_error(errno).prefixed(fs::display_path(shown) + " cannot be opened: ");
    fs::DirectoryReader backups = TRY(fs::DirectoryReader::adopt(std::move(undo)));
    for (;;) {
        auto name = backups.next();
        if (!name) return name.error().prefixed(fs::display_path(shown) + " cannot be read: ");
        if (!*name) return {};
        if (stdfs::path(**name).extension() == ".cvb") TRY(own_entry(backups.fd(), **name, shown / **name, S_IFREG));
    }
}

// The backup directory of the home, made in the default mode when missing; a link or anything but
// a directory there is refused by name.
Result<void> make_backup_dir(const stdfs::path& home) {
    const fs::UniqueFd dir = TRY(open_home(home));
    const stdfs::path shown = home / k_backup_dir_name;
    if (TRY(own_entry(dir.get(), k_backup_dir_name, shown, S_IFDIR))) return {};
    if (::mkdirat(dir.get(), k_backup_dir_name, 0777) != 0 && errno != EEXIST)
        return fs::os_error(errno).prefixed(fs::display_path(shown) + " cannot be made: ");
    TRY(own_entry(dir.get(), k_backup_dir_name, shown, S_IFDIR));
    return {};
}

// A journal that SQLite cannot open or read, named, with what it means for the user.
Error unreadable_journal(const stdfs::path& journal, const Error& error) {
    Error named = error.prefixed("The undo journal " + fs::display_path(journal) + " cannot be opened: ");
    named.text += ". The changes it records cannot be undone until it can be read.";
    return named;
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
    if (::lstat(journal_path(m_home).c_str(), &st) == 0) {
        m_journal_dev = st.st_dev;
        m_journal_ino = st.st_ino;
    }
    if (::stat(m_home.c_str(), &st) == 0) {
        m_home_dev = st.st_dev;
        m_home_ino = st.st_ino;
    }
}

UndoVault::UndoVault(UndoVault&&) noexcept = default;
UndoVault& UndoVault::operator=(UndoVault&&) noexcept = default;
UndoVault::~UndoVault() = default;

Result<UndoVault> UndoVault::open(const stdfs::path& home, platform::CredentialStore& credentials, Clock clock) {
    stdfs::path backup_dir = home / k_backup_dir_name;
    TRY(check_journal_files(home));
    const stdfs::path journal = journal_path(home);
    auto opened = [&]() -> Result<std::unique_ptr<Database>> {
        TRY(make_journal_private(journal));
        std::unique_ptr<Database> db = TRY(Database::open(journal));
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
        // What recovery has done with an entry of a group a crash cut short: NULL while nothing,
        // "returned" once done, "left-as-found" while only its original is still to be kept.
        if (!TRY(has_column(*db, "recovery"))) TRY(db->exec("ALTER TABLE undo_entry ADD COLUMN recovery TEXT"));
        return db;
    }();
    if (!opened) return unreadable_journal(journal, opened.error());
    std::unique_ptr<Database> db = opened.release_value();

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
    UndoVault vault = TRY(open(home, credentials, std::move(clock)));
    TRY(make_backup_dir(home));
    // An Apply or undo that a crash cut short is finished before anything else can touch the
    // user's files; each recovered group is told on standard error. Then the journal is pruned.
    for (const auto& line : TRY(vault.recover())) std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
    TRY(vault.cleanup());
    return vault;
}

JournalFate UndoVault::journal_fate() const {
    struct stat st;
    if (::stat(m_home.c_str(), &st) != 0 || st.st_dev != m_home_dev || st.st_ino != m_home_ino)
        return JournalFate::HomeMadeAgain;
    if (::lstat(journal_path(m_home).c_str(), &st) != 0)
        return errno == ENOENT ? JournalFate::Deleted : JournalFate::Replaced;
    if (S_ISREG(st.st_mode) && st.st_dev == m_journal_dev && st.st_ino == m_journal_ino) return JournalFate::InPlace;
    return JournalFate::Replaced;
}

namespace {

// Where the record of a group was kept, and what became of it since.
std::string fate_text(JournalFate fate, const stdfs::path& home) {
    if (fate == JournalFate::HomeMadeAgain)
        return fs::display_path(home) + ", which was deleted while Corvane was running";
    if (fate == JournalFate::Deleted)
        return fs::display_path(journal_path(home)) + ", which was deleted while Corvane was running";
    return fs::display_path(journal_path(home)) +
           ", which was replaced by another file while Corvane was running; the file there now does not hold it";
}

// What happened to the journal, as the start of a sentence.
std::string happened_text(JournalFate fate, const stdfs::path& home) {
    if (fate == JournalFate::HomeMadeAgain)
        return "The home directory " + fs::display_path(home) + " was deleted while Corvane was running";
    const std::string journal = "The undo journal " + fs::display_path(journal_path(home));
    if (fate == JournalFate::Deleted) return journal + " was deleted while Corvane was running";
    if (fate == JournalFate::Replaced) return journal + " was replaced by another file while Corvane was running";
    return journal + " could not be opened again";
}

}  // namespace

Result<void> UndoVault::follow_home(const std::string& undo_id) {
    if (m_closed) return Error(k_closed);
    if (auto entered = storage::enter_home(m_home); !entered)
        return storage::with_meaning(entered.release_error(), "No file was changed.");
    const JournalFate fate = journal_fate();
    if (fate == JournalFate::InPlace && m_db) {
        if (auto made = make_backup_dir(m_home); !made)
            return storage::with_meaning(made.release_error(), "No file was changed.");
    } else {
        TRY(reopen(fate));
    }
    if (!undo_id.empty()) {
        if (auto lost = m_lost_groups.find(undo_id); lost != m_lost_groups.end())
            return Error("This change can no longer be undone: its undo record was kept in " + lost->second +
                         ". No file was changed.");
    }
    return {};
}

Result<void> UndoVault::reopen(JournalFate fate) {
    // The groups the old journal held; those the journal there now does not hold are lost.
    if (m_db) {
        m_unplaced.clear();
        if (auto rows = m_db->prepare_once("SELECT DISTINCT COALESCE(group_id, id) FROM undo_entry")) {
            for (auto row = (*rows)->step(); row && *row; row = (*rows)->step())
                if (auto id = (*rows)->column_text(0); id && !m_lost_groups.count(*id)) m_unplaced.insert(std::move(*id));
        }
        m_unplaced_fate = fate_text(fate, m_home);
        // The old database's file is no longer at its path, which may hold another journal's files
        // by now: the connection goes without a checkpoint before another is opened there.
        m_db->leave_files_on_close();
        m_db.reset();
    }
    auto fresh = start(m_home, *m_credentials, m_clock);
    if (!fresh) {
        std::string why = fresh.error_text();
        if (!why.ends_with('.')) why += '.';
        return Error(happened_text(fate, m_home) + ", and the undo journal there cannot be used: " + why +
                     " No file was changed.");
    }
    size_t lost = 0;
    for (auto& id : m_unplaced) {
        Statement* held = TRY(fresh->m_db->prepare("SELECT EXISTS(SELECT 1 FROM undo_entry WHERE COALESCE(group_id, id) = ?1)"));
        const bool kept = TRY(held->bind(1, std::string_view(id)).step()) && held->column_int(0) != 0;
        held->reset();
        if (kept) continue;
        m_lost_groups.emplace(id, m_unplaced_fate);
        ++lost;
    }
    if (lost > 0) {
        std::fprintf(stderr, "The undo record of %zu %s applied before was kept in %s, so %s can no longer be undone.\n",
                     lost, lost == 1 ? "change" : "changes", m_unplaced_fate.c_str(), lost == 1 ? "it" : "they");
        std::fflush(stderr);
    }
    fresh->m_lost_groups = std::move(m_lost_groups);
    *this = fresh.release_value();
    return {};
}

void UndoVault::close() {
    m_closed = true;
    if (!m_db) return;
    // Only this process's own journal is checkpointed: once its file was replaced, its home made
    // again or taken over by another process, the -wal and -shm files by its name are another's.
    if (journal_fate() == JournalFate::InPlace && storage::still_home_owner(m_home)) {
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

Result<std::vector<uint8_t>> UndoVault::entry_backup(const std::string& backup_path) const {
    auto content = decrypt_backup(backup_path);
    if (content || !content.error().is_os(ENOENT)) return content;
    return Error::os(ENOENT, "This change can no longer be undone: its backup " + fs::display_path(backup_path) +
                                 " is missing from " + fs::display_path(m_backup_dir) + ". No file was changed.");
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
        // A file with other links is another file's name too: it is left, not taken for an orphan.
        if (!st || !S_ISREG(st->st_mode) || st->st_nlink > 1 || known.count((m_backup_dir / *name).native())) continue;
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
