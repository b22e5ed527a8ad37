#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "grid/results_grid.h"
#include "text/line_list.h"

namespace snibo {

// What the shortening commands read and change on the window. The fields are read
// when each request is built.
struct ShortenCommandWindow {
  std::string base;                          // ShortLinkBase
  std::function<std::string()> keyword;      // Edit4: the spinner's word
  std::function<std::string()> long_url;     // Edit5
  std::function<std::string()> login;        // Edit2
  std::function<std::string()> api_key;      // Edit3
  ResultsGrid& grid;                         // XStringGrid1
  std::int32_t& link_row;                    // LinkRow
  std::function<void(std::string_view)> message;  // the message box
  std::function<void(int row)> wrote_row;    // a row's cells were written (keep it in view)
};

// "Shorten One at A Time ": the keyword is Edit4's text followed by NextRandom(100),
// drawn first, so the number is used up even when the long URL then fails to encode.
// "Success" writes the short link in column 2 and the outcome in column 3; the other
// two outcomes write column 3 only. A failed download shows "nope".
void ShortenOne(const ShortenCommandWindow& window);

// One batch item: the keyword is the line at the 0-based index, exactly as loaded;
// every outcome writes the short link in column 2 and the outcome in column 3. An
// index outside the list throws std::out_of_range("List index out of bounds (<index>)").
void ShortenItem(const ShortenCommandWindow& window, const LineList& list, std::int32_t index);

}  // namespace snibo
