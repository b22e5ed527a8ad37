#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "grid/results_grid.h"
#include "text/line_list.h"
#include "web/download.h"

namespace snibo {

// Shows a command's short message ("nope"), with the failed transfer that made it,
// when one did.
using MessageShower = std::function<void(std::string_view text, const std::optional<TransferFailure>& failure)>;

// What the shortening commands read and change on the window. The fields are read
// when each request is built.
struct ShortenCommandWindow {
  std::string base;                          // HostUrl(ShortLinkHost) + "/"
  std::function<std::string()> keyword;      // Edit4: the spinner's word
  std::function<std::string()> long_url;     // Edit5
  std::function<std::string()> login;        // Edit2
  std::function<std::string()> api_key;      // Edit3
  ResultsGrid& grid;                         // XStringGrid1
  std::int32_t& link_row;                    // LinkRow
  MessageShower message;                     // the message box
  std::function<void(int row)> wrote_row;    // a row's cells were written (keep it in view)
  Transfers& transfers;                      // the window's
  std::uint64_t max_reply_bytes = kShortReplyCap;  // a larger reply is a failed download
};

// A shortening of one keyword and its record, as each command below makes it:
// 1. the address by ShortenRequestBuilder from the window's fields (a long URL that
//    cannot be encoded throws before anything is sent);
// 2. transfers.DownloadToFile(address, "Bxae", max_reply_bytes, WhenBusy::kWait), so
//    that a busy service is waited for; on a failure, show "nope" with it and stop;
// 3. the reply by LoadWholeText("Bxae") (throws when it cannot be read);
// 4. ClassifyReply; a reply with no verdict (missing or empty braced span) is a
//    failed request: "nope" (with no failure) and stop;
// 5. the command's cells at link_row for the verdict and the short link, base +
//    the keyword percent-encoded as it went into the request (PercentEncodeComponent:
//    "my key" gives base + "my%20key", an address that opens), then wrote_row(link_row) and link_row + 1; for an empty keyword and
//    "Success", the short link is the one the reply names (ShortLinkOfReply), when
//    it names one.
// Only a verdict writes anything.

// "Shorten One at A Time ": the keyword is Edit4's text followed by NextRandom(100),
// drawn first, so the number is used up even when the long URL then fails to encode.
// "Success" writes the short link in column 2 and the outcome in column 3; the other
// two outcomes write column 3 only. A failed download shows "nope".
void ShortenOne(const ShortenCommandWindow& window);

// One batch item: the keyword is the line at the 0-based index, exactly as loaded;
// every outcome writes the short link in column 2 and the outcome in column 3. An
// index outside the list throws std::out_of_range("List index out of bounds (<index>)").
void ShortenItem(const ShortenCommandWindow& window, const LineList& list, std::int32_t index);

// "Shorten All": the first `count` items of the list, recorded exactly as ShortenItem
// for each index in turn would record them, "nope" boxes included, but with up to
// `in_flight` requests under way at once (1: one after another). The requests are
// built from the window's fields at the start, the long URL encoded then, so one
// that cannot be encoded throws before anything is sent; each request is made as
// it starts, so a list of any length needs no more memory than a few requests. A
// service that says it is busy is waited for (WhenBusy::kWait), with fewer
// requests under way after each 429; an item recorded after a waiting one waits
// for its turn. They start in list order, and never while
// an earlier keyword equal to theirs but for ASCII case is under way, so that the
// service decides duplicates as it would one at a time. Each reply is put in
// "Bxae" and read back at its item's turn, with `window()` made for that turn. A
// count past the list's end throws out_of_range for the first missing index once the
// items before it are recorded. Once the window's transfers are aborted (it is
// going), the batch ends at the first item that failed. After each item is
// recorded, `ended` (unless empty) gets its outcome: the verdict, or "nope".
using ItemEnded = std::function<void(std::string_view outcome)>;
void ShortenAll(const std::function<ShortenCommandWindow()>& window, const LineList& list, std::int64_t count,
                int in_flight, const ItemEnded& ended = {});

}  // namespace snibo
