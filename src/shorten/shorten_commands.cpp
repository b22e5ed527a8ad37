#include "shorten/shorten_commands.h"

#include <optional>
#include <stdexcept>
#include <algorithm>
#include <string>
#include <vector>

#include "shorten/next_random.h"
#include "shorten/shorten_request.h"
#include "shorten/shorten_step.h"
#include "web/download.h"
#include "web/scratch.h"

namespace snibo {

namespace {

ReplyCellWriter CellWriter(const ShortenCommandWindow& window, bool write_link_always) {
  return [&window, write_link_always](ResultsGrid& grid, std::int32_t row, const std::string& outcome,
                                      const std::string& short_link) {
    if (write_link_always || outcome == kOutcomeSuccess) grid.SetCell(2, row, short_link);
    grid.SetCell(3, row, outcome);
    if (window.wrote_row) window.wrote_row(row);
  };
}

void Shorten(const ShortenCommandWindow& window, std::string keyword, bool write_link_always) {
  const ShortenFields fields{std::move(keyword), window.long_url(), window.login(), window.api_key(),
                             window.max_reply_bytes};
  ShortenAndRecord(window.transfers, window.grid, window.link_row, fields, CellWriter(window, write_link_always),
                   window.message, window.base);
}

std::string OutOfBounds(std::size_t index) { return "List index out of bounds (" + std::to_string(index) + ")"; }

// Keywords that a service folding case would take for the same one.
std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

void ShortenOne(const ShortenCommandWindow& window) {
  const std::int32_t number = NextRandom(100);
  Shorten(window, window.keyword() + std::to_string(number), false);
}

void ShortenItem(const ShortenCommandWindow& window, const LineList& list, std::int32_t index) {
  if (index < 0 || static_cast<std::size_t>(index) >= list.size()) {
    throw std::out_of_range(OutOfBounds(static_cast<std::size_t>(index)));
  }
  Shorten(window, list[static_cast<std::size_t>(index)], true);
}

void ShortenAll(const std::function<ShortenCommandWindow()>& window, const LineList& list, std::int64_t count,
                int in_flight) {
  const std::size_t items = count <= 0 ? 0 : std::min(static_cast<std::size_t>(count), list.size());
  // The long URL is encoded here, once: one that cannot be encoded ends the batch
  // before anything is sent. Each request is made on the queue's thread as it starts.
  const ShortenCommandWindow start = window();
  std::optional<ShortenRequestBuilder> requests;
  if (items > 0) requests.emplace(start.long_url(), start.login(), start.api_key(), start.base);
  DownloadQueue replies(
      start.transfers, items,
      [&requests, &list](std::size_t i) {
        return QueuedRequest{requests->Url(list[i]), AsciiLower(list[i])};
      },
      kShortenReplyScratch, in_flight, start.max_reply_bytes, WhenBusy::kWait);
  for (std::size_t i = 0; i < items; ++i) {
    const ShortenCommandWindow turn = window();
    const TransferResult downloaded = replies.TakeNext();
    RecordReply(downloaded, turn.grid, turn.link_row, list[i], CellWriter(turn, true), turn.message, turn.base);
    // Every later request has failed as cancelled (the window is going): the queue
    // tells them at once, and their boxes would not be shown.
    if (!downloaded.ok && start.transfers.Aborted()) return;
  }
  if (count > 0 && static_cast<std::size_t>(count) > items) throw std::out_of_range(OutOfBounds(items));
}

}  // namespace snibo
