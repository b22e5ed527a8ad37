#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string_view>

namespace snibo::services {

// Throws std::runtime_error "WHAT: SQLite's message for db" ("out of memory" when
// there is no db).
[[noreturn]] void FailSqlite(sqlite3* db, std::string_view what);

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;

struct FinalizeStmt {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

// Opens the database file with the flags plus SQLITE_OPEN_NOMUTEX (a connection is
// used by one thread at a time); throws std::runtime_error "cannot open PATH: ..."
// when SQLite cannot.
Db OpenDb(const std::filesystem::path& path, int flags);

// Runs SQL that returns no rows; throws std::runtime_error naming the SQL on failure.
void Exec(sqlite3* db, const char* sql);

// Compiles one statement; throws std::runtime_error naming the SQL on failure.
Stmt Prepare(sqlite3* db, std::string_view sql);

}  // namespace snibo::services
