/*
 * Cuts quotes out of a page by searching for markers and copying substrings, with positions
 * counted from 1 and 0 for not found. ParseQuotes gives raw quotes, which CleanQuote then strips
 * of the leftover marks.
 */
#include "quote_parser_reference.h"

#include <string>

#include "text/scan.h"
#include "text_reference.h"

namespace snibo::reference {

namespace {

std::string RawQuoteOfChunk(const std::string& chunk) {
  const std::string t = TextBetween(chunk, "id=\"text", "/span>");
  // t ends in the "<" of its closing tag, so the added "#" completes the "<#" searched for.
  const std::string text_part = TextBetween(t + "#", "\">", "<#");
  const std::string f = TextBetween(chunk + "<s#pan>", "id=\"fulltext", "#pan>");
  const std::string full_part = TextBetween(f, ">", "<s");
  std::string q = text_part + full_part;
  q = ReplaceAll(q, "<br />", " ");
  // Pairs with CleanQuote: 36 blanks become "# ", which it removes.
  q = ReplaceAll(q, std::string(35, ' '), "#");
  return q;
}

}  // namespace

LineList ParseQuotes(const std::string& page, const std::string& start_marker, const std::string& end_marker) {
  LineList list;
  int offset = 1;
  for (;;) {
    const int a = PosFrom(start_marker, page, offset);
    if (a == 0) return list;
    const int b = PosFrom(end_marker, page, a + 1);
    if (b != 0) {
      const int first = a + static_cast<int>(start_marker.size());  // 1-based
      const std::string chunk = b <= first ? std::string() : page.substr(first - 1, b - first);
      list.push_back(RawQuoteOfChunk(chunk));
    }
    offset = a + 1;
  }
}

std::string CleanQuote(const std::string& raw_quote) {
  std::string c = ReplaceAll(raw_quote, ">", "");
  c = ReplaceAll(c, "# ", "");
  return c;
}

}  // namespace snibo::reference
