#include "shorten/shorten_commands.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "files/load_whole_text.h"
#include "files/scratch.h"
#include "shorten/next_random.h"
#include "shorten/shorten_request.h"
#include "text/percent_encoding.h"
#include "web/download.h"

namespace snibo {

namespace {

// Steps 3 to 5 of a shortening (shorten_commands.h) for a request whose download
// gave `downloaded`, with the reply in "Bxae". Every outcome writes the short link
// in column 2 when `write_link_always`; otherwise only "Success" does. Column 3 gets
// the outcome, which it gives: the verdict, or "nope".
std::string RecordReply(const ShortenCommandWindow& window, const TransferResult& downloaded, std::string_view keyword,
                        bool write_link_always) {
  if (!downloaded.ok) {
    window.message("nope", downloaded.failure);
    return "nope";
  }
  const std::string reply = LoadWholeText(kShortenReplyScratch);
  const std::optional<std::string> outcome = ClassifyReply(reply);
  if (!outcome) {
    // An error page or an empty reply says nothing about the link: no short link exists.
    window.message("nope", std::nullopt);
    return "nope";
  }
  // The keyword as it went into the request, so that the link opens as written:
  // "snibo alpha" gives base + "snibo%20alpha".
  std::string short_link = window.base + PercentEncodeComponent(keyword);
  // With no keyword sent, the service chose one: base + "" is no link, the reply's is.
  if (keyword.empty() && *outcome == kOutcomeSuccess) {
    if (std::optional<std::string> named = ShortLinkOfReply(reply, window.base)) short_link = std::move(*named);
  }
  // The row is read now, not when the request went out.
  const std::int32_t row = window.link_row;
  if (write_link_always || *outcome == kOutcomeSuccess) window.grid.SetCell(2, row, short_link);
  window.grid.SetCell(3, row, *outcome);
  if (window.wrote_row) window.wrote_row(row);
  ++window.link_row;
  return *outcome;
}

void Shorten(const ShortenCommandWindow& window, const std::string& keyword, bool write_link_always) {
  const std::string address =
      ShortenRequestBuilder(window.long_url(), window.login(), window.api_key(), window.base).Url(keyword);
  RecordReply(window,
              window.transfers.DownloadToFile(address, kShortenReplyScratch, window.max_reply_bytes, WhenBusy::kWait),
              keyword, write_link_always);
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
                int in_flight, const ItemEnded& ended) {
  const std::size_t items = count <= 0 ? 0 : std::min(static_cast<std::size_t>(count), list.size());
  // The long URL is encoded here, once: one that cannot be encoded ends the batch
  // before anything is sent. Each request is made as it is about to start.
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
    const std::string outcome = RecordReply(turn, downloaded, list[i], true);
    if (ended) ended(outcome);
    // Every later request has failed as cancelled (the window is going): the queue
    // tells them at once, and their boxes would not be shown.
    if (!downloaded.ok && start.transfers.Aborted()) return;
  }
  if (count > 0 && static_cast<std::size_t>(count) > items) throw std::out_of_range(OutOfBounds(items));
}

}  // namespace snibo
