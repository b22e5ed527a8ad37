#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace snibo {

// The largest bodies that the commands take: a quotation results page, and a
// shortening service's reply.
inline constexpr std::uint64_t kQuotePageCap = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kShortReplyCap = std::uint64_t{1} << 20;

// "256 MiB", "1 KiB", "1000 bytes": a size as the failures name it.
std::string SizeText(std::uint64_t bytes);

// Fetches `url` (sent as EscapeAddress makes it) into `file_name` by HTTP GET and
// reports whether the transfer succeeded. Once the transfer is over it pumps the
// window's messages, success or not, and only then puts the reply in place.
// Redirects are followed, ten at most, never from https onto http; a status of 400
// or more, a transfer cut short, the time limits below, an address that is not
// http(s) and a certificate that does not verify (against the system's store and
// SetTrustedCaFile's) are failures. No connection is made to a loopback port that
// another user's process listens on (web/listener_owner.h): the transfer fails
// with nothing sent, its reason naming where that port listens and the user's uid.
// The body goes to a temporary file beside `file_name`, renamed onto it only on
// success: the file then holds exactly the reply body (a symbolic link standing at
// the name is replaced, not followed), and a failed transfer leaves any previous
// file as it was. A pump that throws gives false too, with the previous file kept
// and nothing recorded. The connection to a host stays open for the next request.
// Never throws or shows anything; a failure is kept (LastTransferFailure) and told
// in one line on standard error: "snibo: GET <address> failed: <reason>".
// A body of more than `max_bytes` fails the transfer ("the reply is larger than 256
// MiB"), whether its Content-Length says so at once or it just keeps coming; the
// part file never holds more than `max_bytes`.
bool DownloadToFile(const std::string& url, const std::string& file_name,
                    std::uint64_t max_bytes = kQuotePageCap);

// Takes a reply's body as it arrives, on the thread that runs the transfer (a worker
// thread under the window's waiter, so it must not touch the window): Take gets the
// body's blocks in order; Ended is called once the whole body is in, before the
// messages are pumped and the file is put in place, so that the reader may finish
// its work meanwhile; Finish once the file is in place, on the thread that called
// DownloadToFile. A transfer that fails calls no Finish (and maybe no Ended); the
// reader's caller then throws away what it took. An error thrown by any of them
// fails the transfer.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual void Take(std::string_view block) = 0;
  virtual void Ended() {}
  virtual void Finish() = 0;
};

// DownloadToFile that also hands the body to `reader` while it arrives; the file is
// written as before. The result and the failures are those of DownloadToFile, plus
// "cannot read the reply: <what>" for an error thrown by the reader.
bool DownloadToFile(const std::string& url, const std::string& file_name, BodyReader& reader,
                    std::uint64_t max_bytes = kQuotePageCap);

// One request of a DownloadQueue: its address, and its key (none: it waits for no
// other request).
struct QueuedRequest {
  std::string url;
  std::optional<std::string> key;
};

// Makes the request at a 0-based index, on the queue's thread; what it throws fails
// that request ("cannot make the request: <what>").
using RequestMaker = std::function<QueuedRequest(std::size_t index)>;

// Many fetches at once for a caller that takes their results in order, as if it
// called DownloadToFile for each address in turn: up to `in_flight` transfers are
// under way at once over connections kept alive, on a thread of the queue's own;
// they start in the order given, each once fewer than `in_flight` transfers from the
// oldest one not yet taken onwards have started (so 1 fetches strictly one after
// another), and never while an earlier transfer with an equal key is still under
// way. Each request is made as it is about to start, so that a queue of any length
// holds only the requests under way and those ended but not yet taken. Each reply
// goes to a file of its own beside `file_name` until its turn; one of more than
// `max_bytes` fails as in DownloadToFile. AbortTransfers ends every transfer under
// way at once and fails the rest ("cancelled"): those taken afterwards are recorded
// without a line each, and the queue tells standard error once, when it goes,
// "snibo: <N> requests cancelled", recording those never taken as failed too. The
// destructor ends the transfers under way.
//
// Machinery for speed: through bench/delay_proxy holding every chunk 25 ms each way,
// "Shorten All" of 1 000 keywords (bench/shorten_batch_bench, BM_ShortenAllDelayed)
// took 52.6 s one at a time and 6.7 s with 8 under way (7.9x); on bare loopback
// (BM_ShortenAll) 8 under way took 0.55x the time of one curl process fetching the
// same requests one after another, where one at a time took 1.49x.
class DownloadQueue {
 public:
  DownloadQueue(std::size_t count, RequestMaker make, std::string file_name, int in_flight,
                std::uint64_t max_bytes = kQuotePageCap);
  // The requests given whole: `keys` holds one for each address, or none at all.
  DownloadQueue(std::vector<std::string> urls, std::vector<std::string> keys, std::string file_name,
                int in_flight, std::uint64_t max_bytes = kQuotePageCap);
  ~DownloadQueue();
  DownloadQueue(const DownloadQueue&) = delete;
  DownloadQueue& operator=(const DownloadQueue&) = delete;

