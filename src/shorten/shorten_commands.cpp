#include "shorten/shorten_commands.h"

#include <stdexcept>
#include <string>

#include "shorten/next_random.h"
#include "shorten/shorten_request.h"
#include "shorten/shorten_step.h"

namespace snibo {

namespace {

void Shorten(const ShortenCommandWindow& window, std::string keyword, bool write_link_always) {
  const ShortenFields fields{std::move(keyword), window.long_url(), window.login(), window.api_key()};
  ShortenAndRecord(
      window.grid, window.link_row, fields,
      [&](ResultsGrid& grid, std::int32_t row, const std::string& outcome, const std::string& short_link) {
        if (write_link_always || outcome == kOutcomeSuccess) grid.SetCell(2, row, short_link);
        grid.SetCell(3, row, outcome);
        if (window.wrote_row) window.wrote_row(row);
      },
      window.message, window.base);
}

}  // namespace

void ShortenOne(const ShortenCommandWindow& window) {
  const std::int32_t number = NextRandom(100);
  Shorten(window, window.keyword() + std::to_string(number), false);
}

void ShortenItem(const ShortenCommandWindow& window, const LineList& list, std::int32_t index) {
  if (index < 0 || static_cast<std::size_t>(index) >= list.size()) {
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  }
  Shorten(window, list[static_cast<std::size_t>(index)], true);
}

}  // namespace snibo
