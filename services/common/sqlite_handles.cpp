/*
 * Turns SQLite's error codes into exceptions and its raw handles into owning ones, with FailSqlite
 * as the common way out.
 */
#include "sqlite_handles.h"

#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace snibo::services {

void FailSqlite(sqlite3* db, std::string_view what) {
  throw std::runtime_error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

Db OpenDb(const std::filesystem::path& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  Db db(raw);  // closed on failure too: SQLite hands out a handle for the message
  // db still owns raw here, so the message is read before unwinding closes the handle.
  if (rc != SQLITE_OK) FailSqlite(raw, "cannot open " + path.string());
  return db;
}

void Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) FailSqlite(db, sql);
}

Stmt Prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  // The length is passed because a string_view need not end in NUL.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    FailSqlite(db, sql);
  }
  return Stmt(raw);
}

}  // namespace snibo::services
