#include "web/download.h"

#include <curl/curl.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "files/part_file.h"
#include "files/write_all.h"
#include "text/percent_encoding.h"
#include "web/listener_owner.h"
#include "web/pacing.h"
#include "web/retry_after.h"
#include "web/transfer_loop.h"

namespace snibo {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCancelled = "cancelled";

// What is kept of a refusal's body, for the words it gives (TransferFailure::reply).
constexpr std::size_t kErrorBodyKept = 4096;

// What the callbacks of one transfer share, and why it ended early when it did.
struct Transfer {
  PartFile* part;
  const BodyReader* reader;  // or nullptr
  const std::vector<unsigned>* trusted_uids;  // whose listeners count as this user's own
  Clock::time_point last_move;
  std::uint64_t max_bytes = kQuotePageCap;
  std::uint64_t written = 0;  // of the body
  bool too_large = false;     // the body went past max_bytes
  Clock::time_point started = Clock::now();
  bool write_failed = false;
  std::string reader_failure{};  // what the reader threw
  bool https_only = false;     // an https address: its redirects stay on https
  std::string foreign_listener{};  // why a connection was not made (another user's port)
  std::optional<std::string> retry_after{};  // the last reply's Retry-After value
  long status = 0;                 // the last reply's, from its status line
  bool heard = false;              // a byte of a reply came
  RateBudget budget{};             // what the last reply announced of the service's budget
  std::string error_body{};        // the first kErrorBodyKept bytes of a body of status 400 or more
};

std::string What(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& thrown) {
    return thrown.what();
  } catch (...) {
    return "unknown error";
  }
}

