#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "grid/results_grid.h"
#include "quotes/quote_list.h"
#include "quotes/quote_parser.h"
#include "text/line_list.h"
#include "web/download.h"

namespace snibo {

// "http://" + the quotation site's host (a build setting) + "/search/".
std::string DefaultQuoteSearchBase();

// base + the keyword as one encoded path segment + "?page=" + page in decimal, so
// that "#", "?", "/" and "%" reach the site as typed.
// QuoteSearchAddress("http://h/search/", "C# a", 1) == "http://h/search/C%23%20a?page=1".
std::string QuoteSearchAddress(std::string_view base, std::string_view keyword, std::int32_t page);

// Writes every quote, already cleaned (CleanQuotes), into `column` from row
// rows_above + 1 down, past the last shown row too. Touches no other cell.
void FillColumn(const QuoteList& clean_quotes, ResultsGrid& grid, int column, std::int64_t rows_above);

// Reads a quotation results page while it downloads: the blocks go into the page
// text by the line-list rule (as LoadWholeText would read the file back), the quotes
// are parsed as their chunks complete and cleaned once the page is in, all on the
// transfer's thread. Begin before each download; after one that succeeded,
// quotes() holds the clean quotes of ParseQuotes(page text) until Release.
//
// The window keeps one reader between commands, and with it the buffers of the last
// page, emptied, so that the next page of about that size is read into memory that
// is already there: no fresh buffers, no faults. Buffers of more than kKeptBytes in
// all are given back at Release. Their large blocks are mapped (MappedAllocator), so
// they stay out of the threads' heaps, though a transfer's thread fills them.
class QuotePageReader final : public BodyReader {
 public:
  void Begin();
  void Take(std::string_view block) override;
  void Finish() override;
  const QuoteList& quotes() const { return clean_; }
  // Empties quotes(); frees the buffers if they are larger than kKeptBytes.
  void Release();

  static constexpr std::size_t kKeptBytes = 32 << 20;

 private:
  // What the last page needed (kept while its buffers are).
  struct Sizes {
    std::size_t page = 0, raw_bytes = 0, clean_bytes = 0, quotes = 0;
  };

  PageText page_;
  PageTextStream text_{page_};
  QuoteStreamParser parser_{QuoteStartMarker, QuoteEndMarker};
  QuoteList raw_, clean_;
  Sizes last_;
};

// What the two quote commands read and change on the window.
struct QuoteCommandWindow {
  std::string search_base;                  // QuoteSearchBase
  std::string keyword;                      // Edit1's text when the command starts
  std::int32_t& quote_page;                 // QuotePage
  ResultsGrid& grid;                        // XStringGrid1
  std::function<std::string()> counter;     // Label10's caption: the quote counter
  std::function<void(const std::string&)> set_counter;
  std::function<void(std::string_view)> message;  // the message box
  QuotePageReader& page_reader;             // the window's, kept between commands
};

// "Get Tweets/Quotes": page 1 of the keyword replaces the grid's rows 1 to 499.
void GetQuotes(const QuoteCommandWindow& window);

// "More Tweets/Quotes Results": the next page goes below the counted quotes.
void MoreQuotes(const QuoteCommandWindow& window);

}  // namespace snibo
