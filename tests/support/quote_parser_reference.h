#pragma once

#include <string>
#include <string_view>

#include "text/line_list.h"

namespace snibo::reference {

// The quote parser written step by step with plain copies and searches, to check
// the fast one against.
LineList ParseQuotes(const std::string& page, const std::string& start_marker, const std::string& end_marker);
std::string CleanQuote(const std::string& raw_quote);

}  // namespace snibo::reference
