#include "quotes/quote_commands.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "quotes/quote_parser.h"
#include "settings.h"
#include "text/decimal.h"
#include "text/percent_encoding.h"
#include "web/download.h"
#include "web/scratch.h"

namespace snibo {

namespace {

// Empties the reader when the command is over, however it ends: the window keeps
// no quotes of a page between commands.
struct ReleaseAtEnd {
  QuotePageReader& reader;
  ~ReleaseAtEnd() { reader.Release(); }
};

// Writes the page's quotes below `rows_above` and counts them; the buffer of quotes
// that the grid let go meanwhile goes back to the reader for the next page.
std::size_t PutQuotes(const QuoteCommandWindow& window, QuoteList& quotes, std::int64_t rows_above) {
  const std::size_t count = quotes.size();
  FillColumn(quotes, window.grid, 1, rows_above);
  window.page_reader.Reuse(window.grid.TakeSpareText());
  return count;
}

// Fetches the keyword's page into the scratch file, parsing it on the way; the
// clean quotes, or nullptr when the fetch failed (the user has been told).
QuoteList* FetchQuotes(const QuoteCommandWindow& window) {
  const std::string address = QuoteSearchAddress(window.search_base, window.keyword, window.quote_page);
  window.page_reader.Begin();
  if (!DownloadToFile(address, kQuotePageScratch, window.page_reader)) {
    window.page_reader.Release();
    window.message("nope");
    return nullptr;
  }
  return &window.page_reader.quotes();
}

}  // namespace

std::string DefaultQuoteSearchBase() { return "http://" + std::string(QuoteSearchHost) + "/search/"; }

std::string QuoteSearchAddress(std::string_view base, std::string_view keyword, std::int32_t page) {
  return std::string(base) + PercentEncodeComponent(keyword) + "?page=" + std::to_string(page);
}

void FillColumn(QuoteList& clean_quotes, ResultsGrid& grid, int column, std::int64_t rows_above) {
  PageText texts;
  texts.swap(clean_quotes.open_text());
  try {
    grid.AdoptColumnTexts(column, rows_above + 1, std::move(texts), clean_quotes.ends());
  } catch (...) {
    clean_quotes.Clear();
    throw;
  }
  clean_quotes.Clear();
}

QuotePageReader::QuotePageReader() : parser_thread_([this] { ParseLoop(); }) {}

QuotePageReader::~QuotePageReader() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  parser_thread_.join();
}

void QuotePageReader::ParseLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || (reading_ && !done_ && (published_ > parsed_ || complete_)); });
    if (stop_) return;
    const std::size_t length = published_;
    const bool complete = complete_;
    working_ = true;
    lock.unlock();
    std::exception_ptr failure;
    try {
      const std::lock_guard<std::mutex> text_lock(text_mutex_);
      // Only the published text: the transfer's thread appends past it meanwhile.
      parser_.Advance(std::string_view(page_.data(), length), complete, raw_);
      // Each raw quote is cleaned while it is fresh in the cache, then dropped.
      AppendCleanQuotes(raw_, clean_);
      raw_.Clear();
      parser_.QuotesTaken();
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    working_ = false;
    parsed_ = length;
    if (failure) failure_ = failure;
    if (complete || failure) done_ = true;
    idle_.notify_all();
  }
}

void QuotePageReader::Begin() {
  Release();
  // Room for a page a little longer than the last, so that it fills buffers that
  // are already backed and never moves them.
  page_.reserve(last_.page + last_.page / 16);
  clean_.Reserve(last_.clean_bytes + last_.clean_bytes / 16, last_.quotes + last_.quotes / 16);
  const std::lock_guard<std::mutex> lock(mutex_);
  published_ = parsed_ = 0;
  complete_ = done_ = false;
  failure_ = nullptr;
  reading_ = true;
}

void QuotePageReader::MakeRoom(std::size_t bytes) {
  if (page_.capacity() - page_.size() >= bytes) return;
  const std::lock_guard<std::mutex> text_lock(text_mutex_);
  page_.reserve(std::max(page_.size() + bytes, 2 * page_.capacity()));
}

void QuotePageReader::Publish(bool complete) {
  const std::lock_guard<std::mutex> lock(mutex_);
  published_ = page_.size();
  complete_ = complete;
  if (failure_) std::rethrow_exception(failure_);  // fails the transfer at once
  if (complete || (!working_ && published_ - parsed_ >= kParseStep)) wake_.notify_one();
}

void QuotePageReader::Take(std::string_view block) {
  MakeRoom(2 * block.size());  // each byte may become a CR LF
  text_.Append(block);
  Publish(false);
}

void QuotePageReader::Ended() {
  MakeRoom(2);
  text_.Finish();
  Publish(true);
}

void QuotePageReader::Finish() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return done_; });
  if (failure_) std::rethrow_exception(failure_);
  last_ = {page_.size(), clean_.text().size(), clean_.size()};
}

void QuotePageReader::Reuse(PageText&& buffer) {
  if (buffer.capacity() <= clean_.text().capacity()) return;
  clean_.Clear();
  clean_.open_text().swap(buffer);
  clean_.open_text().clear();
}

void QuotePageReader::Release() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    reading_ = false;
    idle_.wait(lock, [this] { return !working_; });
  }
  page_.clear();
  text_.Reset();
  parser_.Reset();
  raw_.Clear();
  clean_.Clear();
  // Buffers for pages of a usual size are kept for the next command; those of an
  // unusually long page go back to the system.
  if (page_.capacity() + raw_.text().capacity() + clean_.text().capacity() > kKeptBytes) {
    PageText().swap(page_);
    raw_.Release();
    clean_.Release();
    last_ = {};
  }
}

void GetQuotes(const QuoteCommandWindow& window) {
  window.quote_page = 1;
  QuoteList* quotes = FetchQuotes(window);
  if (quotes == nullptr) return;
  const ReleaseAtEnd release{window.page_reader};
  window.grid.ClearRows(1, window.grid.RowCount() - 1);
  const std::size_t count = PutQuotes(window, *quotes, 0);
  window.set_counter("0");
  window.set_counter(std::to_string(DecimalValue(window.counter()) + static_cast<std::int64_t>(count)));
}

void MoreQuotes(const QuoteCommandWindow& window) {
  window.quote_page += 1;
  QuoteList* quotes = FetchQuotes(window);
  if (quotes == nullptr) return;
  const ReleaseAtEnd release{window.page_reader};
  const std::int64_t listed = DecimalValue(window.counter());
  const std::size_t count = PutQuotes(window, *quotes, listed);
  window.set_counter(std::to_string(listed + static_cast<std::int64_t>(count)));
}

}  // namespace snibo
