#include "shorten/shorten_step.h"

#include <optional>
#include <utility>
#include <string>

#include "web/download.h"
#include "web/load_whole_text.h"
#include "web/scratch.h"

namespace snibo {

bool ShortenAndRecord(Transfers& transfers, ResultsGrid& grid, std::int32_t& link_row, const ShortenFields& fields,
                      const ReplyCellWriter& write_cells, const MessageShower& show_message, std::string_view base) {
  const std::string address =
      ShortenRequestUrl(fields.keyword, fields.long_url, fields.login, fields.api_key, base);
  const TransferResult downloaded =
      transfers.DownloadToFile(address, kShortenReplyScratch, fields.max_reply_bytes, WhenBusy::kWait);
  return RecordReply(downloaded, grid, link_row, fields.keyword, write_cells, show_message, base);
}

bool RecordReply(const TransferResult& downloaded, ResultsGrid& grid, std::int32_t& link_row, std::string_view keyword,
                 const ReplyCellWriter& write_cells, const MessageShower& show_message, std::string_view base) {
  if (!downloaded.ok) {
    show_message("nope", downloaded.failure);
    return false;
  }
  const std::string reply = LoadWholeText(kShortenReplyScratch);
  const std::optional<std::string> outcome = ClassifyReply(reply);
  if (!outcome) {
    // An error page or an empty reply says nothing about the link: no short link exists.
    show_message("nope", std::nullopt);
    return false;
  }
  std::string short_link = std::string(base) + std::string(keyword);
  // With no keyword sent, the service chose one: base + "" is no link, the reply's is.
  if (keyword.empty() && *outcome == kOutcomeSuccess) {
    if (std::optional<std::string> named = ShortLinkOfReply(reply, base)) short_link = std::move(*named);
  }
  // The row is read now, not when the request went out.
  write_cells(grid, link_row, *outcome, short_link);
  ++link_row;
  return true;
}

}  // namespace snibo
