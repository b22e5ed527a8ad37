#pragma once

// How a command fetches. The window owns one Transfers (TForm1::transfers_) and hands
// it by reference to the commands that fetch; every transfer of it runs on its one
// libcurl multi engine, driven by the event loop of the thread that fetches
// (web/transfer_loop.h), so connections to a host stay open from one request to the
// next, alone or in a batch.
//  - One address: transfers.DownloadToFile(url, file, cap), or with a BodyReader
//    that takes the body as it arrives (the quotation page).
//  - Many, results in order: DownloadQueue queue(transfers, count, make, file,
//    in_flight, cap), then queue.TakeNext() for each (Shorten All). A single fetch
//    is such a queue of one.
// Each result is a TransferResult: ok, or the failure as a value, which the command
// hands to its "nope" box. The caller waits in the loop, run nested until its
// transfer has ended (the window's keeps painting meanwhile), and only then does the
// reply replace the file. The limits and CA file are read when a transfer starts;
// Abort ends every transfer at once (the window is going away). No thread is started.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/transfer_loop.h"

namespace snibo {

// The largest bodies that the commands take: a quotation results page, and a
// shortening service's reply.
inline constexpr std::uint64_t kQuotePageCap = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kShortReplyCap = std::uint64_t{1} << 20;

// "256 MiB", "1 KiB", "1000 bytes": a size as the failures name it.
std::string SizeText(std::uint64_t bytes);

// Why a transfer failed: the address as logged (LoggedAddress), the reason ("HTTP
// 404", "no data for 400 ms", "cancelled", or libcurl's text and detail), libcurl's
// result code (CURLE_HTTP_RETURNED_ERROR for a status of 400 or more), the HTTP
// status (0 when none came) and, for such a status, the first 4 KiB of the reply's
// body, whose words say why (the service's "unknown login or wrong key").
struct TransferFailure {
  std::string address;
  std::string reason;
  int curl_code = 0;
  long http_status = 0;
  std::string reply{};
};

// What a fetch gave: ok, or not. `failure` says why when the transfer failed; it is
// empty when ok, and when only the loop's Run threw.
struct TransferResult {
  bool ok = false;
  std::optional<TransferFailure> failure;
  explicit operator bool() const { return ok; }
};

// How long a transfer may wait: for the connection, without a byte moving (from
// the start of the transfer and from each byte of a reply, headers included), and
// in all, however the bytes trickle in ("not done within 600000 ms").
struct TransferLimits {
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds stall{60'000};
  std::chrono::milliseconds total{600'000};
};

// Takes a reply's body as it arrives, block by block in order, on the caller's
// thread while it waits. What it throws fails the transfer ("cannot read the reply:
// <what>") and leaves the file as it was; after a transfer that failed, its caller
// throws away what it took.
using BodyReader = std::function<void(std::string_view block)>;

// What a fetch does with a reply of HTTP 429 (Too Many Requests) or 503 (Service
// Unavailable), and a balancer's 502 and 504: fail as any other status of 400 or
// more, or wait as the service asks and send the request again (web/retry_after.h:
// RetryPlan: longer each time it is refused again, five minutes in all), failing
// only then, with the reason RetryPlan gives ("HTTP 429 after 9 tries (242 s
// waited); the service asked to wait 2 s"). A request the service never processed
// (an HTTP/2 stream refused or beyond a GOAWAY, a connection that closed before any
// byte of its reply) goes again too, within the same budget. A queue that waits
// paces its requests to the rate the service admits (web/pacing.h: Pacer), learnt
// from its 429s and 503s and from the budget its replies announce. Abort ends every
// wait at once.
enum class WhenBusy { kFail, kWait };

// The transfers of one window, and what they are allowed, on `loop` (which must
// outlive the object and serves no other). No DownloadQueue may outlive the object.
class Transfers {
 public:
  explicit Transfers(TransferLoop& loop);
  ~Transfers();
  Transfers(const Transfers&) = delete;
  Transfers& operator=(const Transfers&) = delete;

  // Set between fetches: a fetch or queue takes the limits, the CA file (PEM
  // certificates trusted for https besides the system's store; "" for none) and the
  // trusted users (uids whose listeners on this machine count as this user's own)
  // when it starts.
  TransferLimits limits;
  std::string ca_file;
  std::vector<unsigned> trusted_uids;

  // Fetches `url` (sent as EscapeAddress makes it) into `file_name` by HTTP GET.
  // Redirects are followed, ten at most, never from https onto http; a status of 400
  // or more, a transfer cut short, the limits, an address that is not http(s) and a
  // certificate that does not verify (against the system's store and ca_file) are
  // failures. No connection is made to a port of this machine that another user's
  // process listens on, unless that user is one of trusted_uids
  // (web/listener_owner.h): the transfer fails with nothing sent, its
  // reason naming where that port listens and the user's uid. The body goes to a
  // temporary file beside `file_name`, renamed onto it only on success: the file
  // then holds exactly the reply body (a symbolic link standing at the name is
  // replaced, not followed), and a failed fetch leaves any previous file as it was.
  // A body of more than `max_bytes` fails ("the reply is larger than 256 MiB"),
  // whether its Content-Length says so at once or it just keeps coming; the part
  // file never holds more than `max_bytes`. Never throws or shows anything; a
  // failure is told in one line on standard error: "snibo: GET <address> failed:
  // <reason>".
  TransferResult DownloadToFile(const std::string& url, const std::string& file_name,
                                std::uint64_t max_bytes = kQuotePageCap, WhenBusy when_busy = WhenBusy::kFail);
  // The same, with the body handed to `reader` while it arrives; the file is
  // written as before.
  TransferResult DownloadToFile(const std::string& url, const std::string& file_name, const BodyReader& reader,
                                std::uint64_t max_bytes = kQuotePageCap);

  // Ends every transfer under way at once and fails every later one ("cancelled")
  // until Resume: for a window that is going away. Not from inside a BodyReader or
  // RequestMaker.
  void Abort();
  void Resume();
  bool Aborted() const;

  // While a request of any queue waits for a busy service (WhenBusy::kWait): the
  // moment the last such wait ends; nullopt while none waits.
  std::optional<std::chrono::steady_clock::time_point> WaitingUntil() const;

 private:
  friend class DownloadQueue;
  TransferResult Fetch(const std::string& url, const std::string& file_name, const BodyReader* reader,
                       std::uint64_t max_bytes, WhenBusy when_busy);
  struct Engine;
  // Made at the first transfer (or Abort), so that setting libcurl up costs a window
  // nothing before it shows (startup_bench).
  Engine& engine();
  TransferLoop& loop_;
  std::unique_ptr<Engine> engine_;
};

// One request of a DownloadQueue: its address, and its key (none: it waits for no
// other request).
struct QueuedRequest {
  std::string url;
  std::optional<std::string> key;
};

// Makes the request at a 0-based index, as it is about to start; what it throws
// fails that request ("cannot make the request: <what>").
using RequestMaker = std::function<QueuedRequest(std::size_t index)>;

// Many fetches at once for a caller that takes their results in order, as if it
// called DownloadToFile for each address in turn: up to `in_flight` transfers are
// under way at once (started and not ended; one waiting to be sent again counts);
// they start in the order given, each once fewer than `in_flight` are under way
// (so 1 fetches strictly one after another) and fewer than `in_flight` +
// kEndedAhead are made and not taken, and never while an earlier transfer with an
// equal key is still under way. A transfer that waits for a busy service thus holds
// back the taking of those after it, not their requests. Each request is made as it
// is about to start, so that a queue of any length holds only the requests under
// way and those ended but not yet taken. Each reply goes to a file of its own beside `file_name` until its
// turn; one of more than `max_bytes` fails as in DownloadToFile. Abort ends every
// transfer under way at once and fails the rest ("cancelled"): those taken
// afterwards are told without a line each, and the queue tells standard error
// once, when it goes, "snibo: <N> requests cancelled", counting those never taken.
// The destructor ends the transfers under way.
//
// Machinery for speed: several requests under way hide the round trip of a network
// (bench/shorten_delayed_bench; bench/shorten_batch_bench against curl on loopback).
class DownloadQueue {
 public:
  // Transfers ended and not yet taken, besides those under way, that a queue keeps.
  static constexpr std::size_t kEndedAhead = 64;

  DownloadQueue(Transfers& transfers, std::size_t count, RequestMaker make, std::string file_name, int in_flight,
                std::uint64_t max_bytes = kQuotePageCap, WhenBusy when_busy = WhenBusy::kFail);
  ~DownloadQueue();
  DownloadQueue(const DownloadQueue&) = delete;
  DownloadQueue& operator=(const DownloadQueue&) = delete;

  // The next result in order, as DownloadToFile gives it: waits for the transfer
  // in the loop, unless it has ended; tells a failure on standard error; then, if
  // the transfer succeeded, puts its reply onto the file in one step. Throws
  // std::out_of_range once every result has been taken.
  TransferResult TakeNext();

  // The queue's items (download.cpp).
  struct State;

 private:
  friend class Transfers;
  // The queue of one that DownloadToFile is.
  DownloadQueue(Transfers& transfers, const std::string& url, std::string file_name, std::uint64_t max_bytes,
                const BodyReader* reader, WhenBusy when_busy);

  std::unique_ptr<State> state_;
};

// The address as it may be logged: the value of every apiKey query parameter is
// replaced by "***". LoggedAddress("http://h/?a=1&apiKey=k&b=2") == "http://h/?a=1&apiKey=***&b=2".
std::string LoggedAddress(std::string_view address);

// Sets up libcurl for the process; call once at start. (The first Transfers does it
// otherwise.)
void InitTransfers();

// The address as it goes out: every byte that may not stand in an address (a blank,
// a control byte, a byte above 126, and " < > \ ^ ` { | }) is percent-encoded, in
// path and query alike; every other byte stays as given, "%" and "#" included, so
// an address that is already encoded passes unchanged and "#" still starts the
// fragment, which is never sent. EscapeAddress("/a b?q=\xE9") == "/a%20b?q=%E9".
std::string EscapeAddress(std::string_view url);

}  // namespace snibo
