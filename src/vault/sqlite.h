#pragma once
// A small RAII layer over one SQLite connection: prepared statements are cached per SQL text
// and reset before every use. Not thread-safe: the owner serialises all calls.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace corvane::vault {

class Statement {
public:
    explicit Statement(sqlite3_stmt* stmt) : m_stmt(stmt) {}
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Clears earlier bindings and results; every use starts here.
    Statement& reset();
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, int64_t value);
    Statement& bind(int index, const std::optional<std::string>& text);
    Statement& bind(int index, const std::optional<int64_t>& value);
    // true: a row is ready; false: done. The error is SQLite's text.
    Result<bool> step();
    // Runs to completion (statements without rows).
    Result<void> run();

    bool column_is_null(int index) const;
    std::optional<std::string> column_text(int index) const;
    int64_t column_int(int index) const;

private:
    sqlite3_stmt* m_stmt;
};

class Database {
public:
    static Result<std::unique_ptr<Database>> open(const std::filesystem::path& path);
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    // Runs a batch of statements without results.
    Result<void> exec(const std::string& sql);
    // A cached prepared statement, reset and ready for binding.
    Result<Statement*> prepare(const std::string& sql);
    // A statement for one use (pragmas whose plans should not be kept).
    Result<std::unique_ptr<Statement>> prepare_once(const std::string& sql);
    std::string error_text() const;
    sqlite3* handle() { return m_db; }
    // For a database whose file is no longer at its path (its home was deleted and made again):
    // closing it then neither checkpoints nor removes the -wal and -shm files, which SQLite finds
    // by name and which may belong to another database by now.
    void leave_files_on_close();

private:
    explicit Database(sqlite3* db) : m_db(db) {}
    void drop_statements();
    sqlite3* m_db;
    std::map<std::string, std::unique_ptr<Statement>> m_statements;
};

}  // namespace corvane::vault
