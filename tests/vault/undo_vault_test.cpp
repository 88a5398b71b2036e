/*
 * Drives the undo journal in temporary homes, from opening and key handling through encrypted
 * backups and entries to retention and compaction. A test opens the vault on a home with its own
 * credential store and movable clock, adds entries, then checks the result from outside: a second
 * SQLite connection reads the rows and the file system shows the backups. Rows and backup files
 * have to agree, so many tests check both after an operation. Failures are provoked with injected
 * faults, planted files, triggers or a refusing store.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <set>

#include "lib/fault.h"
#include "lib/fs.h"
#include "platform/credentials.h"
#include "storage/storage.h"
#include "support/test_support.h"
#include "vault/backup_cipher.h"
#include "vault/sqlite.h"
#include "vault/undo_key.h"
#include "vault/undo_vault.h"
#include "text_file/text_file.h"

namespace stdfs = std::filesystem;
using namespace corvane;
using namespace corvane::vault;
using corvane::test::read_file;
using corvane::test::TempDir;
using corvane::test::write_file;

namespace {

// 24 * 60 * 60 * 1000 milliseconds, the unit of the test clock.
constexpr int64_t k_day_ms = 86'400'000;
constexpr int64_t k_start = 1'800'000'000'000;

// A home with its undo directory, an in-memory credential store and a clock the test moves.
struct Home {
    TempDir dir;
    platform::MemoryCredentialStore store;
    // Shared so that a vault that is already open sees the time change when a test assigns to
    // *now.
    std::shared_ptr<int64_t> now = std::make_shared<int64_t>(k_start);

    Home() { stdfs::create_directories(dir.path() / "undo"); }
    stdfs::path path() const { return dir.path(); }
    // The lambda holds its own reference to the shared time, so it stays valid even if it outlives
    // this object.
    Clock clock() const {
        auto n = now;
        return [n] { return *n; };
    }
    // Throws on failure because gtest's ASSERT macros work only in functions that return void.
    // Tests that expect a refusal call UndoVault::open themselves.
    UndoVault open() {
        auto vault = UndoVault::open(path(), store, clock());
        if (!vault) throw std::runtime_error(vault.error_text());
        return vault.release_value();
    }
};

// A second, independent connection to the same database file, as a test would inspect it.
struct Peek {
    sqlite3* db = nullptr;
    // sqlite3_open creates a missing database, which the migration test uses to lay down an old
    // schema before the vault first opens the file.
    explicit Peek(const stdfs::path& file) { sqlite3_open(file.c_str(), &db); }
    ~Peek() { sqlite3_close(db); }
    void exec(const std::string& sql) {
        char* message = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            // The message belongs to SQLite, so its text is copied before sqlite3_free releases
            // it.
            std::string text = message ? message : "";
            sqlite3_free(message);
            throw std::runtime_error(text);
        }
    }
    // The rows of a query, each cell as text ("NULL" for null).
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db));
        std::vector<std::vector<std::string>> out;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                // SQLite converts integers to text here, so a created_at of 5 compares as "5". The
                // pointer is null for an SQL NULL and valid only until the next step, hence the
                // copy into the row.
                auto* t = sqlite3_column_text(stmt, i);
                row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
            }
            out.push_back(row);
        }
        sqlite3_finalize(stmt);
        return out;
    }
    // For queries with a single numeric result; at() throws if the query returned no row.
    int64_t number(const std::string& sql) { return std::stoll(rows(sql).at(0).at(0)); }
};

std::string hash(std::string_view bytes) { return text_file::sha256_hex(bytes); }

// Adds a finished workspace-file entry whose two hashes are equal, since most tests care only
// about the backup and the row. Without a group id the entry counts as a group of its own in the
// retention tests.
std::string make_entry(UndoVault& vault, std::string_view content, std::optional<std::string> group = std::nullopt) {
    std::string source = hash(content);
    NewEntry entry;
    entry.kind = "workspace-file";
    entry.content = content;
    entry.source_hash = source;
    entry.written_hash = source;
    entry.path = stdfs::path("/tmp/some file.txt");
    entry.group_id = std::move(group);
    entry.permission_mode = 0644;
    auto id = vault.create_entry(entry);
    if (!id) throw std::runtime_error(id.error_text());
    return *id;
}

// A backup is named after its entry's id; CreateEntryStoresEveryColumn checks that the backup_path
// column holds this same path.
stdfs::path backup_of(const UndoVault& vault, const std::string& id) { return vault.backup_dir() / (id + ".cvb"); }

// rows() returns its result by value, so the loop does not depend on the temporary connection
// staying open.
std::set<std::string> ids_in(const stdfs::path& db) {
    std::set<std::string> out;
    for (auto& row : Peek(db).rows("SELECT id FROM undo_entry")) out.insert(row[0]);
    return out;
}

std::string text_of(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

// The vault is closed before the inspection, so what the second connection finds is what was
// really stored in the file.
TEST(UndoVaultOpen, FreshHomeCreatesSchemaAndKeyItemButNoKeyFile) {
    Home home;
    {
        UndoVault vault = home.open();
        EXPECT_TRUE(vault.cleanup());
    }
    Peek peek(home.path() / "history.sqlite3");
    // WAL mode is recorded in the database file itself, which is why another connection can see
    // it.
    EXPECT_EQ(peek.rows("PRAGMA journal_mode")[0][0], "wal");
    // "notnull" is quoted because NOTNULL is a keyword in SQLite. The id column reports 0 for it
    // although it is the primary key: SQLite sets the flag only for a declared NOT NULL. Ordering
    // by cid also pins the column order that a later test's SELECT * relies on.
    auto columns = peek.rows("SELECT name, type, \"notnull\", pk FROM pragma_table_info('undo_entry') ORDER BY cid");
    std::vector<std::vector<std::string>> expected = {
        {"id", "TEXT", "0", "1"},           {"kind", "TEXT", "1", "0"},         {"path", "TEXT", "0", "0"},
        {"backup_path", "TEXT", "1", "0"},  {"source_hash", "TEXT", "1", "0"},  {"written_hash", "TEXT", "1", "0"},
        {"group_id", "TEXT", "0", "0"},     {"permission_mode", "INTEGER", "0", "0"},
        {"created_at", "INTEGER", "1", "0"}, {"state", "TEXT", "1", "0"},   {"key_id", "TEXT", "0", "0"},
        {"recovery", "TEXT", "0", "0"}};
    EXPECT_EQ(columns, expected);
    EXPECT_EQ(peek.rows("SELECT name FROM sqlite_master WHERE type='table' AND name='staged_file'").size(), 1u);
    EXPECT_EQ(peek.rows("SELECT name FROM sqlite_master WHERE type='index' AND name='idx_undo_entry_created_at'").size(),
              1u);
    auto item = home.store.get(undo_key_item());
    ASSERT_EQ(item.status, platform::LookupStatus::Found);
    EXPECT_EQ(item.secret.size(), 32u);
    // A new key goes to the credential store alone; the file is only an older place to read one
    // from.
    EXPECT_FALSE(stdfs::exists(home.path() / "undo.key"));
}

TEST(UndoVaultOpen, SecondOpenReusesTheKey) {
    Home home;
    std::string id;
    {
        UndoVault vault = home.open();
        id = make_entry(vault, "before");
    }
    UndoVault again = home.open();
    // Decryption works only if the second open found the first key; a newly made one would fail
    // authentication.
    auto content = again.decrypt_backup(backup_of(again, id));
    ASSERT_TRUE(content) << content.error_text();
    EXPECT_EQ(text_of(*content), "before");
    EXPECT_EQ(home.store.size(), 1u);
}

TEST(UndoVaultOpen, LegacyKeyFileMovesIntoTheStoreAndOldBackupsStillDecrypt) {
    Home home;
    std::string legacy(32, '\0');
    // Gives 32 different bytes, from 1, 8, 15 up to 31 * 7 + 1 = 218. A key that was cut,
    // reordered or mangled above 127 on its way into the store would not compare equal.
    for (size_t i = 0; i < legacy.size(); ++i) legacy[i] = static_cast<char>(i * 7 + 1);
    write_file(home.path() / "undo.key", legacy);
    // A backup an earlier version wrote with that key.
    auto sealed = seal_backup(SecretBytes(legacy), "old content");
    ASSERT_TRUE(sealed);
    // This backup has no row in the journal. It still has to survive the opening and decrypt by
    // its path alone.
    write_file(home.path() / "undo" / "old.cvb", std::string(sealed->begin(), sealed->end()));

    UndoVault vault = home.open();
    // Adopting the key is a move: once it is in the store, the plain file is gone.
    EXPECT_FALSE(stdfs::exists(home.path() / "undo.key"));
    auto item = home.store.get(undo_key_item());
    ASSERT_EQ(item.status, platform::LookupStatus::Found);
    EXPECT_EQ(item.secret.view(), legacy);
    auto content = vault.decrypt_backup(home.path() / "undo" / "old.cvb");
    ASSERT_TRUE(content) << content.error_text();
    EXPECT_EQ(text_of(*content), "old content");
}

TEST(UndoVaultOpen, KeyUnderTheEarlierItemNameMovesAndOldBackupsStillDecrypt) {
    Home home;
    const std::string earlier(32, 'e');
    // Only the earlier name is filled, so the vault has to look there before it decides to make a
    // new key.
    ASSERT_TRUE(home.store.put(earlier_undo_key_item(), SecretBytes(earlier)));
    auto sealed = seal_backup(SecretBytes(earlier), "old content");
    ASSERT_TRUE(sealed);
    write_file(home.path() / "undo" / "old.cvb", std::string(sealed->begin(), sealed->end()));

    UndoVault vault = home.open();
    // NoItem shows that the key was moved and not copied, so a single current item remains.
    EXPECT_EQ(home.store.get(earlier_undo_key_item()).status, platform::LookupStatus::NoItem);
    auto item = home.store.get(undo_key_item());
    ASSERT_EQ(item.status, platform::LookupStatus::Found);
    EXPECT_EQ(item.secret.view(), earlier);
    auto content = vault.decrypt_backup(home.path() / "undo" / "old.cvb");
    ASSERT_TRUE(content) << content.error_text();
    EXPECT_EQ(text_of(*content), "old content");

    // A short key under the earlier name keeps the store closed like any other wrong key.
    Home other;
    ASSERT_TRUE(other.store.put(earlier_undo_key_item(), SecretBytes(std::string(31, 'e'))));
    auto refused = UndoVault::open(other.path(), other.store, other.clock());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error_text(), "Invalid undo key length");
    // The length is checked before anything is written under the current name; otherwise the next
    // open would find a wrong key there.
    EXPECT_EQ(other.store.get(undo_key_item()).status, platform::LookupStatus::NoItem);
}

// Whatever stops the key from being used, opening must fail and leave both the key file and the
// stored item as they were. Replacing either could make existing backups unreadable for good. A
// failed lookup therefore must not count as "no key yet", and a bad item must not be overwritten
// by a good file beside it.
TEST(UndoVaultOpen, RefusedKeysNeverReplaceAnything) {
    struct Case {
        const char* name;
        // An absent value means no file at all, while 0 means an empty file, which is refused for
        // its length.
        std::optional<size_t> file_bytes;   // legacy undo.key
        std::optional<size_t> item_bytes;   // existing item in the store
        const char* lookup_failure;         // the store could not look
        const char* put_failure;            // the store refuses to write
        const char* expected;
    };
    const Case cases[] = {
        {"short key file", 31, std::nullopt, nullptr, nullptr, "Invalid undo key length"},
        {"long key file", 33, std::nullopt, nullptr, nullptr, "Invalid undo key length"},
        {"empty key file", 0, std::nullopt, nullptr, nullptr, "Invalid undo key length"},
        {"short item", std::nullopt, 16, nullptr, nullptr, "Invalid undo key length"},
        {"item beside a valid file", 32, 31, nullptr, nullptr, "Invalid undo key length"},
        {"locked collection", std::nullopt, 32, "The keyring refused to unlock", nullptr,
         "The keyring refused to unlock"},
        {"locked collection with key file", 32, std::nullopt, "Cannot reach the keyring", nullptr,
         "Cannot reach the keyring"},
        {"store refuses the moved key", 32, std::nullopt, nullptr, "write refused", "write refused"},
        {"store refuses a new key", std::nullopt, std::nullopt, nullptr, "write refused", "write refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        // Built even when no file is wanted, because the check after the failed open compares
        // against it.
        const std::string file(c.file_bytes.value_or(0), 'k');
        if (c.file_bytes) write_file(home.path() / "undo.key", file);
        if (c.item_bytes) {
            ASSERT_TRUE(home.store.put(undo_key_item(), SecretBytes(std::string(*c.item_bytes, 'i'))));
        }
        // The failures are switched on only after the item has been planted, since a refusing
        // store could not have taken it.
        if (c.lookup_failure) home.store.fail_lookups(c.lookup_failure);
        if (c.put_failure) home.store.fail_puts(c.put_failure);

        auto vault = UndoVault::open(home.path(), home.store, home.clock());
        ASSERT_FALSE(vault);
        EXPECT_EQ(vault.error_text(), c.expected);
        if (c.file_bytes) {
            EXPECT_EQ(read_file(home.path() / "undo.key"), file) << "the key file stays";
        }
        // An empty text switches the failure off again, so the lookup below reports what the store
        // really holds.
        home.store.fail_lookups("");
        home.store.fail_puts("");
        auto item = home.store.get(undo_key_item());
        if (c.item_bytes) {
            ASSERT_EQ(item.status, platform::LookupStatus::Found);
            EXPECT_EQ(item.secret.size(), *c.item_bytes) << "an existing item is never replaced";
        } else {
            // A refused key file must not have reached the store either, not even when its length
            // was valid and only the write failed.
            EXPECT_EQ(item.status, platform::LookupStatus::NoItem);
        }
    }
}

// Only a file that is certainly absent may lead to a new key. Any other error on the way to it has
// to stop the opening, because a key may still be there.
TEST(UndoVaultOpen, KeyFileThatCannotBeInspectedIsAnErrorNotANewKey) {
    Home home;
    // A link to itself: the key file's metadata cannot be read, which is not "no file".
    stdfs::create_symlink("undo.key", home.path() / "undo.key");
    auto refused = UndoVault::open(home.path(), home.store, home.clock());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error_text(), "Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(home.store.size(), 0u);
}

// Opens databases with two older table layouts and expects the existing row to survive. The first
// layout lacks both group_id and permission_mode, the second only the mode; in both, the added
// columns must read NULL for old rows. The leftover app_setting table must be dropped and the
// index on created_at must exist.
TEST(UndoVaultOpen, MigratesOlderSchemas) {
    struct Case {
        const char* name;
        const char* create;
        const char* insert;
    };
    const Case cases[] = {
        {"first version",
         "CREATE TABLE undo_entry (id TEXT PRIMARY KEY, kind TEXT NOT NULL, path TEXT, backup_path TEXT NOT NULL,"
         " source_hash TEXT NOT NULL, written_hash TEXT NOT NULL, created_at INTEGER NOT NULL);"
         "CREATE TABLE app_setting (key TEXT PRIMARY KEY, value TEXT);"
         "INSERT INTO app_setting VALUES ('theme', 'dark');",
         "INSERT INTO undo_entry VALUES ('old', 'text-file', '/x', '/b.cvb', 'h1', 'h2', 5)"},
        {"groups without modes",
         "CREATE TABLE undo_entry (id TEXT PRIMARY KEY, kind TEXT NOT NULL, path TEXT, backup_path TEXT NOT NULL,"
         " source_hash TEXT NOT NULL, written_hash TEXT NOT NULL, created_at INTEGER NOT NULL, group_id TEXT);",
         "INSERT INTO undo_entry VALUES ('old', 'text-file', '/x', '/b.cvb', 'h1', 'h2', 5, NULL)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        {
            // The inner block closes this connection before the vault opens and changes the
            // schema.
            Peek old(home.path() / "history.sqlite3");
            old.exec(c.create);
            old.exec(c.insert);
        }
        { UndoVault vault = home.open(); }
        Peek peek(home.path() / "history.sqlite3");
        auto row = peek.rows("SELECT id, group_id, permission_mode, created_at FROM undo_entry");
        ASSERT_EQ(row.size(), 1u);
        // The 5 proves that values stay with their columns: the second layout has group_id after
        // created_at, unlike a fresh table.
        EXPECT_EQ(row[0], (std::vector<std::string>{"old", "NULL", "NULL", "5"}));
        EXPECT_TRUE(peek.rows("SELECT name FROM sqlite_master WHERE name='app_setting'").empty());
        EXPECT_EQ(peek.rows("SELECT name FROM sqlite_master WHERE name='idx_undo_entry_created_at'").size(), 1u);
    }
}

TEST(UndoVaultOpen, DatabaseThatCannotOpenGivesSqliteText) {
    Home home;
    // A directory in the database's place makes SQLite fail to open it, whatever the user's rights
    // are.
    stdfs::create_directories(home.path() / "history.sqlite3");
    auto vault = UndoVault::open(home.path(), home.store, home.clock());
    ASSERT_FALSE(vault);
    EXPECT_FALSE(vault.error_text().empty());
    // This fixes the order of start-up: the database has to open before a key is created and
    // stored.
    EXPECT_EQ(home.store.size(), 0u) << "no key is made for a journal that cannot open";
}

TEST(UndoVaultBackup, RoundTripsAndLayout) {
    Home home;
    UndoVault vault = home.open();
    // Covers an empty text, a single byte, a round block size and 100,004 bytes made mostly of
    // zeros, which would come back short if the content were handled as a C string.
    const std::string sizes_content[] = {"", "x", std::string(4096, 'a'), std::string(100000, '\0') + "tail"};
    for (const auto& content : sizes_content) {
        std::string id = make_entry(vault, content);
        stdfs::path file = backup_of(vault, id);
        // A sealed file is a 12-byte nonce, the ciphertext at the length of the content, and a
        // 16-byte tag. Empty content therefore still gives 28 bytes, and "x" gives 29.
        EXPECT_EQ(stdfs::file_size(file), content.size() + 28);
        struct stat st;
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // The mask drops the file type bits and keeps the permissions, which must be owner read
        // and write only.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        auto back = vault.decrypt_backup(file);
        ASSERT_TRUE(back) << back.error_text();
        EXPECT_EQ(text_of(*back), content);
    }
    std::string a = make_entry(vault, "same");
    std::string b = make_entry(vault, "same");
    EXPECT_NE(read_file(backup_of(vault, a)), read_file(backup_of(vault, b))) << "fresh nonces";
    // The first 12 bytes are the nonce. It must differ between two backups with the same key,
    // because reusing one breaks the protection of an authenticated stream cipher.
    EXPECT_NE(read_file(backup_of(vault, a)).substr(0, 12), read_file(backup_of(vault, b)).substr(0, 12));
}

// Each change to a sealed file must end in an error and never in partly decrypted text. Up to 12
// bytes, the file cannot hold more than a nonce and is called invalid; from 13 bytes on it reaches
// decryption and fails authentication, even if it is too short for a whole tag.
TEST(UndoVaultBackup, TamperedBackupsFailClosed) {
    Home home;
    UndoVault vault = home.open();
    const std::string content = "the user's original bytes";
    const std::string sealed = read_file(backup_of(vault, make_entry(vault, content)));
    ASSERT_EQ(sealed.size(), content.size() + 28);

    struct Case {
        const char* name;
        std::string bytes;
        const char* expected;
    };
    // Works on a copy, so the sealed original stays intact for the other cases. The 25 bytes of
    // content give 53 sealed bytes: index 0 lies in the nonce, 15 in the ciphertext and 52 in the
    // tag.
    auto flip = [&](size_t at) {
        std::string s = sealed;
        s[at] = static_cast<char>(s[at] ^ 0x01);
        return s;
    };
    const Case cases[] = {
        {"empty file", "", "The encrypted undo backup is invalid"},
        {"nonce only", sealed.substr(0, 12), "The encrypted undo backup is invalid"},
        {"13 bytes", sealed.substr(0, 13), "Undo backup authentication failed"},
        {"27 bytes", sealed.substr(0, 27), "Undo backup authentication failed"},
        {"truncated tag", sealed.substr(0, sealed.size() - 1), "Undo backup authentication failed"},
        {"flipped nonce bit", flip(0), "Undo backup authentication failed"},
        {"flipped ciphertext bit", flip(12 + 3), "Undo backup authentication failed"},
        {"flipped tag bit", flip(sealed.size() - 1), "Undo backup authentication failed"},
        {"appended byte", sealed + "x", "Undo backup authentication failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::path file = home.path() / "undo" / "tampered.cvb";
        write_file(file, c.bytes);
        auto back = vault.decrypt_backup(file);
        ASSERT_FALSE(back);
        EXPECT_EQ(back.error_text(), c.expected);
    }
    auto missing = vault.decrypt_backup(home.path() / "undo" / "missing.cvb");
    ASSERT_FALSE(missing);
    // A missing file keeps the system's own text, so it can be told apart from a damaged one.
    EXPECT_EQ(missing.error_text(), "No such file or directory (os error 2)");
}

TEST(UndoVaultBackup, AnotherKeyCannotReadTheBackups) {
    Home home;
    std::string id;
    {
        UndoVault vault = home.open();
        id = make_entry(vault, "secret");
    }
    // A store that lost its item (the in-memory store of a new process) makes a new key.
    ASSERT_TRUE(home.store.remove(undo_key_item()));
    // Opening succeeds without complaint; the loss of the old key shows only when an old backup is
    // read.
    UndoVault other = home.open();
    auto back = other.decrypt_backup(backup_of(other, id));
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error_text(), "Undo backup authentication failed");
}

TEST(UndoVaultEntries, CreateEntryStoresEveryColumn) {
    Home home;
    UndoVault vault = home.open();
    *home.now = 1'700'000'123'456;
    NewEntry entry;
    entry.kind = "workspace-deleted";
    entry.content = "gone";
    const std::string source = hash("gone");
    entry.source_hash = source;
    // This field does not have to be a hash: a deletion stores a plain word where there is no new
    // content.
    entry.written_hash = "deleted";
    // The byte FF is legal in a Linux file name but not in UTF-8. The path column stores it as
    // U+FFFD, as the expected row shows.
    entry.path = stdfs::path(std::string("/home/u/na\xffme.txt"));
    entry.group_id = "group-1";
    // A full st_mode with the regular-file bits, stored unreduced: octal 0100755 is 33261 in the
    // column.
    entry.permission_mode = 0100755;
    auto id = vault.create_entry(entry);
    ASSERT_TRUE(id) << id.error_text();
    EXPECT_EQ(id->size(), 36u);
    // The id is a UUID in text form: 36 characters, with the version digit after two groups of 8
    // and 4 and their dashes, at index 14. A 4 marks a random one.
    EXPECT_EQ((*id)[14], '4');

    // SELECT * returns the columns in table order, so the expected list has to follow the order
    // that the schema test fixes.
    auto rows = Peek(home.path() / "history.sqlite3").rows("SELECT * FROM undo_entry");
    ASSERT_EQ(rows.size(), 1u);
    std::vector<std::string> expected = {*id,
                                         "workspace-deleted",
                                         "/home/u/na\xEF\xBF\xBDme.txt",
                                         backup_of(vault, *id).string(),
                                         source,
                                         "deleted",
                                         "group-1",
                                         std::to_string(0100755),
                                         "1700000123456",
                                         "complete",
                                         key_fingerprint(home.store.get(undo_key_item()).secret),
                                         "NULL"};
    EXPECT_EQ(rows[0], expected);

    // Only the first text is kept as a backup; the second leaves just its hash. A selection has no
    // path, group or mode, so those columns stay NULL.
    auto selection = vault.record_selection("copied", "edited");
    ASSERT_TRUE(selection) << selection.error_text();
    auto row = Peek(home.path() / "history.sqlite3")
                   .rows("SELECT kind, path, source_hash, written_hash, group_id, permission_mode FROM undo_entry "
                         "WHERE id = '" + *selection + "'");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0], (std::vector<std::string>{"selection", "NULL", hash("copied"), hash("edited"), "NULL", "NULL"}));
    EXPECT_EQ(text_of(vault.decrypt_backup(backup_of(vault, *selection)).value()), "copied");
}

// The backup file is written before its row, so a refused insert has to delete the file again. The
// trigger is added after the first entry, which makes "kept" the one backup that may remain.
TEST(UndoVaultEntries, FailedInsertLeavesNoBackupFile) {
    Home home;
    UndoVault vault = home.open();
    make_entry(vault, "kept");
    Peek(home.path() / "history.sqlite3")
        .exec("CREATE TRIGGER refuse BEFORE INSERT ON undo_entry BEGIN SELECT RAISE(ABORT, 'insert refused'); END;");
    NewEntry entry;
    entry.kind = "selection";
    entry.content = "lost";
    entry.source_hash = "a";
    entry.written_hash = "b";
    auto id = vault.create_entry(entry);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error_text(), "insert refused");
    size_t files = 0;
    // Adds 1 for a regular file and 0 for anything else.
    for (auto& e : stdfs::directory_iterator(home.path() / "undo")) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
}

// The counterpart to the refused insert: if opening, writing or syncing the backup fails, no row
// may point to a file that is missing or incomplete.
TEST(UndoVaultEntries, BackupThatCannotBeWrittenLeavesNoRow) {
    const std::pair<const char*, int> faults[] = {
        {"vault.backup_open", EACCES}, {"vault.backup_write", ENOSPC}, {"sync", EIO}};
    for (const auto& [point, error] : faults) {
        SCOPED_TRACE(point);
        Home home;
        UndoVault vault = home.open();
        fault::set_fault(point, error);
        NewEntry entry;
        entry.kind = "selection";
        entry.content = "x";
        entry.source_hash = "a";
        entry.written_hash = "b";
        auto id = vault.create_entry(entry);
        // Cleared before the first assertion, so that a failure here cannot leave the fault active
        // for later tests.
        fault::clear_faults();
        ASSERT_FALSE(id);
        EXPECT_EQ(id.error_text(), corvane::fs::io_error_message(error));
        EXPECT_TRUE(ids_in(home.path() / "history.sqlite3").empty());
    }
}

TEST(UndoVaultEntries, RemoveEntryAndGroup) {
    Home home;
    UndoVault vault = home.open();
    std::string lone = make_entry(vault, "lone");
    std::string g1 = make_entry(vault, "g1", "group");
    std::string g2 = make_entry(vault, "g2", "group");
    std::string other = make_entry(vault, "other", "other-group");

    // Removing an unknown id succeeds, because the wanted state already holds.
    EXPECT_TRUE(vault.remove_entry("no-such-id"));
    // Takes both entries of the group, rows and files, while the ungrouped entry and the other
    // group stay for the steps below.
    ASSERT_TRUE(vault.remove_group("group"));
    EXPECT_FALSE(stdfs::exists(backup_of(vault, g1)));
    EXPECT_FALSE(stdfs::exists(backup_of(vault, g2)));
    ASSERT_TRUE(vault.remove_entry(lone));
    EXPECT_FALSE(stdfs::exists(backup_of(vault, lone)));
    // A backup already gone does not fail the removal.
    stdfs::remove(backup_of(vault, other));
    EXPECT_TRUE(vault.remove_group("other-group"));
    EXPECT_TRUE(ids_in(home.path() / "history.sqlite3").empty());
}

// An orphan is a regular file directly in the backup directory that ends in .cvb and has no row.
// Everything else here misses one of these conditions: another ending, a directory, a link, a
// place outside, or a known id.
TEST(UndoVaultEntries, OrphanRemovalTouchesOnlyUnknownCvbFiles) {
    Home home;
    UndoVault vault = home.open();
    std::string kept = make_entry(vault, "kept");
    const stdfs::path undo = home.path() / "undo";
    write_file(undo / "orphan.cvb", "x");
    write_file(undo / "notes.txt", "x");
    write_file(undo / "plain", "x");
    stdfs::create_directories(undo / "folder.cvb");
    write_file(home.path() / "outside.cvb", "x");
    stdfs::create_symlink(home.path() / "outside.cvb", undo / "link.cvb");

    ASSERT_TRUE(vault.remove_orphaned_backups());
    EXPECT_FALSE(stdfs::exists(undo / "orphan.cvb"));
    EXPECT_TRUE(stdfs::exists(backup_of(vault, kept)));
    EXPECT_TRUE(stdfs::exists(undo / "notes.txt"));
    EXPECT_TRUE(stdfs::exists(undo / "plain"));
    EXPECT_TRUE(stdfs::is_directory(undo / "folder.cvb"));
    // The link has the right ending but is not a regular file itself, so neither it nor its target
    // may go.
    EXPECT_TRUE(stdfs::is_symlink(undo / "link.cvb"));
    EXPECT_TRUE(stdfs::exists(home.path() / "outside.cvb"));

    stdfs::remove_all(undo);
    EXPECT_TRUE(vault.remove_orphaned_backups()) << "a missing backup directory is nothing to do";
}

// A listing of the backups that fails part-way is the answer: clearing does not claim a clean
// directory it could not read.
TEST(UndoVaultEntries, AFailedListingOfTheBackupsIsTheAnswer) {
    Home home;
    UndoVault vault = home.open();
    const stdfs::path orphan = home.path() / "undo" / "orphan.cvb";
    write_file(orphan, "x");
    fault::set_fault("fs.read_directory", EIO);
    // Both calls run while the listing fails, and their results are judged only after the fault is
    // cleared.
    auto removed = vault.remove_orphaned_backups();
    auto cleared = vault.clear();
    fault::clear_faults();
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error_text(), corvane::fs::io_error_message(EIO));
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error_text(), corvane::fs::io_error_message(EIO));
    EXPECT_TRUE(stdfs::exists(orphan));
    // The failure leaves no lasting effect: the same vault removes the orphan as soon as the
    // directory can be read.
    EXPECT_TRUE(vault.remove_orphaned_backups());
    EXPECT_FALSE(stdfs::exists(orphan));
}

TEST(UndoVaultEntries, ClearRemovesEverythingAndOrphans) {
    Home home;
    UndoVault vault = home.open();
    write_file(home.path() / "undo" / "orphan.cvb", "x");
    // With no entries in the journal, clearing still has to sweep the directory for files without
    // a row.
    ASSERT_TRUE(vault.clear());
    EXPECT_FALSE(stdfs::exists(home.path() / "undo" / "orphan.cvb"));

    make_entry(vault, "a");
    make_entry(vault, "b", "g");
    make_entry(vault, "c", "g");
    ASSERT_TRUE(vault.clear());
    EXPECT_TRUE(ids_in(home.path() / "history.sqlite3").empty());
    // Grouped and single entries lose their files as well as their rows.
    EXPECT_TRUE(stdfs::is_empty(home.path() / "undo"));
}

// A group expires as a whole once its first entry is older than k_retention_ms, however recent its
// later entries are. An entry exactly that old stays.
TEST(UndoVaultRetention, AgeIsJudgedByTheGroupsFirstEntry) {
    Home home;
    UndoVault vault = home.open();
    *home.now = k_start;
    std::string old_first = make_entry(vault, "1", "old");
    std::string edge = make_entry(vault, "edge");
    *home.now = k_start + 1;
    std::string edge_group = make_entry(vault, "2", "edge-group");
    *home.now = k_start + 5 * k_day_ms;
    std::string old_second = make_entry(vault, "3", "old");
    std::string fresh = make_entry(vault, "4");

    // Exactly seven days after `edge`, and seven days and one millisecond after the first entries.
    *home.now = k_start + 1 + k_retention_ms;
    // edge_group is now exactly k_retention_ms old and stays. edge is one millisecond older and
    // goes, and so does the whole group "old", including old_second, which was added five days
    // later.
    ASSERT_TRUE(vault.cleanup());
    EXPECT_EQ(ids_in(home.path() / "history.sqlite3"), (std::set<std::string>{edge_group, fresh}));
    EXPECT_FALSE(stdfs::exists(backup_of(vault, old_first)));
    EXPECT_FALSE(stdfs::exists(backup_of(vault, old_second)));
    EXPECT_FALSE(stdfs::exists(backup_of(vault, edge)));
}

// Up to fifty finished groups are kept, newest first, and of two groups with equal times the one
// inserted later counts as newer.
TEST(UndoVaultRetention, KeepsTheFiftyNewestGroupsAndBreaksTiesByRowid) {
    Home home;
    UndoVault vault = home.open();
    // Two groups share the oldest newest-time; the one inserted first has the smaller rowid.
    std::string tie_first = make_entry(vault, "t1", "tie-first");
    std::string tie_second = make_entry(vault, "t2", "tie-second");
    std::vector<std::string> newer;
    for (int i = 1; i <= 49; ++i) {
        *home.now = k_start + i;
        // Odd rounds add an entry without a group and even rounds a named group, so both kinds
        // have to count as one group each.
        newer.push_back(make_entry(vault, "n", i % 2 ? std::optional<std::string>() : "g" + std::to_string(i)));
    }
    ASSERT_TRUE(vault.cleanup());
    auto ids = ids_in(home.path() / "history.sqlite3");
    // There were 51 groups: 49 newer ones and two tied at k_start. One of the tied pair has to go,
    // the one with the smaller rowid.
    EXPECT_EQ(ids.size(), 50u);
    EXPECT_FALSE(ids.count(tie_first));
    EXPECT_TRUE(ids.count(tie_second));
    EXPECT_FALSE(stdfs::exists(backup_of(vault, tie_first)));

    // A group of several entries counts once.
    *home.now = k_start + 100;
    make_entry(vault, "m1", "multi");
    make_entry(vault, "m2", "multi");
    ASSERT_TRUE(vault.cleanup());
    ids = ids_in(home.path() / "history.sqlite3");
    // The new group makes 51 groups again, so tie_second goes. The 50 groups left hold 49 single
    // entries and the two of "multi", which gives 51 rows.
    EXPECT_EQ(ids.size(), 51u);
    EXPECT_FALSE(ids.count(tie_second));
}

// Backup sizes are added up from the newest group back, with a budget of 2 GiB. The group that
// takes the sum over the budget is removed, and so is every older one: in the last case the
// 10-byte group goes although it would fit beside the first. Even the newest group goes if it is
// too large alone.
TEST(UndoVaultRetention, SizeBudgetRemovesOlderGroupsOnceExceeded) {
    constexpr uint64_t GiB = 1ull << 30;
    struct Case {
        const char* name;
        std::vector<uint64_t> sizes;  // newest first: the backup size of each group
        std::vector<bool> kept;
    };
    const Case cases[] = {
        {"1.5 GiB and 0.6 GiB", {GiB + GiB / 2, GiB * 6 / 10}, {true, false}},
        {"exactly 2 GiB", {2 * GiB}, {true}},
        {"one byte over", {2 * GiB + 1}, {false}},
        {"once exceeded every older group goes", {GiB, GiB + 1, 10}, {true, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        UndoVault vault = home.open();
        std::vector<std::vector<std::string>> groups(c.sizes.size());
        // Oldest first; the group with a grouped id splits its size over two entries.
        for (size_t i = c.sizes.size(); i-- > 0;) {
            *home.now += 1000;
            std::string name = "group-" + std::to_string(i);
            // Groups at odd indexes get two entries, so their sizes must be summed and both
            // entries kept or removed together.
            bool grouped = i % 2 == 1;
            std::optional<std::string> g = grouped ? std::optional<std::string>(name) : std::nullopt;
            groups[i].push_back(make_entry(vault, "a", g));
            if (grouped) groups[i].push_back(make_entry(vault, "b", g));
            // Sparse backups stand in for large ones; only their length counts.
            uint64_t share = c.sizes[i] / groups[i].size();
            for (size_t k = 0; k < groups[i].size(); ++k) {
                // The last entry takes the remainder so that the parts add up exactly. GiB + 1
                // becomes 536,870,912 and 536,870,913 bytes.
                uint64_t size = k + 1 == groups[i].size() ? c.sizes[i] - share * k : share;
                // Changing the file is enough, because the budget goes by the length on disk and
                // not by a stored size.
                ASSERT_EQ(::truncate(backup_of(vault, groups[i][k]).c_str(), static_cast<off_t>(size)), 0);
            }
        }
        ASSERT_TRUE(vault.cleanup());
        auto ids = ids_in(home.path() / "history.sqlite3");
        for (size_t i = 0; i < groups.size(); ++i)
            for (const auto& id : groups[i]) {
                EXPECT_EQ(ids.count(id) == 1, c.kept[i]) << "group " << i;
                EXPECT_EQ(stdfs::exists(backup_of(vault, id)), c.kept[i]) << "group " << i;
            }
    }
}

// A group a crash cut short, kept because its recovery was blocked, may hold the only copy of an
// original: neither its age, the count of newer groups nor the size budget removes it.
TEST(UndoVaultRetention, AGroupACrashCutShortIsNeverPruned) {
    constexpr uint64_t GiB = 1ull << 30;
    Home home;
    UndoVault vault = home.open();
    NewEntry unfinished;
    const std::string source = hash("original");
    unfinished.kind = "workspace-file";
    unfinished.content = "original";
    unfinished.source_hash = source;
    unfinished.written_hash = source;
    unfinished.path = stdfs::path("/tmp/some file.txt");
    unfinished.group_id = "cut-short";
    unfinished.permission_mode = 0644;
    // Entries are "complete" unless told otherwise; this state marks a change that was started but
    // not finished.
    unfinished.state = "applying";
    auto kept = vault.create_entry(unfinished);
    ASSERT_TRUE(kept) << kept.error_text();
    // At 3 GiB this backup is over the size budget by itself, so that rule alone would remove it.
    ASSERT_EQ(::truncate(backup_of(vault, *kept).c_str(), static_cast<off_t>(3 * GiB)), 0);
    std::string finished_old = make_entry(vault, "old", "finished-old");
    for (int i = 1; i <= 60; ++i) {
        *home.now = k_start + 2 * k_retention_ms + i;
        make_entry(vault, "n");
    }
    ASSERT_TRUE(vault.cleanup());
    auto ids = ids_in(home.path() / "history.sqlite3");
    EXPECT_TRUE(ids.count(*kept));
    EXPECT_TRUE(stdfs::exists(backup_of(vault, *kept)));
    // Created at the same time as the unfinished group but complete, so it shows that the normal
    // rules did apply.
    EXPECT_FALSE(ids.count(finished_old));
    // It takes no place among the fifty newest groups either.
    EXPECT_EQ(ids.size(), 51u);
}

// Compacting always empties the write-ahead log but rewrites the database only when more than 256
// pages are free, so the test stops at exactly 256 and then goes one further.
TEST(UndoVaultRetention, CompactVacuumsOnlyPastTheFreePageBound) {
    Home home;
    UndoVault vault = home.open();
    const stdfs::path db = home.path() / "history.sqlite3";
    Peek peek(db);
    // One transaction for the 300 tables spares a commit for each.
    peek.exec("BEGIN");
    for (int i = 0; i < 300; ++i) peek.exec("CREATE TABLE filler" + std::to_string(i) + " (x)");
    peek.exec("COMMIT");
    // Dropped newest first, each table frees exactly its one page here.
    int next = 299;
    while (peek.number("PRAGMA freelist_count") < 256) peek.exec("DROP TABLE filler" + std::to_string(next--));
    // Checks the assumption of one freed page per table; had the count jumped past 256, the
    // boundary would not be tested.
    ASSERT_EQ(peek.number("PRAGMA freelist_count"), 256);
    ASSERT_TRUE(vault.compact());
    EXPECT_EQ(peek.number("PRAGMA freelist_count"), 256) << "256 free pages are left alone";
    // The log file still exists because connections are open, so its size has to be checked and
    // not its absence.
    EXPECT_EQ(stdfs::file_size(home.path() / "history.sqlite3-wal"), 0u) << "the log is checkpointed and truncated";
    peek.exec("DROP TABLE filler" + std::to_string(next--));
    ASSERT_EQ(peek.number("PRAGMA freelist_count"), 257);
    // With 257 pages free the rewrite runs, and no free page is left although 43 filler tables
    // remain.
    ASSERT_TRUE(vault.compact());
    EXPECT_EQ(peek.number("PRAGMA freelist_count"), 0);
}

TEST(UndoVaultMove, MovedStoreKeepsWorking) {
    Home home;
    UndoVault first = home.open();
    std::string id = make_entry(first, "moved");
    // The new object has to take over everything it works with: decrypting needs the key and
    // removing an entry needs the database connection.
    UndoVault second = std::move(first);
    EXPECT_EQ(text_of(second.decrypt_backup(backup_of(second, id)).value()), "moved");
    EXPECT_TRUE(second.remove_entry(id));
}
