/*
 * Keeps accounts and short links in one SQLite file, through a single connection that the methods
 * here share under mutex_. Keys are stored as salted digests: a new key is returned to the caller
 * in plain form once, and a later check hashes the offered key with the stored salt and rounds.
 * New links go through group_commit_, which gets CommitBatch as the function that writes a batch
 * in one transaction. Database errors surface as exceptions, except where a method turns them into
 * a result.
 */
#include "link_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <exception>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "key_hash.h"
#include "sqlite_handles.h"

namespace snibo::short_service {

namespace {

using services::Db;
using services::Exec;
using services::FailSqlite;
using services::OpenDb;
using services::Prepare;
using services::Stmt;

// Keywords, logins and URLs are kept as the bytes that came, whatever their
// encoding, so they are bound as blobs and compared byte for byte.
void BindBytes(sqlite3* db, sqlite3_stmt* s, int index, std::string_view bytes) {
  // A zero-length blob binds as an empty value, not as NULL, only with a non-null pointer.
  if (sqlite3_bind_blob(s, index, bytes.empty() ? "" : bytes.data(), static_cast<int>(bytes.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    FailSqlite(db, "bind");
  }
}

void BindInt(sqlite3* db, sqlite3_stmt* s, int index, sqlite3_int64 value) {
  if (sqlite3_bind_int64(s, index, value) != SQLITE_OK) FailSqlite(db, "bind");
}

std::string ColumnBytes(sqlite3_stmt* s, int column) {
  // SQLite gives a null pointer for a zero-length blob as well as for NULL, so both come back as
  // an empty string. The bytes are copied because the pointer dies with the next step or reset.
  const auto* p = static_cast<const char*>(sqlite3_column_blob(s, column));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, column))) : std::string();
}

// Runs a statement that returns no rows; gives SQLite's result code.
int Step(sqlite3* db, sqlite3_stmt* s, std::string_view what) {
  const int rc = sqlite3_step(s);
  // Rows pass through as well, which the readers below rely on. A constraint failure is returned
  // rather than thrown, so that the writers can tell a duplicate from other errors.
  if (rc != SQLITE_DONE && rc != SQLITE_ROW && rc != SQLITE_CONSTRAINT) FailSqlite(db, what);
  return rc;
}

// The kinds of key matter to the code below: a repeated login fails as a PRIMARYKEY constraint, a
// repeated keyword as a UNIQUE one, and WriteKey and CommitBatch test for exactly these codes.
constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS accounts ("
    "  login BLOB PRIMARY KEY NOT NULL,"
    "  salt BLOB NOT NULL,"
    "  key_hash BLOB NOT NULL,"
    "  rounds INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS links ("
    "  id INTEGER PRIMARY KEY,"
    "  keyword BLOB NOT NULL UNIQUE,"
    "  long_url BLOB NOT NULL,"
    "  login BLOB NOT NULL,"
    "  created INTEGER NOT NULL);";

}  // namespace

LinkStore::LinkStore(const std::filesystem::path& db_path) {
  Db db = OpenDb(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // Another process (a key being made) may hold the file for a moment.
  sqlite3_busy_timeout(db.get(), 10000);
  Exec(db.get(), "PRAGMA journal_mode=WAL");
  Exec(db.get(), kSchema);
  // The file holds key hashes; no one else on the machine needs to read it.
  std::error_code ignored;
  std::filesystem::permissions(db_path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               ignored);
  // Ownership moves last: if a step above throws, the destructor of LinkStore does not run, and
  // the local handle still has to close the connection.
  db_ = db.release();
}

// sqlite3_close refuses while a statement is still open, so the methods keep their statements as
// locals that end before they return.
LinkStore::~LinkStore() { sqlite3_close(db_); }

// An existing login has its salt, digest and rounds replaced, so its former key stops working.
std::string LinkStore::NewKey(std::string_view login) {
  const std::string key = NewApiKey();
  WriteKey(
      "INSERT INTO accounts(login, salt, key_hash, rounds) VALUES(?1, ?2, ?3, ?4) "
      "ON CONFLICT(login) DO UPDATE SET salt = ?2, key_hash = ?3, rounds = ?4",
      login, key, {});
  return key;
}

// A plain INSERT, unlike NewKey's: a login that exists keeps its key, and the caller gets nothing.
std::optional<std::string> LinkStore::AddAccount(std::string_view login) {
  std::string key = NewApiKey();
  if (!WriteKey("INSERT INTO accounts(login, salt, key_hash, rounds) VALUES(?1, ?2, ?3, ?4)", login, key, {})) {
    return std::nullopt;
  }
  return key;
}

// The SQL must number its parameters login, salt, digest, rounds, with the old digest as ?5 if it
// has one. False means that the login is taken; an UPDATE that matches no row still returns true.
// Salt and digest are made before the lock, to keep it short.
bool LinkStore::WriteKey(const char* sql, std::string_view login, std::string_view key, std::string_view old_hash) {
  const std::string salt = RandomBytes(kSaltBytes);
  const std::string hash = HashKey(key, salt, kSha256);
  std::lock_guard lock(mutex_);
  const Stmt s = Prepare(db_, sql);
  BindBytes(db_, s.get(), 1, login);
  BindBytes(db_, s.get(), 2, salt);
  BindBytes(db_, s.get(), 3, hash);
  BindInt(db_, s.get(), 4, kSha256);
  // Binding ?5 in a statement that lacks it would fail, so an empty old_hash skips it.
  if (!old_hash.empty()) BindBytes(db_, s.get(), 5, old_hash);
  const int rc = Step(db_, s.get(), "store the key");
  if (rc == SQLITE_CONSTRAINT && sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_PRIMARYKEY) return false;
  if (rc != SQLITE_DONE) FailSqlite(db_, "store the key");
  return true;
}

bool LinkStore::CheckKey(std::string_view login, std::string_view key) {
  // Stands in for an unknown login, so that the hash below gets a salt of the usual length.
  std::string salt(kSaltBytes, '\0');
  std::string stored;
  int rounds = kSha256;
  bool known = false;
  {
    std::lock_guard lock(mutex_);
    const Stmt s = Prepare(db_, "SELECT salt, key_hash, rounds FROM accounts WHERE login = ?1");
    BindBytes(db_, s.get(), 1, login);
    if (Step(db_, s.get(), "read the account") == SQLITE_ROW) {
      salt = ColumnBytes(s.get(), 0);
      stored = ColumnBytes(s.get(), 1);
      // A negative count is raised to 0, which is kSha256; 4096 stays 4096.
      rounds = std::max(sqlite3_column_int(s.get(), 2), kSha256);
      known = true;
    }
  }
  // Hashing happens outside the lock, and for unknown logins too.
  const std::string hash = HashKey(key, salt, rounds);
  // The comparison runs for unknown logins too, but known has the last word, whatever it finds.
  const bool good = SameBytes(hash, known ? stored : std::string(hash.size(), '\0')) && known;
  // The plain key is at hand only during a check, so this is where an account can move to the
  // single SHA-256. WriteKey takes mutex_ itself, which is why the block above must have ended.
  if (good && rounds != kSha256) {
    try {
      // Only the key that was checked is moved: a new key made meanwhile stays.
      WriteKey("UPDATE accounts SET salt = ?2, key_hash = ?3, rounds = ?4 WHERE login = ?1 AND key_hash = ?5", login,
               key, stored);
    } catch (const std::runtime_error&) {
      // Kept as it was (a full disk, say); the next good request tries again.
    }
  }
  return good;
}

bool LinkStore::Add(std::string_view keyword, std::string_view long_url, std::string_view login) {
  // The batch carries pointers to this local, so it has to stay in place until its batch is
  // finished.
  PendingLink mine{keyword, long_url, login};
  return group_commit_.Add(mine, [this](const std::vector<PendingLink*>& batch) { CommitBatch(batch); });
}

void LinkStore::CommitBatch(const std::vector<PendingLink*>& batch) {
  std::lock_guard lock(mutex_);
  try {
    // IMMEDIATE takes the write lock up front, so a wait for another process happens here and not
    // halfway through the batch.
    Exec(db_, "BEGIN IMMEDIATE");
    const Stmt s = Prepare(db_, "INSERT INTO links(keyword, long_url, login, created) VALUES(?1, ?2, ?3, ?4)");
    for (PendingLink* link : batch) {
      BindBytes(db_, s.get(), 1, link->keyword);
      BindBytes(db_, s.get(), 2, link->long_url);
      BindBytes(db_, s.get(), 3, link->login);
      BindInt(db_, s.get(), 4, static_cast<sqlite3_int64>(std::time(nullptr)));
      // A taken keyword fails its own insert only; the transaction goes on.
      const int rc = Step(db_, s.get(), "store the link");
      // Any constraint other than a taken keyword throws, which undoes the whole batch.
      if (rc == SQLITE_CONSTRAINT && sqlite3_extended_errcode(db_) != SQLITE_CONSTRAINT_UNIQUE) {
        FailSqlite(db_, "store the link");
      }
      // For the keywords a, b, a in one batch the results are true, true, false: the second a
      // meets the row that the first has just inserted. They count only once COMMIT succeeds.
      link->added = rc != SQLITE_CONSTRAINT;
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      sqlite3_reset(s.get());
    }
    Exec(db_, "COMMIT");
  } catch (const std::exception&) {
    // Nothing of the batch is stored, and every request of it is told so.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    // The error is handed to FailBatch, not rethrown. The ROLLBACK's own result is ignored, since
    // there is no transaction to undo when BEGIN was what failed.
    FailBatch(batch, std::current_exception());
  }
}

std::optional<std::string> LinkStore::Find(std::string_view keyword) {
  std::lock_guard lock(mutex_);
  const Stmt s = Prepare(db_, "SELECT long_url FROM links WHERE keyword = ?1");
  BindBytes(db_, s.get(), 1, keyword);
  // No row means an unknown keyword; a database failure throws instead, so the two cannot be
  // confused.
  if (Step(db_, s.get(), "read the link") != SQLITE_ROW) return std::nullopt;
  return ColumnBytes(s.get(), 0);
}

bool LinkStore::Answers() {
  try {
    std::lock_guard lock(mutex_);
    // count(*) yields one row even when no account matches, so getting a row shows that the table
    // can be read.
    const Stmt s = Prepare(db_, "SELECT count(*) FROM accounts WHERE login = x''");
    return Step(db_, s.get(), "read the accounts") == SQLITE_ROW;
  } catch (const std::exception&) {
    return false;
  }
}

// Also gives the login that made the link, but unlike Links does not read the creation time.
std::optional<StoredLink> LinkStore::FindLink(std::string_view keyword) {
  std::lock_guard lock(mutex_);
  const Stmt s = Prepare(db_, "SELECT long_url, login FROM links WHERE keyword = ?1");
  BindBytes(db_, s.get(), 1, keyword);
  if (Step(db_, s.get(), "read the link") != SQLITE_ROW) return std::nullopt;
  return StoredLink{std::string(keyword), ColumnBytes(s.get(), 0), ColumnBytes(s.get(), 1)};
}

std::vector<StoredAccount> LinkStore::Accounts() {
  std::lock_guard lock(mutex_);
  // rowid follows the order in which accounts were added; a key replaced by NewKey keeps its row
  // and so its place.
  const Stmt s = Prepare(db_, "SELECT login, salt, key_hash, rounds FROM accounts ORDER BY rowid");
  std::vector<StoredAccount> accounts;
  while (Step(db_, s.get(), "read the accounts") == SQLITE_ROW) {
    accounts.push_back({ColumnBytes(s.get(), 0), ColumnBytes(s.get(), 1), ColumnBytes(s.get(), 2),
                        sqlite3_column_int(s.get(), 3)});
  }
  return accounts;
}

// Copies the whole table into memory, oldest link first, and holds the lock meanwhile, so other
// calls wait until it is done.
std::vector<StoredLink> LinkStore::Links() {
  std::lock_guard lock(mutex_);
  const Stmt s = Prepare(db_, "SELECT keyword, long_url, login, created FROM links ORDER BY id");
  std::vector<StoredLink> links;
  while (Step(db_, s.get(), "read the links") == SQLITE_ROW) {
    links.push_back({ColumnBytes(s.get(), 0), ColumnBytes(s.get(), 1), ColumnBytes(s.get(), 2),
                     sqlite3_column_int64(s.get(), 3)});
  }
  return links;
}

}  // namespace snibo::short_service
