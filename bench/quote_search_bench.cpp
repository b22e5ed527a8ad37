// The quotation site's searches over Debian's fortune files, with the most costly
// keywords found, beside an ordinary search for one common word ("love") in the same
// run. Time is the CPU time of the process (one thread searches), per search.
// Counters: x_love, that time over the reference's; quotes found (21 asks for a page
// and one more); stopped, the share of searches stopped by the budget; checks, the
// times a search polled its client.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "corpus.h"
#include "quote_index.h"

namespace {

namespace fs = std::filesystem;
namespace qs = snibo::quote_site;

const fs::path kFortunes = "/usr/share/games/fortunes";

// The index of the fortunes, built once in a scratch folder.
class Fortunes {
 public:
  Fortunes() : folder_(fs::temp_directory_path() / ("quote-search-bench." + std::to_string(getpid()))) {
    fs::create_directories(folder_);
    qs::PrepareIndex(folder_ / "quotes.db", qs::FortuneFiles(kFortunes));
    index_ = std::make_unique<qs::QuoteIndex>(folder_ / "quotes.db");
  }
  ~Fortunes() {
    index_.reset();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  qs::QuoteIndex& index() { return *index_; }
  fs::path db() const { return folder_ / "quotes.db"; }

 private:
  fs::path folder_;
  std::unique_ptr<qs::QuoteIndex> index_;
};

Fortunes& TheFortunes() {
  static Fortunes fortunes;
  return fortunes;
}

// The `count` terms of the index found in the most quotations, most first.
std::string MostFrequentWords(std::size_t count) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(TheFortunes().db().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    throw std::runtime_error("cannot open the index");
  }
  std::string words;
  sqlite3_exec(db, "CREATE VIRTUAL TABLE temp.vocab USING fts5vocab(main, quotes, row)", nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "SELECT term FROM temp.vocab ORDER BY doc DESC, term LIMIT ?1", -1, &s, nullptr);
  sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(count));
  while (sqlite3_step(s) == SQLITE_ROW) {
    words += reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    words += ' ';
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return words;
}

std::string Repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string Numbered(const std::string& stem, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += stem + std::to_string(i) + ' ';
  return out;
}

double reference_seconds = 0;  // CPU time of one reference search

void Search(benchmark::State& state, const std::string& keyword, std::int64_t offset, bool reference) {
  if (!fs::is_directory(kFortunes)) {
    state.SkipWithError("fortunes not installed");
    return;
  }
  qs::QuoteIndex& index = TheFortunes().index();
  std::size_t found = 0;
  std::size_t stopped = 0;
  std::size_t checks = 0;
  // Counts how often a search polls it, as the site's check of its client would be.
  const std::function<bool()> client_gone = [&checks] {
    ++checks;
    return false;
  };
  const auto begin = std::clock();
  for (auto _ : state) {
    try {
      found = index.Search(keyword, offset, qs::kQuotesPerPage + 1, client_gone).size();
    } catch (const qs::SearchStopped&) {
      ++stopped;
    }
    benchmark::DoNotOptimize(found);
  }
  const double seconds = double(std::clock() - begin) / CLOCKS_PER_SEC / double(state.iterations());
  if (reference) reference_seconds = seconds;
  state.counters["x_love"] = reference_seconds > 0 ? seconds / reference_seconds : 0;
  state.counters["quotes"] = double(found);
  state.counters["stopped"] = double(stopped) / double(state.iterations());
  state.counters["checks"] = double(checks) / double(state.iterations());
  state.counters["keyword_bytes"] = double(keyword.size());
}

void Register(const char* name, std::string keyword, std::int64_t offset = 0, bool reference = false) {
  benchmark::RegisterBenchmark(name, [keyword = std::move(keyword), offset, reference](benchmark::State& state) {
    Search(state, keyword, offset, reference);
  })->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const bool have = fs::is_directory(kFortunes);
  // The reference first, so the others can be weighed against it.
  Register("reference: love", "love", 0, true);
  Register("the", "the");
  Register("a dozen frequent words", have ? MostFrequentWords(12) : "");
  Register("the cap's worth of the most frequent words", have ? MostFrequentWords(qs::kMaxSearchWords) : "");
  Register("the same, page 500", have ? MostFrequentWords(qs::kMaxSearchWords) : "", 499 * qs::kQuotesPerPage);
  Register("800 most frequent words", have ? MostFrequentWords(800) : "");
  Register("the 800 times in any case", Repeat("the THE The ", 267));
  Register("one word of 400 the's joined by dashes", Repeat("the\xE2\x80\x94", 400));
  Register("16 words of 64 the's each", [] {
    std::string out;
    for (int i = 0; i < 16; ++i) out += Repeat("the\xE2\x80\x94", 64) + std::to_string(i) + ' ';
    return out;
  }());
  Register("a word of 4000 letters", std::string(4000, 'x'));
  Register("800 numbers", Numbered("", 800));
  Register("800 non-ASCII words", Numbered("\xD0\xBB\xD1\x8E\xD0\xB1\xD0\xBE\xD0\xB2\xD1\x8C", 800));
  Register("1 MB of the", Repeat("the ", 250000));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
