/*
 * Wraps an SQLite connection and its statements so that handles are released by destructors and
 * failures come back as Result values carrying SQLite's text. A caller gets a Statement from
 * Database, binds its parameters, then calls step for rows or run for none. Statements from
 * prepare stay owned by the Database and are shared by everyone using the same SQL text, while
 * those from prepare_once belong to the caller.
 */
#include "vault/sqlite.h"

#include <sqlite3.h>

namespace corvane::vault {

namespace {
Error sqlite_error(sqlite3* db) { return Error(sqlite3_errmsg(db)); }
}  // namespace

Statement::~Statement() { sqlite3_finalize(m_stmt); }

Statement& Statement::reset() {
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the caller's buffer may go
    // away before step. Parameter indexes start at 1, column indexes at 0.
    sqlite3_bind_text64(m_stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}

Statement& Statement::bind(int index, int64_t value) {
    sqlite3_bind_int64(m_stmt, index, value);
    return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
    if (text) return bind(index, std::string_view(*text));
    sqlite3_bind_null(m_stmt, index);
    return *this;
}

Statement& Statement::bind(int index, const std::optional<int64_t>& value) {
    if (value) return bind(index, *value);
    sqlite3_bind_null(m_stmt, index);
    return *this;
}

Result<bool> Statement::step() {
    int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The message is fetched before the reset, while it still describes the failed step.
    Error error = sqlite_error(sqlite3_db_handle(m_stmt));
    sqlite3_reset(m_stmt);
    return error;
}

Result<void> Statement::run() {
    // Rows are discarded. A failing step returns from here already reset; on success the reset
    // below ends the execution but keeps the bindings.
    while (TRY(step())) {
    }
    sqlite3_reset(m_stmt);
    return {};
}

bool Statement::column_is_null(int index) const { return sqlite3_column_type(m_stmt, index) == SQLITE_NULL; }

std::optional<std::string> Statement::column_text(int index) const {
    // The type is checked before any conversion, so an integer column gives nullopt rather than
    // its digits. Taking the length from SQLite keeps embedded zero bytes.
    if (sqlite3_column_type(m_stmt, index) != SQLITE_TEXT) return std::nullopt;
    const unsigned char* text = sqlite3_column_text(m_stmt, index);
    if (!text) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(m_stmt, index)));
}

// NULL reads as 0 here; column_is_null tells the two apart.
int64_t Statement::column_int(int index) const { return sqlite3_column_int64(m_stmt, index); }

Result<std::unique_ptr<Database>> Database::open(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    // A database that is a symbolic link is refused, not followed.
    int rc = sqlite3_open_v2(path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                             nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and must be closed,
        // so the text is copied first. The handle is null when SQLite could not allocate it.
        std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close_v2(db);
        return Error(text);
    }
    sqlite3_extended_result_codes(db, 0);
    return std::unique_ptr<Database>(new Database(db));
}

Database::~Database() {
    // Cached statements are finalized first, since the connection cannot fully close while
    // statements remain on it.
    drop_statements();
    sqlite3_close_v2(m_db);
}

void Database::drop_statements() { m_statements.clear(); }

Result<void> Database::exec(const std::string& sql) {
    char* message = nullptr;
    // Execution stops at the first failing statement; earlier ones keep their effect unless the
    // batch runs in a transaction.
    if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errmsg(m_db);
        sqlite3_free(message);
        return Error(text);
    }
    return {};
}

Result<Statement*> Database::prepare(const std::string& sql) {
    auto it = m_statements.find(sql);
    // Asking again for the same SQL resets the shared statement, which ends any row loop still
    // running on it.
    if (it != m_statements.end()) return &it->second->reset();
    sqlite3_stmt* stmt = nullptr;
    // The length counts the terminating zero, which spares SQLite a copy of the text; the
    // persistent flag tells it that the statement will be kept long.
    if (sqlite3_prepare_v3(m_db, sql.c_str(), static_cast<int>(sql.size() + 1), SQLITE_PREPARE_PERSISTENT, &stmt,
                           nullptr) != SQLITE_OK)
        return sqlite_error(m_db);
    auto [inserted, ok] = m_statements.emplace(sql, std::make_unique<Statement>(stmt));
    (void)ok;
    return inserted->second.get();
}

Result<std::unique_ptr<Statement>> Database::prepare_once(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.c_str(), static_cast<int>(sql.size() + 1), &stmt, nullptr) != SQLITE_OK)
        return sqlite_error(m_db);
    return std::make_unique<Statement>(stmt);
}

std::string Database::error_text() const { return sqlite3_errmsg(m_db); }

void Database::leave_files_on_close() { sqlite3_db_config(m_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr); }

}  // namespace corvane::vault
