#pragma once

// The quote parser's results in the forms that tests compare: a QuoteList as a
// LineList, and one raw quote cleaned into a string of its own.

#include <string>
#include <string_view>

#include "quotes/quote_list.h"
#include "quotes/quote_parser.h"
#include "text/line_list.h"

namespace snibo {

inline LineList ToLines(const QuoteList& list) {
  LineList lines;
  lines.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) lines.emplace_back(list[i]);
  return lines;
}

// CleanQuote(">Rain &amp; sun.") == "Rain &amp; sun.".
inline std::string CleanQuote(std::string_view raw_quote) {
  std::string clean;
  AppendCleanQuote(raw_quote, clean);
  return clean;
}

}  // namespace snibo
