#pragma once

#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "grid/results_grid.h"
#include "quotes/quote_list.h"
#include "quotes/quote_parser.h"
#include "text/line_list.h"
#include "web/download.h"

namespace snibo {

// base + the keyword as one encoded path segment + "?page=" + page in decimal, so
// that "#", "?", "/" and "%" reach the site as typed.
// QuoteSearchAddress("http://h/search/", "C# a", 1) == "http://h/search/C%23%20a?page=1".
std::string QuoteSearchAddress(std::string_view base, std::string_view keyword, std::int32_t page);

// Writes every quote, already cleaned (CleanQuotes), into `column` from row
// rows_above + 1 down, past the last shown row too. Touches no other cell.
void FillColumn(const QuoteList& clean_quotes, ResultsGrid& grid, int column, std::int64_t rows_above);

// Reads a quotation results page while it downloads. The transfer's thread puts
// each block into the page text by the line-list rule (as LoadWholeText would read
// the file back). Once a step of text has come, a thread of the page's own parses
// the quotes whose chunks are complete and cleans each one at once, so that little
// is left to do when the last block is in; Finish waits for the rest. A page
// shorter than a step is parsed when it ends, on the transfer's thread. After a
// download that succeeded, quotes() holds the clean quotes of ParseQuotes(page
// text) until Release.
//
// A thread of its own rather than the parse on the transfer's thread: there, every
// block's parse held the transfer up, and a click on "Get Tweets/Quotes" for a
// 5 000-quote page took 1.40-1.46x the bare download and a still repaint, against
// 1.20-1.22x this way (quote_harvest_bench, Intel Xeon, 2 cores).
class QuotePageReader final : public BodyReader {
 public:
  QuotePageReader() = default;
  ~QuotePageReader() override;
  QuotePageReader(const QuotePageReader&) = delete;
  QuotePageReader& operator=(const QuotePageReader&) = delete;

  void Begin();
  void Take(std::string_view block) override;
  void Ended() override;
  void Finish() override;
  const QuoteList& quotes() const { return clean_; }
  QuoteList& quotes() { return clean_; }
  // Stops reading the page and forgets it and its quotes; keeps their buffers up
  // to kKeptBytes for the next page.
  void Release();
  static constexpr std::size_t kKeptBytes = 32 << 20;

  // The parser is woken once this much more text has come, or at the end: waking it
  // for every block would cost more than it parses.
  static constexpr std::size_t kParseStep = 64 * 1024;

 private:
  void ParseLoop();
  // Room for `bytes` more of page text, made while the parser is not reading it;
  // `lock` holds mutex_.
  void MakeRoom(std::unique_lock<std::mutex>& lock, std::size_t bytes);
  // Parses page_[0, length) (the whole page, when `complete`) and cleans the quotes.
  void ParseStep(std::size_t length, bool complete);
  // Ends the page's thread; with `stop`, without waiting for the end of the page.
  void Join(bool stop);

  PageText page_;  // grown only while the parser thread is not reading it
  PageTextStream text_{page_};
  QuoteStreamParser parser_{QuoteStartMarker, QuoteEndMarker};
  QuoteList raw_;
  QuoteList clean_;

  // Between the transfer's thread and the parser thread.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t published_ = 0;  // page text that may be parsed
  std::size_t parsed_ = 0;     // page text the parser has taken
  bool complete_ = false;      // published_ is the whole page text
  bool working_ = false;       // the parser thread is reading the page text
  bool stop_ = false;
  std::exception_ptr failure_;  // what parsing threw
  std::thread parser_thread_;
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
