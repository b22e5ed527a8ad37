#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "results_page.h"

namespace snibo::quote_site {

struct IndexReport {
  std::size_t quotes = 0;  // quotations in the index
  bool reused = false;     // the index on disk already held these sources
};

// Makes the file at `db_path` hold the full-text index of the quotations in the
// sources (fortune-format files), in one transaction, equal quotations once. An
// index built from the same files (same names, sizes and modification times) is
// kept. Throws std::runtime_error when a source cannot be read or SQLite fails.
IndexReport PrepareIndex(const std::filesystem::path& db_path, const std::vector<std::filesystem::path>& sources);

// The distinct words of a keyword that a search uses; those after them are dropped.
// Twelve words never reach it, and a search for this many of the corpus's most
// frequent words stays within kSearchBudget (bench/quote_search_bench).
inline constexpr std::size_t kMaxSearchWords = 16;

// The CPU time that one search may take on its thread before it is stopped. A
// search within kMaxSearchWords takes at most about half of it, a page far down
// the list of such a search about two thirds.
inline constexpr std::chrono::milliseconds kSearchBudget{50};

// Thrown by QuoteIndex::Search when it stops a query before its end: its budget of
// CPU time ran out, or the client went away.
class SearchStopped : public std::runtime_error {
 public:
  explicit SearchStopped(bool budget_spent);
  // True when the budget ran out, false when the client went away.
  bool budget_spent() const { return budget_spent_; }

 private:
  bool budget_spent_;
};

// Searches a prepared index; Search may be called from many threads at once.
class QuoteIndex {
 public:
  // `budget`: the CPU time each search may take (see Search).
  explicit QuoteIndex(std::filesystem::path db_path, std::chrono::nanoseconds budget = kSearchBudget);
  ~QuoteIndex();
  QuoteIndex(const QuoteIndex&) = delete;
  QuoteIndex& operator=(const QuoteIndex&) = delete;

  // The words of a keyword as the index sees them (FTS5's unicode61 tokenizer: runs
  // of letters and digits, in lower case and without diacritics), each once, in
  // the order they first appear, at most kMaxSearchWords of them.
  // Words("Caf\u00e9 OR cafe, war*!") == {"cafe", "or", "war"}.
  std::vector<std::string> Words(std::string_view keyword);

  // The quotations whose text holds any of the keyword's Words (the attribution is
  // not searched): those holding every word first, then those holding some, each
  // group best first by bm25 and ties in corpus order; skipping `offset` of them and
  // returning at most `limit`. Each word goes to FTS5 as a quoted string, so nothing
  // typed acts as an operator.
  // Throws SearchStopped when the query has taken the budget's CPU time on this
  // thread, or when `client_gone` (polled before the query and while it runs, about
  // every tenth of a millisecond; empty means never) returns true.
  std::vector<Hit> Search(std::string_view keyword, std::int64_t offset, int limit,
                          const std::function<bool()>& client_gone = {});

 private:
  sqlite3* Acquire();
  void Release(sqlite3* db);
  // A connection taken by Acquire, given back when this goes.
  struct Lent {
    QuoteIndex* index;
    sqlite3* db;
    ~Lent() { index->Release(db); }
  };

  std::filesystem::path db_path_;
  std::chrono::nanoseconds budget_;
  std::mutex mutex_;
  std::vector<sqlite3*> idle_;
};

}  // namespace snibo::quote_site
