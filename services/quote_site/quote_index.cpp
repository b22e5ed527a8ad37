#include "quote_index.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corpus.h"
#include "sqlite_handles.h"

namespace snibo::quote_site {

namespace {

// Raised whenever the layout of the index or the reading of the corpus changes, so
// that an index left by an older build is not reused.
constexpr std::string_view kIndexFormat = "quote index 2";

bool IsWordByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || u >= 0x80;
}

using services::Db;
using services::Exec;
using services::FailSqlite;
using services::OpenDb;
using services::Prepare;
using services::Stmt;

void BindText(sqlite3* db, sqlite3_stmt* s, int index, std::string_view text) {
  if (sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    FailSqlite(db, "bind");
  }
}

std::string ColumnText(sqlite3_stmt* s, int column) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, column))) : std::string();
}

// What the index was built from: the format, then every source with its size and
// modification time.
std::string SourceSignature(const std::vector<std::filesystem::path>& sources) {
  std::string sig(kIndexFormat);
  for (const auto& source : sources) {
    const auto absolute = std::filesystem::absolute(source);
    sig += '\n' + absolute.string() + ' ' + std::to_string(std::filesystem::file_size(absolute)) + ' ' +
           std::to_string(std::filesystem::last_write_time(absolute).time_since_epoch().count());
  }
  return sig;
}

// The signature and quotation count of an existing index, or nothing when the file
// is missing or is not one of ours.
bool ReadExisting(const std::filesystem::path& db_path, std::string& signature, std::size_t& count) {
  if (!std::filesystem::exists(db_path)) return false;
  try {
    Db db = OpenDb(db_path, SQLITE_OPEN_READONLY);
    Stmt meta = Prepare(db.get(), "SELECT value FROM meta WHERE key = 'source'");
    if (sqlite3_step(meta.get()) != SQLITE_ROW) return false;
    signature = ColumnText(meta.get(), 0);
    Stmt n = Prepare(db.get(), "SELECT count(*) FROM quotes");
    if (sqlite3_step(n.get()) != SQLITE_ROW) return false;
    count = static_cast<std::size_t>(sqlite3_column_int64(n.get(), 0));
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::size_t Build(const std::filesystem::path& db_path, const std::vector<std::filesystem::path>& sources,
                  const std::string& signature) {
  std::filesystem::remove(db_path);
  Db db = OpenDb(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  Exec(db.get(), "PRAGMA journal_mode = OFF");
  Exec(db.get(), "PRAGMA synchronous = OFF");
  Exec(db.get(), "BEGIN");
  Exec(db.get(), "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  Exec(db.get(), "CREATE VIRTUAL TABLE quotes USING fts5 (text, author UNINDEXED)");
  Stmt insert = Prepare(db.get(), "INSERT INTO quotes (text, author) VALUES (?1, ?2)");
  std::set<std::pair<std::string, std::string>> seen;
  std::size_t count = 0;
  for (const auto& source : sources) {
    for (Quotation& q : ReadCorpus(ReadFile(source))) {
      if (!seen.emplace(q.text, q.author).second) continue;
      BindText(db.get(), insert.get(), 1, q.text);
      BindText(db.get(), insert.get(), 2, q.author);
      if (sqlite3_step(insert.get()) != SQLITE_DONE) FailSqlite(db.get(), "insert");
      sqlite3_reset(insert.get());
      ++count;
    }
  }
  Exec(db.get(), "INSERT INTO quotes (quotes) VALUES ('optimize')");
  Stmt meta = Prepare(db.get(), "INSERT INTO meta (key, value) VALUES ('source', ?1)");
  BindText(db.get(), meta.get(), 1, signature);
  if (sqlite3_step(meta.get()) != SQLITE_DONE) FailSqlite(db.get(), "meta");
  Exec(db.get(), "COMMIT");
  return count;
}

// The words of a keyword, each as an FTS5 quoted string, joined by `glue`.
std::string WordExpression(std::string_view keyword, std::string_view glue) {
  std::string expr;
  std::size_t i = 0;
  while (i < keyword.size()) {
    if (!IsWordByte(keyword[i])) {
      ++i;
      continue;
    }
    const std::size_t begin = i;
    while (i < keyword.size() && IsWordByte(keyword[i])) ++i;
    if (!expr.empty()) expr += glue;
    expr += '"';
    expr += keyword.substr(begin, i - begin);  // word bytes hold no '"' to double
    expr += '"';
  }
  return expr;
}

}  // namespace

std::string MatchExpression(std::string_view keyword) { return WordExpression(keyword, " "); }

std::string AnyWordExpression(std::string_view keyword) { return WordExpression(keyword, " OR "); }

IndexReport PrepareIndex(const std::filesystem::path& db_path, const std::vector<std::filesystem::path>& sources) {
  const std::string signature = SourceSignature(sources);
  std::string existing;
  IndexReport report;
  if (ReadExisting(db_path, existing, report.quotes) && existing == signature) {
    report.reused = true;
    return report;
  }
  // Built beside the old file and moved over it at once, so that a site still
  // reading the old index, or a crash halfway, never leaves a torn one.
  std::filesystem::path fresh = db_path;
  fresh += ".new" + std::to_string(getpid());
  try {
    report.quotes = Build(fresh, sources, signature);
    std::filesystem::rename(fresh, db_path);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove(fresh, ignored);
    throw;
  }
  return report;
}

QuoteIndex::QuoteIndex(std::filesystem::path db_path) : db_path_(std::move(db_path)) {
  Release(Acquire());  // fails now, not at the first request, when the file is unusable
}

QuoteIndex::~QuoteIndex() {
  for (sqlite3* db : idle_) sqlite3_close(db);
}

sqlite3* QuoteIndex::Acquire() {
  {
    const std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      sqlite3* db = idle_.back();
      idle_.pop_back();
      return db;
    }
  }
  return OpenDb(db_path_, SQLITE_OPEN_READONLY).release();
}

void QuoteIndex::Release(sqlite3* db) {
  const std::lock_guard lock(mutex_);
  idle_.push_back(db);
}

std::vector<Hit> QuoteIndex::Search(std::string_view keyword, std::int64_t offset, int limit) {
  std::vector<Hit> hits;
  const std::string all = MatchExpression(keyword);
  if (all.empty()) return hits;
  sqlite3* db = Acquire();
  struct Return {
    QuoteIndex* index;
    sqlite3* db;
    ~Return() { index->Release(db); }
  } give_back{this, db};
  // Quotations holding every word first, then those holding some; within each, by
  // bm25 over all the words (lower is better), then in corpus order, so that the
  // order is total and pages neither repeat nor skip a quotation.
  Stmt s = Prepare(db,
                   "SELECT rowid, text, author FROM quotes WHERE quotes MATCH ?1 "
                   "ORDER BY rowid IN (SELECT rowid FROM quotes WHERE quotes MATCH ?2) DESC, "
                   "bm25(quotes), rowid LIMIT ?3 OFFSET ?4");
  BindText(db, s.get(), 1, AnyWordExpression(keyword));
  BindText(db, s.get(), 2, all);
  sqlite3_bind_int(s.get(), 3, limit);
  sqlite3_bind_int64(s.get(), 4, offset);
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    hits.push_back({sqlite3_column_int64(s.get(), 0), ColumnText(s.get(), 1), ColumnText(s.get(), 2)});
  }
  if (rc != SQLITE_DONE) FailSqlite(db, "search");
  return hits;
}

}  // namespace snibo::quote_site
