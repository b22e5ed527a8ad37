#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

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
// rows_above + 1 down, past the last shown row too. Touches no other cell. The grid
// takes the list's buffer over rather than copy each quote; the list is left empty.
void FillColumn(QuoteList& clean_quotes, ResultsGrid& grid, int column, std::int64_t rows_above);

// Reads a quotation results page while it downloads: the blocks go into the page
// text by the line-list rule (as LoadWholeText would read the file back) on the
// transfer's thread, and a parser thread of the reader's own parses the quotes as
// their chunks complete and cleans each one as it comes; the last of it overlaps
// the transfer putting the file in place. Begin before each download; after one
// that succeeded, quotes() holds the clean quotes of ParseQuotes(page text) until
// Release.
//
// The window keeps one reader between commands, and with it the buffers of the last
// page, emptied, so that the next page of about that size is read into memory that
// is already there: no fresh buffers, no faults. Buffers of more than kKeptBytes in
// all are given back at Release. Their large blocks are mapped (MappedAllocator), so
// they stay out of the threads' heaps.
class QuotePageReader final : public BodyReader {
 public:
  QuotePageReader();
  ~QuotePageReader() override;
  QuotePageReader(const QuotePageReader&) = delete;
  QuotePageReader& operator=(const QuotePageReader&) = delete;

  void Begin();
  void Take(std::string_view block) override;
  void Ended() override;
  void Finish() override;
  const QuoteList& quotes() const { return clean_; }
  QuoteList& quotes() { return clean_; }
  // A buffer to build the next page's clean quotes in (one the grid gave back),
  // kept if it has more room than the one the reader has.
  void Reuse(PageText&& buffer);
  // Stops reading the page (the parser thread leaves it alone from then on) and
  // empties quotes(); frees the buffers if they are larger than kKeptBytes.
  void Release();

  static constexpr std::size_t kKeptBytes = 32 << 20;
  // The parser thread, when it waits, is woken once this much more text has come,
  // or at the end: waking it for every block would cost more than it parses.
  static constexpr std::size_t kParseStep = 64 * 1024;

 private:
  // What the last page needed (kept while its buffers are).
  struct Sizes {
    std::size_t page = 0, clean_bytes = 0, quotes = 0;
  };

  void ParseLoop();
  // Makes room for `bytes` more of page text; moving the text waits for a parse.
  void MakeRoom(std::size_t bytes);
  // The page text so far may be parsed (the whole of it, when `complete`).
  void Publish(bool complete);

  PageText page_;
  PageTextStream text_{page_};
  QuoteStreamParser parser_{QuoteStartMarker, QuoteEndMarker};
  QuoteList raw_;    // the raw quotes of one parse step, cleaned into clean_ at once
  QuoteList clean_;
  Sizes last_;

  // Between the transfer's thread, the parser thread and the window thread.
  std::mutex mutex_;
  std::condition_variable wake_;  // the parser thread has text to parse, or must stop
  std::condition_variable idle_;  // the parser thread has put the page down
  std::size_t published_ = 0;     // page text that may be parsed
  std::size_t parsed_ = 0;        // page text the parser has taken
  bool reading_ = false;          // a page is being read (Begin to Release)
  bool complete_ = false;         // published_ is the whole page text
  bool done_ = false;             // the page is parsed and cleaned, or parsing failed
  bool working_ = false;          // the parser thread is parsing, outside the lock
  bool stop_ = false;
  std::exception_ptr failure_;    // what parsing threw
  // Held by the parser thread while it reads the page text, and by the transfer's
  // thread while it moves the text to a larger buffer.
  std::mutex text_mutex_;
  std::thread parser_thread_;     // last: started once the rest is set up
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
