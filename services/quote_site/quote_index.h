#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "results_page.h"

namespace snibo::quote_site {

// The words of a keyword as a full-text query that requires all of them: each run
// of letters, digits and non-ASCII bytes becomes a quoted string, so that nothing the
// user types acts as an operator, a prefix mark or a column filter. Empty when the
// keyword has no word.
// MatchExpression("love OR war*") == "\"love\" \"OR\" \"war\"".
std::string MatchExpression(std::string_view keyword);

// The same words as a query that any one of them satisfies.
// AnyWordExpression("love OR war*") == "\"love\" OR \"OR\" OR \"war\"".
std::string AnyWordExpression(std::string_view keyword);

struct IndexReport {
  std::size_t quotes = 0;  // quotations in the index
  bool reused = false;     // the index on disk already held these sources
};

// Makes the file at `db_path` hold the full-text index of the quotations in the
// sources (fortune-format files), in one transaction, equal quotations once. An
// index built from the same files (same names, sizes and modification times) is
// kept. Throws std::runtime_error when a source cannot be read or SQLite fails.
IndexReport PrepareIndex(const std::filesystem::path& db_path, const std::vector<std::filesystem::path>& sources);

// Searches a prepared index; Search may be called from many threads at once.
class QuoteIndex {
 public:
  explicit QuoteIndex(std::filesystem::path db_path);
  ~QuoteIndex();
  QuoteIndex(const QuoteIndex&) = delete;
  QuoteIndex& operator=(const QuoteIndex&) = delete;

  // The quotations whose text holds any of the keyword's words, in any case (the
  // attribution is not searched): those holding every word first, then those holding
  // some, each group best first by bm25 and ties in corpus order; skipping `offset`
  // of them and returning at most `limit`.
  std::vector<Hit> Search(std::string_view keyword, std::int64_t offset, int limit);

 private:
  sqlite3* Acquire();
  void Release(sqlite3* db);

  std::filesystem::path db_path_;
  std::mutex mutex_;
  std::vector<sqlite3*> idle_;
};

}  // namespace snibo::quote_site
