#include "quote_index.h"

#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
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

// A keyword's bytes past this are not read for words: a search has kMaxSearchWords
// of them at most, and this bounds the reading of a keyword that repeats a few.
constexpr std::size_t kMaxKeywordBytes = 64 * 1024;

// SQLite virtual machine steps between two checks of a running search's budget
// and client.
constexpr int kProgressSteps = 1000;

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

// The words, each as an FTS5 quoted string, joined by `glue`.
std::string WordExpression(const std::vector<std::string>& words, std::string_view glue) {
  std::string expr;
  for (const std::string& word : words) {
    if (!expr.empty()) expr += glue;
    expr += '"';
    for (const char c : word) {
      if (c == '"') expr += '"';  // the tokenizer keeps none; doubled all the same
      expr += c;
    }
    expr += '"';
  }
  return expr;
}

fts5_api* Fts5Api(sqlite3* db) {
  fts5_api* api = nullptr;
  Stmt s = Prepare(db, "SELECT fts5(?1)");
  sqlite3_bind_pointer(s.get(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(s.get());
  if (api == nullptr) throw std::runtime_error("SQLite has no FTS5");
  return api;
}

// The distinct tokens of the keyword as the table's tokenizer (unicode61 with its
// defaults) makes them of a query, the first kMaxSearchWords.
std::vector<std::string> KeywordWords(sqlite3* db, std::string_view keyword) {
  fts5_api* api = Fts5Api(db);
  void* context = nullptr;
  fts5_tokenizer tokenizer{};
  if (api->xFindTokenizer(api, "unicode61", &context, &tokenizer) != SQLITE_OK) {
    throw std::runtime_error("SQLite has no unicode61 tokenizer");
  }
  Fts5Tokenizer* instance = nullptr;
  if (tokenizer.xCreate(context, nullptr, 0, &instance) != SQLITE_OK) FailSqlite(nullptr, "tokenizer");
  const std::unique_ptr<Fts5Tokenizer, void (*)(Fts5Tokenizer*)> owned(instance, tokenizer.xDelete);
  std::vector<std::string> words;
  const auto collect = [](void* out, int, const char* token, int size, int, int) -> int {
    auto& found = *static_cast<std::vector<std::string>*>(out);
    const std::string_view word(token, static_cast<std::size_t>(size));
    if (std::find(found.begin(), found.end(), word) != found.end()) return SQLITE_OK;
    found.emplace_back(word);
    return found.size() < kMaxSearchWords ? SQLITE_OK : SQLITE_DONE;
  };
  // Words that begin past kMaxKeywordBytes are dropped as words past the cap are.
  const int size = static_cast<int>(std::min(keyword.size(), kMaxKeywordBytes));
  const int rc = tokenizer.xTokenize(instance, &words, FTS5_TOKENIZE_QUERY, keyword.data(), size, collect);
  if (rc != SQLITE_OK && rc != SQLITE_DONE) FailSqlite(nullptr, "tokenize");
  return words;
}

std::chrono::nanoseconds ThreadCpuTime() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// What the progress handler of a running search checks.
struct Watch {
  std::chrono::nanoseconds deadline;  // in the thread's CPU time
  const std::function<bool()>& client_gone;
  enum class Stop { kNo, kBudget, kClientGone } stop = Stop::kNo;
};

int CheckSearch(void* context) {
  auto& watch = *static_cast<Watch*>(context);
  if (ThreadCpuTime() >= watch.deadline) {
    watch.stop = Watch::Stop::kBudget;
  } else if (watch.client_gone && watch.client_gone()) {
    watch.stop = Watch::Stop::kClientGone;
  }
  return watch.stop != Watch::Stop::kNo;
}

}  // namespace

SearchStopped::SearchStopped(bool budget_spent)
    : std::runtime_error(budget_spent ? "search stopped: out of time" : "search stopped: client gone"),
      budget_spent_(budget_spent) {}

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

QuoteIndex::QuoteIndex(std::filesystem::path db_path, std::chrono::nanoseconds budget)
    : db_path_(std::move(db_path)), budget_(budget) {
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

std::vector<std::string> QuoteIndex::Words(std::string_view keyword) {
  sqlite3* db = Acquire();
  const Lent lent{this, db};
  return KeywordWords(db, keyword);
}

std::vector<Hit> QuoteIndex::Search(std::string_view keyword, std::int64_t offset, int limit,
                                    const std::function<bool()>& client_gone) {
  Watch watch{ThreadCpuTime() + budget_, client_gone};
  if (client_gone && client_gone()) throw SearchStopped(false);
  sqlite3* db = Acquire();
  const Lent lent{this, db};
  std::vector<Hit> hits;
  const std::vector<std::string> words = KeywordWords(db, keyword);
  if (words.empty()) return hits;
  // Quotations holding every word first, then those holding some; within each, by
  // bm25 over all the words (lower is better), then in corpus order, so that the
  // order is total and pages neither repeat nor skip a quotation. Only the rowids
  // are sorted, and the page's quotations read afterwards: a page far down the list
  // then costs little more than the first.
  Stmt order = Prepare(db,
                       "SELECT rowid FROM quotes WHERE quotes MATCH ?1 "
                       "ORDER BY rowid IN (SELECT rowid FROM quotes WHERE quotes MATCH ?2) DESC, "
                       "bm25(quotes), rowid LIMIT ?3 OFFSET ?4");
  BindText(db, order.get(), 1, WordExpression(words, " OR "));
  BindText(db, order.get(), 2, WordExpression(words, " "));
  sqlite3_bind_int(order.get(), 3, limit);
  sqlite3_bind_int64(order.get(), 4, offset);
  Stmt read = Prepare(db, "SELECT text, author FROM quotes WHERE rowid = ?1");
  sqlite3_progress_handler(db, kProgressSteps, CheckSearch, &watch);
  const struct Unwatch {
    sqlite3* db;
    ~Unwatch() { sqlite3_progress_handler(db, 0, nullptr, nullptr); }
  } unwatch{db};
  const auto fail = [&](int rc, const char* what) {
    if (rc == SQLITE_INTERRUPT && watch.stop != Watch::Stop::kNo) {
      throw SearchStopped(watch.stop == Watch::Stop::kBudget);
    }
    FailSqlite(db, what);
  };
  int rc;
  while ((rc = sqlite3_step(order.get())) == SQLITE_ROW) hits.push_back({sqlite3_column_int64(order.get(), 0), {}, {}});
  if (rc != SQLITE_DONE) fail(rc, "search");
  for (Hit& hit : hits) {
    sqlite3_bind_int64(read.get(), 1, hit.id);
    if ((rc = sqlite3_step(read.get())) != SQLITE_ROW) fail(rc, "read a quotation");
    hit.text = ColumnText(read.get(), 0);
    hit.author = ColumnText(read.get(), 1);
    sqlite3_reset(read.get());
  }
  return hits;
}

}  // namespace snibo::quote_site