// Whether `text` begins with `prefix`, letters compared without case.
bool StartsWithAnyCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ::strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// Opens the socket of each connection, unless it would reach a port of this machine
// that another user's process listens on (one not trusted): that one is never
// connected to, so nothing of the request (the key included) reaches it.
curl_socket_t OpenSocket(void* user, curlsocktype, curl_sockaddr* address) noexcept {
  auto& transfer = *static_cast<Transfer*>(user);
  try {
    if (const auto foreign = ForeignLocalListener(&address->addr, *transfer.trusted_uids)) {
      transfer.foreign_listener = foreign->listening + " is served by another user (uid " +
                                  std::to_string(foreign->uid) + "); nothing was sent there";
      return CURL_SOCKET_BAD;
    }
  } catch (...) {
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

std::size_t TakeBody(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.last_move = Clock::now();
  const std::size_t bytes = size * count;
  transfer.heard = true;
  // A refusal's body is not the reply: its start is kept for what it says, the rest
  // read and dropped, so that the connection stays for the next request.
  if (transfer.status >= 400) {
    if (bytes > transfer.max_bytes - transfer.written) return 0;
    transfer.written += bytes;
    const std::size_t kept = std::min(bytes, kErrorBodyKept - transfer.error_body.size());
    try {
      transfer.error_body.append(data, kept);
    } catch (...) {
      return 0;
    }
    return bytes;
  }
  // A body without an announced length (chunked, or one that the server lies about)
  // is counted here; what would go past the cap is never written.
  if (bytes > transfer.max_bytes - transfer.written) {
    transfer.too_large = true;
    return 0;
  }
  transfer.written += bytes;
  if (!WriteAll(transfer.part->fd(), data, bytes)) {
    transfer.write_failed = true;
    return 0;  // any other count aborts
  }
  if (transfer.reader == nullptr) return bytes;
  try {
    (*transfer.reader)(std::string_view(data, bytes));
    return bytes;
  } catch (...) {
    transfer.reader_failure = What(std::current_exception());
  }
  return 0;
}

// Each line of each reply's head, redirects' included; a busy reply's Retry-After is
// kept for the queue that waits it out.
std::size_t TakeHeader(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.last_move = Clock::now();
  std::string_view line(data, size * count);
  constexpr std::string_view kRetryAfter = "retry-after:";
  transfer.heard = true;
  try {
    if (line.starts_with("HTTP/")) {
      // "HTTP/1.1 401 Unauthorized", "HTTP/2 429": a new reply (after a redirect or a 100).
      transfer.retry_after.reset();
      transfer.error_body.clear();
      transfer.budget = {};
      const std::size_t blank = line.find(' ');
      transfer.status = blank == std::string_view::npos ? 0 : std::atol(std::string(line.substr(blank + 1, 3)).c_str());
    } else if (StartsWithAnyCase(line, kRetryAfter)) {
      line.remove_prefix(kRetryAfter.size());
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
      transfer.retry_after = std::string(line);
    } else if (StartsWithAnyCase(line, "ratelimit") || StartsWithAnyCase(line, "x-ratelimit")) {
      const double unix_now =
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      ReadRateHeader(line, transfer.budget, unix_now);
    }
  } catch (...) {
    return 0;  // out of memory: the transfer fails
  }
  return size * count;
}

// An option that libcurl refused, with libcurl's result.
struct OptionRefused : std::runtime_error {
  explicit OptionRefused(CURLcode refused)
      : std::runtime_error(std::string("curl_easy_setopt: ") + curl_easy_strerror(refused)), code(refused) {}
  CURLcode code;
};

template <typename Value>
void Set(CURL* curl, CURLoption option, Value value) {
  const CURLcode code = curl_easy_setopt(curl, option, value);
  if (code != CURLE_OK) throw OptionRefused(code);
}

// The options that stay the same for every transfer. They are set once, on a fresh
// handle: libcurl refuses a new buffer size once the handle has transferred.
CURL* NewEasy() {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw std::runtime_error("libcurl could not be set up");
  try {
    Set(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    Set(curl, CURLOPT_PATH_AS_IS, 1L);
    // Replies may come compressed; every cap counts the bytes as decoded (TakeBody).
    Set(curl, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    Set(curl, CURLOPT_NOSIGNAL, 1L);
    Set(curl, CURLOPT_FOLLOWLOCATION, 1L);
    Set(curl, CURLOPT_MAXREDIRS, 10L);
    Set(curl, CURLOPT_BUFFERSIZE, 256L * 1024);
    Set(curl, CURLOPT_WRITEFUNCTION, &TakeBody);
    Set(curl, CURLOPT_HEADERFUNCTION, &TakeHeader);
    Set(curl, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
  } catch (...) {
    curl_easy_cleanup(curl);
    throw;
  }
  return curl;
}

// The options of one transfer on a handle that may have run others. Certificates
// are always verified (libcurl's default, never turned off), against the system's
// store and the trusted CA file when there is one; an https address is never
// followed onto http.
void SetTransferOptions(CURL* curl, const std::string& address, Transfer& transfer, char* detail,
                        const TransferLimits& limits, const std::string& ca_file) {
  static const curl_version_info_data* const version = curl_version_info(CURLVERSION_NOW);
  transfer.https_only = StartsWithAnyCase(address, "https://");
  Set(curl, CURLOPT_ERRORBUFFER, detail);
  Set(curl, CURLOPT_URL, address.c_str());
  Set(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  Set(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  // A body whose Content-Length is past the cap is refused before any of it comes.
  Set(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.max_bytes));
  Set(curl, CURLOPT_WRITEDATA, &transfer);
  Set(curl, CURLOPT_HEADERDATA, &transfer);
  Set(curl, CURLOPT_OPENSOCKETDATA, &transfer);
  Set(curl, CURLOPT_REDIR_PROTOCOLS_STR, transfer.https_only ? "https" : "http,https");
  // With a file of its own, libcurl's bundle gives way to it; the system's folder of
  // certificates stays, so both are trusted.
  Set(curl, CURLOPT_CAINFO, ca_file.empty() ? version->cainfo : ca_file.c_str());
  Set(curl, CURLOPT_CAPATH, version->capath);
}

// Why a transfer that has ended failed, or "" when it went well.
std::string WhyFailed(CURLcode& result, long status, const Transfer& transfer, const char* detail,
                      const std::string& file_name, const TransferLimits& limits) {
  if (status >= 400) {
    // The reply came whole; told as libcurl's fail-on-error would tell it.
    if (result == CURLE_OK) result = CURLE_HTTP_RETURNED_ERROR;
    return "HTTP " + std::to_string(status);
  }
  if (result == CURLE_OK) return {};
  if (transfer.too_large || result == CURLE_FILESIZE_EXCEEDED) {
    return "the reply is larger than " + SizeText(transfer.max_bytes);
  }
  // libcurl's timers may fire a little before the time is up by our clock.
  if (result == CURLE_OPERATION_TIMEDOUT && Clock::now() - transfer.started + std::chrono::milliseconds(100) >= limits.total) {
    return "not done within " + std::to_string(limits.total.count()) + " ms";
  }
  if (transfer.write_failed) return std::string("cannot write beside ") + file_name;
  if (!transfer.reader_failure.empty()) return "cannot read the reply: " + transfer.reader_failure;
  if (!transfer.foreign_listener.empty()) return transfer.foreign_listener;
  if (result == CURLE_UNSUPPORTED_PROTOCOL && transfer.https_only) {
    std::string reason = "a redirect from https to another scheme is not followed";
    if (detail[0] != '\0') reason += std::string(" (") + detail + ")";
    return reason;
  }
  std::string reason = curl_easy_strerror(result);
  if (detail[0] != '\0') reason += std::string(": ") + detail;
  return reason;
}

// Whether a request ended without the service having processed it, so that it may
// go again whatever it asks: its HTTP/2 stream was refused or lay beyond a GOAWAY, or
// its connection failed or closed before any byte of a reply came.
bool NeverProcessed(CURLcode result, const Transfer& transfer) {
  if (transfer.heard || transfer.status != 0) return false;
  return result == CURLE_HTTP2_STREAM || result == CURLE_HTTP2 || result == CURLE_SEND_ERROR ||
         result == CURLE_GOT_NOTHING || result == CURLE_RECV_ERROR;
}

// Tells standard error why a transfer failed, with no secret in it, and gives the
// failure as a result.
TransferResult Told(TransferFailure failure) {
  failure.address = LoggedAddress(failure.address);
  std::fprintf(stderr, "snibo: GET %s failed: %s\n", failure.address.c_str(), failure.reason.c_str());
  return {false, std::move(failure)};
}

bool MayStandInAddress(unsigned char byte) {
  if (byte <= ' ' || byte > '~') return false;
  return std::string_view("\"<>\\^`{|}").find(static_cast<char>(byte)) == std::string_view::npos;
}

}  // namespace

// The one engine of a Transfers: a libcurl multi handle, whose connection cache
// keeps the connections alive from one transfer to the next, driven through its
// socket interface by the loop of the thread that fetches: the loop watches the
// sockets libcurl names and keeps one timer, for the earliest of libcurl's timeout,
// the end of a wait for a busy service and a transfer's stall limit. Every step
// (a socket ready, the timer due, a queue come, gone or taken from) ends what has
// finished and starts what may.
struct Transfers::Engine final : TransferLoop::Handler {
  using Queue = DownloadQueue::State;

  explicit Engine(TransferLoop& driver) : loop(driver) {
    InitTransfers();
    multi = curl_multi_init();
    if (multi == nullptr) throw std::runtime_error("curl_multi_init");
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &WatchSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &SetCurlTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    loop.Serve(this);
  }
  ~Engine() {
    for (CURL* curl : easies) curl_easy_cleanup(curl);
    curl_multi_cleanup(multi);  // closes the kept connections, which the loop forgets
    loop.SetTimer(std::nullopt);
    loop.Serve(nullptr);
  }

  // libcurl's socket callback: what to watch a socket for.
  static int WatchSocket(CURL*, curl_socket_t fd, int what, void* user, void*) noexcept {
    auto& engine = *static_cast<Engine*>(user);
    int events = 0;
    if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) events |= TransferLoop::kRead;
    if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) events |= TransferLoop::kWrite;
    try {
      engine.loop.Watch(fd, events);
    } catch (...) {
      return -1;
    }
    return 0;
  }

  // libcurl's timer callback: when it wants to be called with CURL_SOCKET_TIMEOUT.
  static int SetCurlTimer(CURLM*, long timeout_ms, void* user) noexcept {
    auto& engine = *static_cast<Engine*>(user);
    engine.curl_due.reset();
    if (timeout_ms >= 0) engine.curl_due = Clock::now() + std::chrono::milliseconds(timeout_ms);
    try {
      engine.Arm();
    } catch (...) {
      return -1;
    }
    return 0;
  }

  void SocketReady(int fd, int ready) override {
    int flags = 0;
    if ((ready & TransferLoop::kRead) != 0) flags |= CURL_CSELECT_IN;
    if ((ready & TransferLoop::kWrite) != 0) flags |= CURL_CSELECT_OUT;
    Act(fd, flags);
  }

  void TimerDue() override {
    armed.reset();
    if (curl_due && *curl_due <= Clock::now() + std::chrono::milliseconds(1)) {
      curl_due.reset();
      Act(CURL_SOCKET_TIMEOUT, 0);
    } else {
      Step();
    }
  }

  void Act(curl_socket_t fd, int flags) {
    int running = 0;
    if (!broken && curl_multi_socket_action(multi, fd, flags, &running) != CURLM_OK) broken = true;
    Step();
  }

  // Ends what has finished or stalled, then starts what may, and sets the timer.
  void Step();

  // Sets the loop's timer for the earliest moment due, unless it is set for it.
  void Arm() {
    std::optional<Clock::time_point> next = own_due;
    if (curl_due && (!next || *curl_due < *next)) next = curl_due;
    if (next == armed) return;
    armed = next;
    if (!next) return loop.SetTimer(std::nullopt);
    const auto after = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
    loop.SetTimer(std::max(after, std::chrono::milliseconds(0)));
  }

  // Runs the loop until the queue's next item can be taken (the queue ends the
  // loop's Run then); an application that quits meanwhile aborts every transfer.
  void Await(Queue& queue) {
    awaiting = &queue;
    struct Clear {
      Queue*& awaited;
      ~Clear() { awaited = nullptr; }
    } clear{awaiting};
    if (!loop.Run()) Abort();
  }

  // Ends the wait for `queue`, if one runs.
  void Wake(const Queue& queue) {
    if (awaiting == &queue) loop.Quit();
  }

  void Attach(Queue& queue);
  void Abort();

  // An easy handle for the next transfer, kept from an earlier one when there is one.
  CURL* Easy() {
    if (idle.empty()) {
      easies.reserve(easies.size() + 1);
      easies.push_back(NewEasy());
      idle.push_back(easies.back());
    }
    CURL* curl = idle.back();
    idle.pop_back();
    return curl;
  }

  TransferLoop& loop;
  CURLM* multi = nullptr;
  bool aborted = false;
  bool broken = false;  // libcurl failed: every queue fails
  std::vector<Queue*> queues;
  Queue* awaiting = nullptr;  // the queue whose TakeNext runs the loop
  std::vector<CURL*> easies;  // every easy handle made, to clean up
  std::vector<CURL*> idle;
  long max_connects = 0;
  std::optional<Clock::time_point> curl_due;  // libcurl's timeout
  std::optional<Clock::time_point> own_due;   // the earliest wait or stall limit to end
  std::optional<Clock::time_point> armed;     // what the loop's timer is set for
  // The latest moment an item waits for, for the window to show.
  std::optional<Clock::time_point> waiting_until;
};

// A queue's items. Only those from the oldest one not taken to the newest one made
// are kept (`window`); each keeps its place in memory while it is there.
struct DownloadQueue::State {
  struct Item {
    State* queue;
    std::size_t index = 0;
    std::string address;  // as it goes out
    std::optional<std::string> key;
    std::unique_ptr<PartFile> part;
    Transfer transfer{};
    char detail[CURL_ERROR_SIZE] = {};
    CURL* curl = nullptr;  // while a request is out
    Clock::time_point sent{};  // when the request last went out
    RetryPlan retries;                   // WhenBusy::kWait: the tries against a busy service
    Clock::time_point due{};  // while in the queue's `waiting`: when to go again
    bool ended = false;
    TransferFailure failure;  // reason "" when it did not fail
  };

  State(Transfers& owner, std::size_t items, RequestMaker maker, std::string file, int most, std::uint64_t cap,
        WhenBusy busy)
      : engine(owner.engine()),
        count(items),
        make(std::move(maker)),
        file_name(std::move(file)),
        in_flight(static_cast<std::size_t>(std::max(1, most))),
        max_bytes(cap),
        when_busy(busy),
        limits(owner.limits),
        ca_file(owner.ca_file),
        trusted_uids(owner.trusted_uids) {}

  Transfers::Engine& engine;
  std::size_t count = 0;
  RequestMaker make;
  std::string file_name;
  std::size_t in_flight = 1;
  std::uint64_t max_bytes = kQuotePageCap;
  WhenBusy when_busy = WhenBusy::kFail;
  // The pace of the requests (WhenBusy::kWait only), the items that hold a handle (a
  // request out), and the items waiting for the service, oldest first. What is under
  // way, started and not ended, is those two.
  Pacer pacer;
  std::size_t out = 0;
  std::vector<Item*> waiting;
  TransferLimits limits;
  std::string ca_file;
  std::vector<unsigned> trusted_uids;
  const BodyReader* reader = nullptr;  // DownloadToFile's
  bool single = false;                 // DownloadToFile's: tells a cancel as any failure
  std::size_t next_start = 0;

  std::deque<std::unique_ptr<Item>> window;  // items taken .. made - 1
  std::size_t taken = 0;
  std::size_t made = 0;
  std::optional<std::string> rest_failed;  // why every item not made fails (EndAll has run)
  std::uint64_t cancelled = 0;             // items that ended "cancelled"

  // The item at `index`, made and not taken.
  Item& At(std::size_t index) { return *window[index - taken]; }

  // Whether the next item to take has ended, or every item not made has failed.
  bool Ready() { return taken < made ? At(taken).ended : rest_failed.has_value(); }

  bool HasRoom(std::size_t index) const {
    if (out + waiting.size() >= in_flight) return false;
    return index < taken + in_flight + DownloadQueue::kEndedAhead;
  }

  // The item at `index`, made, unless an earlier item with an equal key is under
  // way: then nullptr.
  Item* Startable(std::size_t index) {
    Item& item = At(index);
    if (!item.key) return &item;
    for (std::size_t i = taken; i < index; ++i) {
      const Item& earlier = At(i);
      if (!earlier.ended && earlier.key == item.key) return nullptr;
    }
    return &item;
  }

  // Makes the item at `made` and keeps it in the window; one that cannot be made
  // has ended.
  Item& Make() {
    auto item = std::make_unique<Item>();
    item->queue = this;
    item->index = next_start;
    std::string failure;
    try {
      QueuedRequest request = make(next_start);
      item->address = EscapeAddress(request.url);
      item->key = std::move(request.key);
    } catch (...) {
      failure = "cannot make the request: " + What(std::current_exception());
    }
    Item& kept = *item;
    window.push_back(std::move(item));
    ++made;
    if (!failure.empty()) End(kept, std::move(failure));
    return kept;
  }

  // Takes the item's request off the engine, its handle kept for the next one.
  void Release(Item& item) {
    if (item.curl == nullptr) return;
    curl_multi_remove_handle(engine.multi, item.curl);
    // The handle outlives the item: it must not keep the address of `detail`.
    curl_easy_setopt(item.curl, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    engine.idle.push_back(item.curl);
    item.curl = nullptr;
    --out;
  }

  void End(Item& item, std::string reason, int curl_code = 0, long http_status = 0) {
    Release(item);
    item.failure = {item.address, std::move(reason), curl_code, http_status, std::move(item.transfer.error_body)};
    if (item.failure.reason == kCancelled) ++cancelled;
    item.ended = true;
    if (item.index == taken) engine.Wake(*this);
  }

  void Start(Item& item) {
    item.part = std::make_unique<PartFile>();
    if (const int error = item.part->Open(file_name); error != 0) {
      End(item, "cannot create a file beside " + file_name + ": " + std::strerror(error));
      return;
    }
    item.sent = Clock::now();
    pacer.Sent(item.sent);
    item.transfer = Transfer{.part = item.part.get(),
                             .reader = reader,
                             .trusted_uids = &trusted_uids,
                             .last_move = Clock::now(),
                             .max_bytes = max_bytes};
    try {
      item.curl = engine.Easy();
      ++out;  // from here on Release gives the handle back
      SetTransferOptions(item.curl, item.address, item.transfer, item.detail, limits, ca_file);
      Set(item.curl, CURLOPT_PRIVATE, static_cast<void*>(&item));
    } catch (const OptionRefused& refused) {
      End(item, refused.what(), refused.code);
      return;
    } catch (const std::runtime_error& error) {
      End(item, error.what());
      return;
    }
    if (curl_multi_add_handle(engine.multi, item.curl) != CURLM_OK) {
      Release(item);
      End(item, "libcurl failed");
    }
  }

  // The service said it is busy: the item's request goes again after `wait`, on a
  // fresh part file; it stays under way meanwhile.
  void Hold(Item& item, std::chrono::seconds wait) {
    Release(item);
    item.part.reset();
    item.due = Clock::now() + wait;
    const auto later = std::upper_bound(waiting.begin(), waiting.end(), item.index,
                                        [](std::size_t index, const Item* other) { return index < other->index; });
    waiting.insert(later, &item);
  }

  // Sends again, oldest first, the waiting items whose wait is over, while fewer
  // requests than the limit are out and the pace allows.
  void ResendDue(Clock::time_point now) {
    for (auto at = waiting.begin(); at != waiting.end() && out < in_flight && pacer.NextSend() <= now;) {
      Item& item = **at;
      if (item.due > now) {
        ++at;
        continue;
      }
      at = waiting.erase(at);
      Start(item);
    }
  }

  // Ends the requests out that have moved no byte for the stall limit.
  void EndStalled(Clock::time_point now) {
    if (out == 0) return;
    for (const auto& item : window) {
      if (item->curl == nullptr || now - item->transfer.last_move < limits.stall) continue;
      End(*item, "no data for " + std::to_string(limits.stall.count()) + " ms", CURLE_ABORTED_BY_CALLBACK);
    }
  }

  // The earliest moment a request out stalls, a wait ends or the pace lets the next
  // request go, folded into `due`; the latest end of a wait into `until`.
  void Dues(Clock::time_point now, std::optional<Clock::time_point>& due,
            std::optional<Clock::time_point>& until) const {
    const auto earlier = [&](Clock::time_point moment) {
      if (!due || moment < *due) due = moment;
    };
    if (pacer.NextSend() > now && (next_start < count || !waiting.empty())) earlier(pacer.NextSend());
    for (const Item* item : waiting) {
      earlier(item->due);
      if (!until || item->due > *until) until = item->due;
    }
    if (out == 0) return;
    for (const auto& item : window) {
      if (item->curl != nullptr) earlier(item->transfer.last_move + limits.stall);
    }
  }

  // Sends again what has waited long enough, then makes and starts the items that
  // may start now, in order.
  void StartWhatMay(Clock::time_point now) {
    if (engine.aborted) return EndAll(kCancelled);
    if (engine.broken) return EndAll("libcurl failed");
    ResendDue(now);
    while (next_start < count) {
      if (made == next_start) {
        if (!HasRoom(next_start)) return;
        if (Make().ended) {
          ++next_start;
          continue;
        }
      }
      Item* item = Startable(next_start);
      if (item == nullptr || pacer.NextSend() > now) return;
      ++next_start;
      Start(*item);
    }
  }

  void Finished(Item& item, CURLcode result) {
    long status = 0;
    if (curl_easy_getinfo(item.curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
    const Clock::time_point now = Clock::now();
    if (when_busy == WhenBusy::kWait) {
      if (IsWaitedStatus(static_cast<int>(status))) {
        std::optional<std::chrono::seconds> asked;
        if (item.transfer.retry_after) {
          asked = ParseRetryAfter(*item.transfer.retry_after, std::chrono::system_clock::now());
        }
        // A balancer's 502 or 504 says nothing of the service's rate.
        if (IsBusyStatus(static_cast<int>(status))) pacer.Refused(item.sent, now, item.transfer.budget, out - 1);
        return Retry(item, item.retries.After(static_cast<int>(status), asked), result, status);
      }
      if (NeverProcessed(result, item.transfer)) {
        const std::string why = WhyFailed(result, status, item.transfer, item.detail, file_name, limits);
        return Retry(item, item.retries.Unsent(why), result, status);
      }
    }
    std::string reason = WhyFailed(result, status, item.transfer, item.detail, file_name, limits);
    if (when_busy == WhenBusy::kWait && status != 0) pacer.Admitted(item.sent, now, item.transfer.budget, out - 1);
    End(item, std::move(reason), result, status);
  }

  // The item goes again after the step's wait, or ends with its failure.
  void Retry(Item& item, RetryPlan::Step step, CURLcode result, long status) {
    if (step.wait) return Hold(item, *step.wait);
    End(item, std::move(step.failure), result, status);
  }

  // Ends every item made and not ended, under way or not.
  void EndMade(const std::string& reason) {
    waiting.clear();
    for (const auto& item : window) {
      if (!item->ended) End(*item, reason);
    }
  }

  // Ends what is under way and fails what has not started, made or not.
  void EndAll(const std::string& reason) {
    if (rest_failed) return;
    next_start = count;
    rest_failed = reason;
    EndMade(reason);
    engine.Wake(*this);
  }

  TransferResult Take();
};

void Transfers::Engine::Step() {
  if (!broken) {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      void* item = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &item);
      auto& done = *static_cast<Queue::Item*>(item);
      done.queue->Finished(done, message->data.result);
    }
  }
  const Clock::time_point now = Clock::now();
  std::optional<Clock::time_point> due, until;
  for (Queue* queue : queues) {
    queue->EndStalled(now);
    queue->StartWhatMay(now);
    queue->Dues(now, due, until);
  }
  own_due = due;
  waiting_until = until;
  Arm();
}

void Transfers::Engine::Attach(Queue& queue) {
  // Every connection stays for the next transfer, also at a moment when none is under way.
  if (static_cast<long>(queue.in_flight) > max_connects) {
    max_connects = std::max(4L, static_cast<long>(queue.in_flight));
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, max_connects);
  }
  queues.push_back(&queue);
  Step();
}

void Transfers::Engine::Abort() {
  aborted = true;
  for (Queue* queue : queues) queue->EndAll(kCancelled);
  Step();
}

TransferResult DownloadQueue::State::Take() {
  if (taken >= count) throw std::out_of_range("no transfer left to take");
  bool waited = true;
  try {
    while (!Ready()) engine.Await(*this);
  } catch (...) {
    waited = false;  // false, with no failure
    EndAll("gone");
  }
  // The item has ended, so the engine leaves it alone: it leaves the window, and the
  // next transfer may start while this reply is put in place.
  std::unique_ptr<Item> owned;
  TransferFailure failure;
  if (taken < made) {
    owned = std::move(window.front());
    window.pop_front();
    failure = owned->failure;
  } else {
    failure.reason = *rest_failed;
  }
  ++taken;
  engine.Step();
  if (!waited) return {};
  if (!failure.reason.empty()) {
    if (failure.reason != kCancelled || single) return Told(std::move(failure));
    failure.address = LoggedAddress(failure.address);  // told once, when the queue goes
    return {false, std::move(failure)};
  }
  if (!owned->part->Close(/*flush=*/false) || owned->part->RenameOnto(file_name) != 0) {
    return Told({owned->address, "cannot put the reply in place of " + file_name + ": " + std::strerror(errno), 0,
                 owned->failure.http_status});
  }
  return {true, std::nullopt};
}

DownloadQueue::DownloadQueue(Transfers& transfers, std::size_t count, RequestMaker make, std::string file_name,
                             int in_flight, std::uint64_t max_bytes, WhenBusy when_busy)
    : state_(std::make_unique<State>(transfers, count, std::move(make), std::move(file_name), in_flight, max_bytes,
                                     when_busy)) {
  state_->engine.Attach(*state_);
}

DownloadQueue::DownloadQueue(Transfers& transfers, const std::string& url, std::string file_name,
                             std::uint64_t max_bytes, const BodyReader* reader, WhenBusy when_busy)
    : state_(std::make_unique<State>(
          transfers, 1, [&url](std::size_t) { return QueuedRequest{url, std::nullopt}; }, std::move(file_name), 1,
          max_bytes, when_busy)) {
  state_->reader = reader;
  state_->single = true;
  // Made here, so that a fetch failed before it starts ("cancelled") names its address.
  state_->Make();
  state_->engine.Attach(*state_);
}

DownloadQueue::~DownloadQueue() {
  State& state = *state_;
  Transfers::Engine& engine = state.engine;
  // A queue that goes ends what is under way ("cancelled" once transfers are
  // aborted, so that the queue counts it).
  state.EndMade(engine.aborted ? kCancelled : "gone");
  engine.queues.erase(std::find(engine.queues.begin(), engine.queues.end(), &state));
  engine.Step();
  // A cancelled batch is told in one line, the items never made counted with it.
  if (state.cancelled > 0 && !state.single) {
    std::fprintf(stderr, "snibo: %llu requests cancelled\n",
                 static_cast<unsigned long long>(state.cancelled + (state.count - state.made)));
  }
}

TransferResult DownloadQueue::TakeNext() { return state_->Take(); }

Transfers::Transfers(TransferLoop& loop) : loop_(loop) {}

Transfers::Engine& Transfers::engine() {
  if (engine_ == nullptr) engine_ = std::make_unique<Engine>(loop_);
  return *engine_;
}

Transfers::~Transfers() = default;

TransferResult Transfers::DownloadToFile(const std::string& url, const std::string& file_name,
                                         std::uint64_t max_bytes, WhenBusy when_busy) {
  return Fetch(url, file_name, nullptr, max_bytes, when_busy);
}

TransferResult Transfers::DownloadToFile(const std::string& url, const std::string& file_name,
                                         const BodyReader& reader, std::uint64_t max_bytes) {
  return Fetch(url, file_name, &reader, max_bytes, WhenBusy::kFail);
}

TransferResult Transfers::Fetch(const std::string& url, const std::string& file_name, const BodyReader* reader,
                                std::uint64_t max_bytes, WhenBusy when_busy) {
  try {
    DownloadQueue one(*this, url, file_name, max_bytes, reader, when_busy);
    return one.TakeNext();
  } catch (...) {
    return Told({EscapeAddress(url), What(std::current_exception())});
  }
}

void Transfers::Abort() { engine().Abort(); }

void Transfers::Resume() {
  if (engine_ != nullptr) engine_->aborted = false;
}

bool Transfers::Aborted() const { return engine_ != nullptr && engine_->aborted; }

std::optional<std::chrono::steady_clock::time_point> Transfers::WaitingUntil() const {
  if (engine_ == nullptr) return std::nullopt;
  return engine_->waiting_until;
}

// libcurl's global state is set up here, once for the process, and never torn down:
// a main that pairs its own curl_global_init with curl_global_cleanup only moves
// libcurl's count.
void InitTransfers() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("curl_global_init");
  });
}

std::string EscapeAddress(std::string_view url) { return PercentEncode(url, MayStandInAddress); }

std::string SizeText(std::uint64_t bytes) {
  if (bytes > 0 && bytes % (std::uint64_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes > 0 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string LoggedAddress(std::string_view address) {
  constexpr std::string_view kKey = "apiKey=";
  std::string logged(address);
  // `at` is the "?" or "&" before each parameter.
  for (std::size_t at = logged.find('?'); at != std::string::npos; at = logged.find('&', at + 1)) {
    if (logged.compare(at + 1, kKey.size(), kKey) != 0) continue;
    const std::size_t value = at + 1 + kKey.size();
    logged.replace(value, std::min(logged.find('&', value), logged.size()) - value, "***");
  }
  return logged;
}

}  // namespace snibo
