#include "quotes/quote_commands.h"

#include <string>

#include "quotes/quote_parser.h"
#include "settings.h"
#include "text/decimal.h"
#include "text/percent_encoding.h"
#include "web/download.h"
#include "web/scratch.h"

namespace snibo {

namespace {

// Fetches the keyword's page into the scratch file, parsing it on the way; the
// clean quotes, or nullptr when the fetch failed (the user has been told).
const QuoteList* FetchQuotes(const QuoteCommandWindow& window) {
  const std::string address = QuoteSearchAddress(window.search_base, window.keyword, window.quote_page);
  window.page_reader.Begin();
  if (!DownloadToFile(address, kQuotePageScratch, window.page_reader)) {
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

void FillColumn(const QuoteList& clean_quotes, ResultsGrid& grid, int column, std::int64_t rows_above) {
  const std::size_t count = clean_quotes.size();
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t row = rows_above + 1 + static_cast<std::int64_t>(i);
    grid.SetCell(column, static_cast<int>(row), clean_quotes[i]);
  }
}

void QuotePageReader::Begin() {
  page_.clear();
  text_.Reset();
  parser_.Reset();
  raw_.Clear();
  clean_.Clear();
}

void QuotePageReader::Take(std::string_view block) {
  text_.Append(block);
  parser_.Advance(page_, false, raw_);
}

void QuotePageReader::Finish() {
  text_.Finish();
  parser_.Advance(page_, true, raw_);
  CleanQuotes(raw_, clean_);
}

void GetQuotes(const QuoteCommandWindow& window) {
  window.quote_page = 1;
  const QuoteList* quotes = FetchQuotes(window);
  if (quotes == nullptr) return;
  for (int row = 1; row < window.grid.RowCount(); ++row) window.grid.ClearRow(row);
  FillColumn(*quotes, window.grid, 1, 0);
  window.set_counter("0");
  window.set_counter(std::to_string(DecimalValue(window.counter()) + static_cast<std::int64_t>(quotes->size())));
}

void MoreQuotes(const QuoteCommandWindow& window) {
  window.quote_page += 1;
  const QuoteList* quotes = FetchQuotes(window);
  if (quotes == nullptr) return;
  const std::int64_t listed = DecimalValue(window.counter());
  FillColumn(*quotes, window.grid, 1, listed);
  window.set_counter(std::to_string(listed + static_cast<std::int64_t>(quotes->size())));
}

}  // namespace snibo
