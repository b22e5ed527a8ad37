#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "grid/results_grid.h"
#include "text/line_list.h"

namespace snibo {

// "http://" + the quotation site's host (a build setting) + "/search/".
std::string DefaultQuoteSearchBase();

// base + the keyword as one encoded path segment + "?page=" + page in decimal, so
// that "#", "?", "/" and "%" reach the site as typed.
// QuoteSearchAddress("http://h/search/", "C# a", 1) == "http://h/search/C%23%20a?page=1".
std::string QuoteSearchAddress(std::string_view base, std::string_view keyword, std::int32_t page);

// Writes every quote, cleaned, into `column` from row rows_above + 1 down, past the
// last shown row too. Touches no other cell.
void FillColumn(const LineList& quotes, ResultsGrid& grid, int column, std::int64_t rows_above);

// What the two quote commands read and change on the window.
struct QuoteCommandWindow {
  std::string search_base;                  // QuoteSearchBase
  std::string keyword;                      // Edit1's text when the command starts
  std::int32_t& quote_page;                 // QuotePage
  ResultsGrid& grid;                        // XStringGrid1
  std::function<std::string()> counter;     // Label10's caption: the quote counter
  std::function<void(const std::string&)> set_counter;
  std::function<void(std::string_view)> message;  // the message box
};

// "Get Tweets/Quotes": page 1 of the keyword replaces the grid's rows 1 to 499.
void GetQuotes(const QuoteCommandWindow& window);

// "More Tweets/Quotes Results": the next page goes below the counted quotes.
void MoreQuotes(const QuoteCommandWindow& window);

}  // namespace snibo
