#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "grid/results_grid.h"
#include "shorten/shorten_request.h"
#include "web/download.h"

namespace snibo {

// What one shortening request sends, as read from the window when it is built.
struct ShortenFields {
  std::string keyword;
  std::string long_url;
  std::string login;
  std::string api_key;
  std::uint64_t max_reply_bytes = kShortReplyCap;  // a larger reply fails the download
};

// Writes a command's cells for one verdict at `row`; `short_link` is the base
// followed by the keyword that was sent.
using ReplyCellWriter = std::function<void(ResultsGrid& grid, std::int32_t row, const std::string& outcome,
                                           const std::string& short_link)>;

// Shows a command's short message ("nope"), with the failed transfer that made it,
// when one did.
using MessageShower = std::function<void(std::string_view text, const std::optional<TransferFailure>& failure)>;

// One shortening request and its record, shared by the shortening commands:
// 1. the address by ShortenRequestUrl (a long URL that cannot be encoded throws
//    before anything is sent);
// 2. transfers.DownloadToFile(address, "Bxae", max_reply_bytes, WhenBusy::kWait), so
//    that a busy service is waited for; on a failure, show "nope" with it and stop;
// 3. the reply by LoadWholeText("Bxae") (throws when it cannot be read);
// 4. ClassifyReply; a reply with no verdict (missing or empty braced span) is a
//    failed request: "nope" (with no failure) and stop;
// 5. write_cells(grid, link_row, outcome, base + keyword), then link_row + 1; for an
//    empty keyword and "Success", the short link is the one the reply names
//    (ShortLinkOfReply), when it names one.
// Returns whether a verdict was recorded; only then has anything been written.
bool ShortenAndRecord(Transfers& transfers, ResultsGrid& grid, std::int32_t& link_row, const ShortenFields& fields,
                      const ReplyCellWriter& write_cells, const MessageShower& show_message, std::string_view base);

// Steps 3 to 5 of ShortenAndRecord for a request whose download gave `downloaded`
// (not ok: "nope" with its failure, and stop), with the reply in "Bxae": for a
// caller that downloaded it some other way.
bool RecordReply(const TransferResult& downloaded, ResultsGrid& grid, std::int32_t& link_row, std::string_view keyword,
                 const ReplyCellWriter& write_cells, const MessageShower& show_message, std::string_view base);

}  // namespace snibo
