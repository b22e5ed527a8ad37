#pragma once

#include <string>
#include <string_view>

#include "text/line_list.h"

namespace snibo {

// Opens a quote chunk on a results page; the blank in front is part of it.
inline constexpr std::string_view QuoteStartMarker = " <span class=\"q\">";
// Closes a quote chunk.
inline constexpr std::string_view QuoteEndMarker = "<span class=\"qc\">";

// Cuts a results page into raw quotes, one for every start marker that has an end
// marker after it (searched from the start marker's second byte), in page order.
// A start marker inside another chunk starts a chunk of its own. Each raw quote is
// the chunk's text part followed by its full-text part, with "<br />" as one blank
// and each run of 35 blanks as "#". Pumps the window's messages while it scans.
LineList ParseQuotes(std::string_view page, std::string_view start_marker, std::string_view end_marker);

// The text of a raw quote as the grid shows it: every ">" removed, then every "#"
// followed by a blank removed together with that blank.
// CleanQuote(">Rain &amp; sun.") == "Rain &amp; sun.".
std::string CleanQuote(std::string_view raw_quote);

}  // namespace snibo