  // The next result in order, as DownloadToFile gives it: waits for the transfer
  // (through the transfer waiter, unless it has ended); on a failure, records and
  // tells it now (LastTransferFailure, standard error); then pumps the window's
  // messages and, if the transfer succeeded and the pump did not throw, puts its
  // reply onto the file in one step. Throws std::out_of_range once every result has
  // been taken.
  bool TakeNext();

 private:
  void Begin(std::size_t count, RequestMaker make, std::string file_name, int in_flight, std::uint64_t max_bytes);

  struct State;
  std::unique_ptr<State> state_;
};

// Why the latest failed transfer failed: the address as logged, the reason ("HTTP
// 404", "no data for 400 ms", "cancelled", or libcurl's text and detail), libcurl's
// result code and the HTTP status (0 when none came), and how many transfers have
// failed in this process so far (0 before the first), so that a caller can tell
// whether this failure came after a point it noted.
struct TransferFailure {
  std::string address;
  std::string reason;
  int curl_code = 0;
  long http_status = 0;
  std::uint64_t serial = 0;
};
TransferFailure LastTransferFailure();

// The address as it may be logged: the value of every apiKey query parameter is
// replaced by "***". LoggedAddress("http://h/?a=1&apiKey=k&b=2") == "http://h/?a=1&apiKey=***&b=2".
std::string LoggedAddress(std::string_view address);

// Sets up libcurl for the process; call once at start, before any other thread
// runs. (DownloadToFile does it on first use otherwise.)
void InitTransfers();

// Ends the running transfer at once and fails every later one ("cancelled") until
// ResumeTransfers: for a window that is going away. Safe from any thread.
void AbortTransfers();
void ResumeTransfers();
bool TransfersAborted();

// The address as it goes out: every byte that may not stand in an address (a blank,
// a control byte, a byte above 126, and " < > \ ^ ` { | }) is percent-encoded, in
// path and query alike; every other byte stays as given, "%" and "#" included, so
// an address that is already encoded passes unchanged and "#" still starts the
// fragment, which is never sent. EscapeAddress("/a b?q=\xE9") == "/a%20b?q=%E9".
std::string EscapeAddress(std::string_view url);

// How long a transfer may wait: for the connection, without a byte moving (from
// the start of the transfer and from each byte of a reply, headers included), and
// in all, however the bytes trickle in ("not done within 600000 ms"). The stall is
// checked about once a second while nothing moves, so a limit below a second takes
// up to a second longer to act.
struct TransferLimits {
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds stall{60'000};
  std::chrono::milliseconds total{600'000};
};
void SetTransferLimits(const TransferLimits& limits);
TransferLimits CurrentTransferLimits();

// PEM certificates that transfers trust for https besides the system's store, from
// the next transfer (or queue) on; "" for none.
void SetTrustedCaFile(std::string path);

// Runs a transfer to its end. The default runs it in place; the window installs one
// that runs it on a worker thread and keeps the window painting meanwhile
// (InstallWindowTransferWaiter in app/transfer_waiter.h). The transfer itself throws
// nothing; whatever the waiter throws makes DownloadToFile give false. nullptr
// restores the default.
using TransferWaiter = void (*)(const std::function<void()>& transfer);
void SetTransferWaiter(TransferWaiter waiter);

}  // namespace snibo
