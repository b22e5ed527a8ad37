#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "grid/results_grid.h"
#include "quotes/quote_list.h"
#include "quotes/quote_parser.h"
#include "text/line_list.h"
#include "web/download.h"

namespace snibo {

// Reads a quotation results page while it downloads: Take puts each block of the
// body into the page text by the line-list rule (as LoadWholeText would read the
// file back), and once the whole body is in, Quotes parses the page and cleans its
// quotes. They stay until Release.
class QuotePageReader {
 public:
  void Take(std::string_view block) { text_.Append(block); }
  // The clean quotes of ParseQuotes(page text); once after each page.
  const QuoteList& Quotes();
  // Forgets the page and its quotes and gives their room back, before a page and
  // after it.
  void Release();

 private:
  std::string page_;
  WholeTextStream text_{page_};
  QuoteList clean_;
};

// What the two quote commands read and change on the window.
struct QuoteCommandWindow {
  std::string search_base;                  // QuoteSearchBase
  std::string keyword;                      // Edit1's text when the command starts
  std::int32_t& quote_page;                 // QuotePage
  ResultsGrid& grid;                        // XStringGrid1
  std::function<std::string()> counter;     // Label10's caption: the quote counter
  std::function<void(const std::string&)> set_counter;
  // The message box, with the failed transfer that made it say "nope".
  std::function<void(std::string_view, const std::optional<TransferFailure>&)> message;
  QuotePageReader& page_reader;             // the window's, kept between commands
  Transfers& transfers;                     // the window's
  std::uint64_t max_page_bytes = kQuotePageCap;  // a larger page is a failed download
};

// "Get Tweets/Quotes": page 1 of the keyword replaces the grid's rows 1 to 499.
void GetQuotes(const QuoteCommandWindow& window);

// "More Tweets/Quotes Results": the next page goes below the counted quotes.
void MoreQuotes(const QuoteCommandWindow& window);

}  // namespace snibo
