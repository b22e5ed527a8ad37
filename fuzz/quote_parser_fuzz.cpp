// Feeds the same page to the fast quote parser and the step-by-step one; their
// lists and their cleaned quotes must agree. The first byte picks the markers: the
// real ones, or short ones that make overlapping chunks likely.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quote_parser_reference.h"
#include "quotes/quote_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string page(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string start(snibo::QuoteStartMarker), end(snibo::QuoteEndMarker);
  switch (data[0] % 3) {
    case 1: start = "<q>"; end = "</q>"; break;
    case 2: start = "aa"; end = "a"; break;
    default: break;
  }
  const snibo::LineList fast = snibo::ParseQuotes(page, start, end);
  const snibo::LineList slow = snibo::reference::ParseQuotes(page, start, end);
  if (fast != slow) std::abort();
  if (snibo::CleanQuote(page) != snibo::reference::CleanQuote(page)) std::abort();
  for (const std::string& quote : fast) {
    if (snibo::CleanQuote(quote) != snibo::reference::CleanQuote(quote)) std::abort();
  }
  return 0;
}
