// Feeds the same page to the fast quote parser and the step-by-step one; their
// lists and their cleaned quotes must agree. The page is also read the way a
// download is, its raw bytes cut into blocks that become page text by the line-list
// rule as they come and parsed at the end; that must give the step-by-step parse of
// the whole text, and cleaning that list must give the step-by-step cleaning of each
// quote. The first byte picks the markers (the real ones, or short ones that make
// overlapping chunks likely) and where the blocks are cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quote_lines.h"
#include "quote_parser_reference.h"
#include "quotes/quote_parser.h"
#include "text/line_list.h"

namespace {

snibo::QuoteList ParseOfBlocks(std::string_view bytes, std::string_view start, std::string_view end,
                               std::uint32_t seed) {
  std::string page;
  snibo::WholeTextStream text(page);
  std::size_t at = 0;
  while (at < bytes.size()) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t size = 1 + (seed >> 16) % 40;  // cuts land inside markers and CR LF alike
    text.Append(bytes.substr(at, size));
    at += size;
  }
  text.Finish();
  return snibo::ParseQuotes(page, start, end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string page(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string start(snibo::QuoteStartMarker), end(snibo::QuoteEndMarker);
  switch (data[0] % 3) {
    case 1: start = "<q>"; end = "</q>"; break;
    case 2: start = "aa"; end = "a"; break;
    default: break;
  }
  const snibo::LineList fast = snibo::ToLines(snibo::ParseQuotes(page, start, end));
  const snibo::LineList slow = snibo::reference::ParseQuotes(page, start, end);
  if (fast != slow) std::abort();
  if (snibo::CleanQuote(page) != snibo::reference::CleanQuote(page)) std::abort();
  for (const std::string& quote : fast) {
    if (snibo::CleanQuote(quote) != snibo::reference::CleanQuote(quote)) std::abort();
  }
  const snibo::QuoteList streamed = ParseOfBlocks(page, start, end, data[0] / 3u);
  const snibo::LineList want = snibo::reference::ParseQuotes(snibo::WholeTextOfBytes(page), start, end);
  if (snibo::ToLines(streamed) != want) std::abort();
  snibo::QuoteList clean;
  snibo::CleanQuotes(streamed, clean);
  if (clean.size() != want.size()) std::abort();
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (std::string(clean[i]) != snibo::reference::CleanQuote(want[i])) std::abort();
  }
  return 0;
}
