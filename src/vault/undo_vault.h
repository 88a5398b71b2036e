#pragma once
// The undo journal store: one SQLite database (history.sqlite3 in the home) and one directory of
// encrypted backups (undo/<entry id>.cvb), keyed by a 32-byte key from the credential store.
//
// Threads: one instance per process, reached only through AppState's undo_vault lock; every
// operation runs on its caller's thread with that lock held, so statements never overlap.
// Movable (AppState holds it by value); the key is wiped when the store is destroyed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "lib/result.h"
#include "lib/secret.h"
#include "platform/credentials.h"
#include "workspace/prepare.h"

namespace corvane::vault {

class Database;

// Milliseconds since the Unix epoch, UTC. Tests inject their own.
using Clock = std::function<int64_t()>;
int64_t system_clock_ms();

inline constexpr int64_t k_retention_ms = 604'800'000;      // 7 days
inline constexpr int64_t k_retained_groups = 50;
inline constexpr uint64_t k_backup_budget = 2147483648ull;  // 2 GiB
inline constexpr int64_t k_vacuum_free_pages = 257;

// What create_entry turns into one journal entry.
struct NewEntry {
    std::optional<uint32_t> permission_mode;
    std::string_view kind;
    std::string_view content;  // what the backup must hold
    std::string_view source_hash;
    std::string_view written_hash;
    std::optional<std::filesystem::path> path;
    std::optional<std::string> group_id;
    // Entries of an Apply are "applying" until its last file is written; an undo in progress
    // marks them "undoing". A crash leaves that state for the next start to finish from.
    std::string_view state = "complete";
    // Set when the caller inserts many entries in one transaction and syncs the backup directory
    // once before it commits.
    bool caller_syncs_directory = false;
};

// What became of the journal file a store opened, as seen from its home's path.
enum class JournalFate { InPlace, HomeMadeAgain, Deleted, Replaced };

// Puts a text on the clipboard (the platform layer's writer).
using ClipboardWriter = std::function<Result<void>(const std::string& text)>;

class UndoVault {
public:
    // Opens (or creates) history.sqlite3 in `home` with its schema, and the undo key.
    // `credentials` must outlive the store: the journal is opened again from it when it has to
    // follow its home (follow_home).
    static Result<UndoVault> open(const std::filesystem::path& home, platform::CredentialStore& credentials,
                                  Clock clock = {});
    // The journal as start-up opens it: `undo` made in the home, the journal opened, what a crash
    // cut short finished (each recovered group told on standard error), and pruned.
    static Result<UndoVault> start(const std::filesystem::path& home, platform::CredentialStore& credentials,
                                   Clock clock = {});

    UndoVault(UndoVault&&) noexcept;
    UndoVault& operator=(UndoVault&&) noexcept;
    ~UndoVault();

    // Writes and syncs the backup, syncs the backup directory, then inserts the row: an entry is
    // born complete. Answers the new entry id.
    Result<std::string> create_entry(const NewEntry& entry);
    Result<void> remove_entry(const std::string& id);
    Result<void> remove_group(const std::string& group_id);
    // The content of a backup; an unauthentic file fails closed.
    Result<std::vector<uint8_t>> decrypt_backup(const std::filesystem::path& backup_path) const;
    // Journals a copied-text application; answers the entry id.
    Result<std::string> record_selection(std::string_view original_text, std::string_view applied_text);
    Result<void> remove_orphaned_backups();
    Result<void> clear();
    // Retention: age, group count and the size budget, then compaction.
    Result<void> cleanup();
    Result<void> compact();

    // Writes a prepared change list to the user's files as one undo group: everything is staged
    // and the whole group journaled (backups synced) before the first user file changes; a
    // failed step rolls back the steps before it and removes the group, unless a step of that
    // rollback failed too: then the group and its backups stay for the next start. Answers the
    // group id.
    Result<std::string> apply_workspace(std::vector<workspace::PreparedAgentChange> changes);
    // Undoes the newest group named `id` (or a lone entry): every file is proved to be as the
    // Apply left it before anything is restored. Answers the message for the user.
    Result<std::string> undo_by_id(const std::string& id, const ClipboardWriter& write_clipboard);

    // Start-up: removes the temporary files that a crash left in users' folders, rolls back every
    // Apply and completes every undo that a crash cut short. A file changed since is left as
    // found, and its original is copied to recovered/<group>/<relative path> in the home, following
    // no link, before the group goes; when something stands in the way, the group stays and its
    // line names what. Answers one line per group.
    // A crash is recovered once: each entry is marked in the journal as soon as it is done
    // ("returned"), or as soon as its file is known to stay as found ("left-as-found": only its
    // original is still to be kept), so a kept group holds only what a start could not finish, and
    // no later start returns a file that an Apply since then wrote.
    Result<std::vector<std::string>> recover();

    // Every operation that writes the journal or the user's files starts here. The home passes
    // storage::enter_home (made again when it was deleted; refused once another process took it
    // over) and `undo` is made again when missing (a link or anything but a directory there is
    // refused by name). When history.sqlite3 is no longer the file this store opened (the home was
    // deleted and made again, the file deleted, or replaced by another one), the journal is opened
    // there again as start-up opens it. A group that the journal there no longer holds cannot be
    // undone: undoing it (`undo_id`) answers where its record was and what became of it, and the
    // change is told on standard error. A journal that cannot be opened again answers why, and
    // nothing is done.
    Result<void> follow_home(const std::string& undo_id = {});

    // A clean quit: the journal is checkpointed and closed, so no -wal or -shm file is left in the
    // home. A journal that is no longer this process's own (its file was replaced or its home
    // made again, or another process took the home over) is closed without a checkpoint, leaving
    // the files by its name alone. Every later operation answers that the journal is closed.
    void close();

    const std::filesystem::path& backup_dir() const { return m_backup_dir; }
    Database& database() { return *m_db; }

private:
    Result<std::string> undo_group(const std::string& group_id);
    // Whether history.sqlite3 in the home is still the file this store opened, and if not, why.
    JournalFate journal_fate() const;
    Result<void> reopen(JournalFate fate);
    // The decrypted backup of a journal entry; one that is gone is told by name, with what it
    // means: the change can no longer be undone.
    Result<std::vector<uint8_t>> entry_backup(const std::string& backup_path) const;
    UndoVault(std::filesystem::path home, std::unique_ptr<Database> db, SecretBytes key,
              platform::CredentialStore& credentials, Clock clock);

    std::filesystem::path m_home;
    std::filesystem::path m_backup_dir;
    std::unique_ptr<Database> m_db;
    // Which files m_db opened (device and inode of history.sqlite3, and of the home that held it).
    dev_t m_journal_dev = 0;
    ino_t m_journal_ino = 0;
    dev_t m_home_dev = 0;
    ino_t m_home_ino = 0;
    platform::CredentialStore* m_credentials;
    // Groups of journals this store no longer has, each with where its record was kept and what
    // became of it ("<home>, which was deleted while Corvane was running").
    std::map<std::string, std::string> m_lost_groups;
    // The groups of a journal that was let go while no other could be opened yet, and why.
    std::set<std::string> m_unplaced;
    std::string m_unplaced_fate;
    bool m_closed = false;
    SecretBytes m_key;
    // Every entry records the fingerprint of the key that sealed it. Entries sealed with a key
    // the keyring no longer holds cannot be opened: pruning and recovery leave them alone, so
    // that they are never deleted without the user's word (clearing the caches).
    std::string m_key_id;
    Clock m_clock;
};

}  // namespace corvane::vault
