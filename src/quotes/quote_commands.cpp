#include "quotes/quote_commands.h"

#include <string>
#include <string_view>
#include <utility>

#include "files/scratch.h"
#include "quotes/quote_parser.h"
#include "text/decimal.h"
#include "text/percent_encoding.h"
#include "web/download.h"

namespace snibo {

namespace {

// Empties the reader when the command is over, however it ends: the window keeps
// no quotes of a page between commands.
struct ReleaseAtEnd {
  QuotePageReader& reader;
  ~ReleaseAtEnd() { reader.Release(); }
};

// Fetches the keyword's page into the scratch file, parsing it on the way; the
// clean quotes, or nullptr when the fetch failed (the user has been told). The
// address is search_base + the keyword as one encoded path segment + "?page=" + the
// page in decimal, so that "#", "?", "/" and "%" reach the site as typed: "C# a"
// asks for <search_base>C%23%20a?page=1.
const QuoteList* FetchQuotes(const QuoteCommandWindow& window) {
  const std::string address =
      window.search_base + PercentEncodeComponent(window.keyword) + "?page=" + std::to_string(window.quote_page);
  window.page_reader.Release();
  QuotePageReader& reader = window.page_reader;
  const TransferResult fetched = window.transfers.DownloadToFile(
      address, kQuotePageScratch, [&reader](std::string_view block) { reader.Take(block); }, window.max_page_bytes);
  if (!fetched.ok) {
    reader.Release();
    window.message("nope", fetched.failure);
    return nullptr;
  }
  return &reader.Quotes();
}

// Writes every quote, already cleaned (CleanQuotes), into `column` from row
// rows_above + 1 down, past the last shown row too. Touches no other cell.
void FillColumn(const QuoteList& clean_quotes, ResultsGrid& grid, int column, std::int64_t rows_above) {
  grid.SetColumnCells(column, clean_quotes.size(), [&](std::size_t i) {
    return std::pair(static_cast<int>(rows_above + 1 + static_cast<std::int64_t>(i)), std::string_view(clean_quotes[i]));
  });
}

}  // namespace

const QuoteList& QuotePageReader::Quotes() {
  text_.Finish();
  CleanQuotes(ParseQuotes(std::string_view(page_), QuoteStartMarker, QuoteEndMarker), clean_);
  return clean_;
}

void QuotePageReader::Release() {
  text_.Reset();
  std::string().swap(page_);
  clean_.Release();
}

void GetQuotes(const QuoteCommandWindow& window) {
  window.quote_page = 1;
  const QuoteList* quotes = FetchQuotes(window);
  if (quotes == nullptr) return;
  const ReleaseAtEnd release{window.page_reader};
  window.grid.ClearRows(1, window.grid.RowCount() - 1);
  FillColumn(*quotes, window.grid, 1, 0);
  window.set_counter(std::to_string(quotes->size()));
}

void MoreQuotes(const QuoteCommandWindow& window) {
  window.quote_page += 1;
  const QuoteList* quotes = FetchQuotes(window);
  if (quotes == nullptr) return;
  const ReleaseAtEnd release{window.page_reader};
  const std::int64_t listed = DecimalValue(window.counter());
  FillColumn(*quotes, window.grid, 1, listed);
  window.set_counter(std::to_string(listed + static_cast<std::int64_t>(quotes->size())));
}

}  // namespace snibo
