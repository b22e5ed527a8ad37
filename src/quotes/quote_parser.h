#pragma once

#include <string>
#include <string_view>

#include "quotes/quote_list.h"

namespace snibo {

// Opens a quote chunk on a results page; the blank in front is part of it.
inline constexpr std::string_view QuoteStartMarker = " <span class=\"q\">";
// Closes a quote chunk.
inline constexpr std::string_view QuoteEndMarker = "<span class=\"qc\">";

// Cuts a results page into raw quotes, one for every start marker that has an end
// marker after it (searched from the start marker's second byte), in page order.
// A start marker inside another chunk starts a chunk of its own. Each raw quote is
// the chunk's text part followed by its full-text part, with "<br />" as one blank
// and each run of 35 blanks as "#". Pumps nothing: the window parses a page in one
// pass once its body is in (QuotePageReader).
QuoteList ParseQuotes(std::string_view page, std::string_view start_marker, std::string_view end_marker);

// Appends to `out` the text of a raw quote as the grid shows it: every ">" removed,
// then every "#" followed by a blank removed together with that blank.
// ">Rain &amp; sun." appends "Rain &amp; sun.".
void AppendCleanQuote(std::string_view raw_quote, std::string& out);
// Every quote of `raw` cleaned, in order, into `clean` (emptied first, its room kept).
void CleanQuotes(const QuoteList& raw, QuoteList& clean);
// Every quote of `raw` cleaned, in order, appended to `clean`.
void AppendCleanQuotes(const QuoteList& raw, QuoteList& clean);

}  // namespace snibo
