#include "web/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>
#include <stdexcept>
#include <cstring>
#include <deque>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "text/percent_encoding.h"
#include "text/pump.h"
#include "web/listener_owner.h"
#include "web/write_all.h"

namespace snibo {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_limits_mutex;
TransferLimits g_limits;
std::atomic<TransferWaiter> g_waiter{nullptr};
std::atomic<bool> g_aborted{false};

std::mutex g_failure_mutex;
TransferFailure g_last_failure;

std::mutex g_ca_file_mutex;
std::string g_ca_file;

std::string TrustedCaFile() {
  const std::lock_guard<std::mutex> lock(g_ca_file_mutex);
  return g_ca_file;
}

void RunInPlace(const std::function<void()>& transfer) { transfer(); }

// libcurl's global state is set up here, once for the process, on the first
// transfer, and never torn down: a main that pairs its own curl_global_init with
// curl_global_cleanup only moves libcurl's count.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("curl_global_init");
  });
}

// The multi handles that transfers poll now, so that AbortTransfers can wake them
// from another thread.
std::mutex g_polled_mutex;
std::vector<CURLM*> g_polled;

void WakeOnAbort(CURLM* multi) {
  const std::lock_guard<std::mutex> lock(g_polled_mutex);
  g_polled.push_back(multi);
}

void NoWakeOnAbort(CURLM* multi) {
  const std::lock_guard<std::mutex> lock(g_polled_mutex);
  g_polled.erase(std::find(g_polled.begin(), g_polled.end(), multi));
}

// One easy handle for the whole process, driven through one multi handle whose
// connection cache keeps the connection to a host alive from one request to the
// next, whichever thread runs the transfer. The mutex keeps two threads from using
// them at once.
struct SharedEasy {
  std::mutex mutex;
  CURL* curl = nullptr;
  CURLM* multi = nullptr;
  ~SharedEasy() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

SharedEasy& Easy() {
  static SharedEasy easy;
  return easy;
}

// The reply's temporary file beside the target, so that renaming it onto the
// target replaces the target in one step (and replaces a symbolic link there
// rather than following it). Removed again unless committed.
class PartFile {
 public:
  explicit PartFile(const std::string& target) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
      char suffix[24];
      std::snprintf(suffix, sizeof suffix, ".part-%012llx",
                    static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFFull));
      path_ = target + suffix;
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) path_.clear();
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  bool is_open() const { return fd_ >= 0; }

  bool Write(const char* data, std::size_t size) { return WriteAll(fd_, data, size); }

  bool CommitOnto(const std::string& target) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return false;
    if (::rename(path_.c_str(), target.c_str()) != 0) return false;
    path_.clear();
    return true;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// What the callbacks of one transfer share, and why it ended early when it did.
struct Transfer {
  PartFile* part;
  BodyReader* reader;  // or nullptr
  Clock::duration stall;
  Clock::time_point last_move;
  std::uint64_t max_bytes = kQuotePageCap;
  std::uint64_t written = 0;  // of the body
  bool too_large = false;     // the body went past max_bytes
  bool stalled = false;
  Clock::time_point started = Clock::now();
  bool write_failed = false;
  std::string reader_failure{};  // what the reader threw
  bool https_only = false;     // an https address: its redirects stay on https
  std::string foreign_listener{};  // why a connection was not made (another user's port)
};

// Opens the socket of each connection, unless it would reach a loopback port that
// another user's process listens on: that one is never connected to, so nothing of
// the request (the key included) reaches it.
curl_socket_t OpenSocket(void* user, curlsocktype, curl_sockaddr* address) noexcept {
  auto& transfer = *static_cast<Transfer*>(user);
  try {
    if (const auto foreign = ForeignLoopbackListener(&address->addr)) {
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
  // A body without an announced length (chunked, or one that the server lies about)
  // is counted here; what would go past the cap is never written.
  if (bytes > transfer.max_bytes - transfer.written) {
    transfer.too_large = true;
    return 0;
  }
  transfer.written += bytes;
  if (!transfer.part->Write(data, bytes)) {
    transfer.write_failed = true;
    return 0;  // any other count aborts
  }
  if (transfer.reader == nullptr) return bytes;
  try {
    transfer.reader->Take(std::string_view(data, bytes));
    return bytes;
  } catch (const std::exception& error) {
    transfer.reader_failure = error.what();
  } catch (...) {
    transfer.reader_failure = "unknown error";
  }
  return 0;
}

std::size_t TakeHeader(char*, std::size_t size, std::size_t count, void* user) noexcept {
  static_cast<Transfer*>(user)->last_move = Clock::now();
  return size * count;
}

// libcurl calls this often while bytes move and about once a second while none do;
// non-zero aborts the transfer.
int CheckProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto& transfer = *static_cast<Transfer*>(user);
  if (g_aborted.load()) return 1;
  transfer.stalled = Clock::now() - transfer.last_move > transfer.stall;
  return transfer.stalled ? 1 : 0;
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

// Records `count` failures at once, the latest of them for `address`, with no
// secret in it; tells nobody.
void Record(const std::string& address, std::string reason, int curl_code, long http_status, std::uint64_t count) {
  TransferFailure failure{LoggedAddress(address), std::move(reason), curl_code, http_status};
  const std::lock_guard<std::mutex> lock(g_failure_mutex);
  failure.serial = g_last_failure.serial + count;
  g_last_failure = std::move(failure);
}

// Records why a transfer failed and tells standard error, with no secret in it.
bool Failed(const std::string& address, std::string reason, int curl_code = 0, long http_status = 0) {
  std::fprintf(stderr, "snibo: GET %s failed: %s\n", LoggedAddress(address).c_str(), reason.c_str());
  Record(address, std::move(reason), curl_code, http_status, 1);
  return false;
}

// The options that stay the same for every transfer. They are set once, on a fresh
// handle: libcurl refuses a new buffer size once the handle has transferred.
CURL* NewEasy() {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return nullptr;
  try {
    Set(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    Set(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    Set(curl, CURLOPT_PATH_AS_IS, 1L);
    Set(curl, CURLOPT_NOSIGNAL, 1L);
    Set(curl, CURLOPT_FOLLOWLOCATION, 1L);
    Set(curl, CURLOPT_MAXREDIRS, 10L);
    Set(curl, CURLOPT_FAILONERROR, 1L);
    Set(curl, CURLOPT_BUFFERSIZE, 256L * 1024);
    Set(curl, CURLOPT_WRITEFUNCTION, &TakeBody);
    Set(curl, CURLOPT_HEADERFUNCTION, &TakeHeader);
    Set(curl, CURLOPT_NOPROGRESS, 0L);
    Set(curl, CURLOPT_XFERINFOFUNCTION, &CheckProgress);
    Set(curl, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
  } catch (...) {
    curl_easy_cleanup(curl);
    throw;
  }
  return curl;
}

bool IsHttps(std::string_view address) {
  constexpr std::string_view kHttps = "https://";
  if (address.size() < kHttps.size()) return false;
  for (std::size_t i = 0; i < kHttps.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(address[i])) != kHttps[i]) return false;
  }
  return true;
}

// The options of one transfer on a handle that may have run others. Certificates
// are always verified (libcurl's default, never turned off), against the system's
// store and the trusted CA file when there is one; an https address is never
// followed onto http.
void SetTransferOptions(CURL* curl, const std::string& address, Transfer& transfer, char* detail,
                        const TransferLimits& limits, const std::string& ca_file) {
  static const curl_version_info_data* const version = curl_version_info(CURLVERSION_NOW);
  transfer.https_only = IsHttps(address);
  Set(curl, CURLOPT_ERRORBUFFER, detail);
  Set(curl, CURLOPT_URL, address.c_str());
  Set(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  Set(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  // A body whose Content-Length is past the cap is refused before any of it comes.
  Set(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.max_bytes));
  Set(curl, CURLOPT_WRITEDATA, &transfer);
  Set(curl, CURLOPT_HEADERDATA, &transfer);
  Set(curl, CURLOPT_XFERINFODATA, &transfer);
  Set(curl, CURLOPT_OPENSOCKETDATA, &transfer);
  Set(curl, CURLOPT_REDIR_PROTOCOLS_STR, transfer.https_only ? "https" : "http,https");
  // With a file of its own, libcurl's bundle gives way to it; the system's folder of
  // certificates stays, so both are trusted.
  Set(curl, CURLOPT_CAINFO, ca_file.empty() ? version->cainfo : ca_file.c_str());
  Set(curl, CURLOPT_CAPATH, version->capath);
}

// Runs the easy handle's transfer on the multi handle until it ends or transfers
// are aborted; the poll wakes at once when AbortTransfers is called.
CURLcode Perform(SharedEasy& easy) {
  CURLMcode added = curl_multi_add_handle(easy.multi, easy.curl);
  if (added != CURLM_OK) return CURLE_FAILED_INIT;
  WakeOnAbort(easy.multi);
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(easy.multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(easy.multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy.curl) result = message->data.result;
      }
      break;
    }
    if (g_aborted.load()) break;
    if (curl_multi_poll(easy.multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  NoWakeOnAbort(easy.multi);
  curl_multi_remove_handle(easy.multi, easy.curl);
  return result;
}

// Why a transfer that has ended failed, or "" when it went well.
std::string WhyFailed(CURLcode result, long status, const Transfer& transfer, const char* detail,
                      const std::string& file_name, const TransferLimits& limits) {
  if (status >= 400) return "HTTP " + std::to_string(status);
  if (result == CURLE_OK) return {};
  if (g_aborted.load() && result == CURLE_ABORTED_BY_CALLBACK) return "cancelled";
  if (transfer.too_large || result == CURLE_FILESIZE_EXCEEDED) {
    return "the reply is larger than " + SizeText(transfer.max_bytes);
  }
  // libcurl's timers may fire a little before the time is up by our clock.
  if (result == CURLE_OPERATION_TIMEDOUT && Clock::now() - transfer.started + std::chrono::milliseconds(100) >= limits.total) {
    return "not done within " + std::to_string(limits.total.count()) + " ms";
  }
  if (transfer.stalled) {
    return "no data for " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(transfer.stall).count()) +
           " ms";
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

// A reply that has come in whole: its body waits in the part file beside the target
// until the caller puts it in place (PutInPlace).
struct Reply {
  std::unique_ptr<PartFile> part;  // nullptr when the transfer failed
  std::string address;             // as it went out
  long http_status = 0;
};

// Tells the reader a step of the reply (Ended, Finish); what it throws fails the transfer.
bool TellReader(BodyReader* reader, void (BodyReader::*step)(), const Reply& reply) {
  if (reader == nullptr) return true;
  try {
    (reader->*step)();
    return true;
  } catch (const std::exception& error) {
    return Failed(reply.address, std::string("cannot read the reply: ") + error.what(), CURLE_OK, reply.http_status);
  } catch (...) {
    return Failed(reply.address, "cannot read the reply: unknown error", CURLE_OK, reply.http_status);
  }
}

// Runs the transfer into a part file beside `file_name` and tells the reader that the
// body is in (Ended). The reply is left for the caller to put in place; a failure is
// recorded and told, and gives a reply without a part file.
Reply Fetch(const std::string& url, const std::string& file_name, const TransferLimits& limits, BodyReader* reader,
            std::uint64_t max_bytes) {
  InitCurlOnce();
  if (g_aborted.load()) {
    Failed(url, "cancelled");
    return {};
  }
  auto part = std::make_unique<PartFile>(file_name);
  if (!part->is_open()) {
    Failed(url, "cannot create a file beside " + file_name + ": " + std::strerror(errno));
    return {};
  }
  Reply reply{nullptr, EscapeAddress(url), 0};
  const std::string& address = reply.address;

  SharedEasy& easy = Easy();
  const std::lock_guard<std::mutex> lock(easy.mutex);
  try {
    if (easy.curl == nullptr) easy.curl = NewEasy();
  } catch (const OptionRefused& refused) {
    Failed(address, refused.what(), refused.code);
    return {};
  }
  if (easy.multi == nullptr) easy.multi = curl_multi_init();
  if (easy.curl == nullptr || easy.multi == nullptr) {
    Failed(address, "libcurl could not be set up");
    return {};
  }
  CURL* curl = easy.curl;

  // Outlives the transfer's use of it: libcurl writes the detail of an error here.
  char detail[CURL_ERROR_SIZE] = {};
  Transfer transfer{
      .part = part.get(), .reader = reader, .stall = limits.stall, .last_move = Clock::now(), .max_bytes = max_bytes};
  try {
    SetTransferOptions(curl, address, transfer, detail, limits, TrustedCaFile());
  } catch (const OptionRefused& refused) {
    // The handle outlives this call: it must not keep the address of `detail`.
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    Failed(address, refused.what(), refused.code);
    return {};
  }
  const CURLcode result = Perform(easy);
  long status = 0;
  const CURLcode info = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));  // cannot fail
  if (info != CURLE_OK) status = 0;

  const std::string reason = WhyFailed(result, status, transfer, detail, file_name, limits);
  if (!reason.empty()) {
    Failed(address, reason, result, status);
    return {};
  }
  reply.http_status = status;
  // The reader finishes its work while the caller pumps and puts the reply in place.
  if (!TellReader(reader, &BodyReader::Ended, reply)) return {};
  reply.part = std::move(part);
  return reply;
}

// Renames a part file onto `file_name` in one step; a failure is recorded and told.
bool CommitPart(PartFile& part, const std::string& address, const std::string& file_name) {
  if (part.CommitOnto(file_name)) return true;
  return Failed(address, "cannot put the reply in place of " + file_name + ": " + std::strerror(errno));
}

// Puts a reply that came in whole in place of `file_name`, then tells the reader (Finish).
bool PutInPlace(Reply& reply, const std::string& file_name, BodyReader* reader) {
  return CommitPart(*reply.part, reply.address, file_name) && TellReader(reader, &BodyReader::Finish, reply);
}

bool MayStandInAddress(unsigned char byte) {
  if (byte <= ' ' || byte > '~') return false;
  return std::string_view("\"<>\\^`{|}").find(static_cast<char>(byte)) == std::string_view::npos;
}

bool Download(const std::string& url, const std::string& file_name, BodyReader* reader, std::uint64_t max_bytes) {
  try {
    const TransferLimits limits = CurrentTransferLimits();
    Reply reply;
    const std::function<void()> transfer = [&] {
      try {
        reply = Fetch(url, file_name, limits, reader, max_bytes);
      } catch (...) {
        reply = {};
      }
    };
    const TransferWaiter waiter = g_waiter.load();
    (waiter != nullptr ? waiter : &RunInPlace)(transfer);
    // The window's messages are handled before the reply replaces the file: a pump
    // that throws leaves the previous file as it was (the part file goes with `reply`).
    PumpMessages();
    return reply.part != nullptr && PutInPlace(reply, file_name, reader);
  } catch (...) {
    return false;
  }
}

}  // namespace

std::string EscapeAddress(std::string_view url) { return PercentEncode(url, MayStandInAddress); }

bool DownloadToFile(const std::string& url, const std::string& file_name, std::uint64_t max_bytes) {
  return Download(url, file_name, nullptr, max_bytes);
}

bool DownloadToFile(const std::string& url, const std::string& file_name, BodyReader& reader,
                    std::uint64_t max_bytes) {
  return Download(url, file_name, &reader, max_bytes);
}

std::string SizeText(std::uint64_t bytes) {
  if (bytes > 0 && bytes % (std::uint64_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes > 0 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// The queue's transfers run on its own thread, through a multi handle of its own
// whose connection cache keeps the connections alive from one transfer to the next.
// That thread alone makes items and touches libcurl's handles and the items'
// transfer fields; an item's `ended` (under `mutex`) hands it over to the caller's
// thread. Only the items from the oldest one not taken to the newest one made are
// kept (`window`, under `mutex`); each keeps its place in memory while it is there.
struct DownloadQueue::State {
  static constexpr const char* kCancelled = "cancelled";

  struct Item {
    std::string address;  // as it goes out
    std::optional<std::string> key;
    std::unique_ptr<PartFile> part;
    Transfer transfer{};
    char detail[CURL_ERROR_SIZE] = {};
    CURL* curl = nullptr;  // while under way
    bool ended = false;
    std::string reason;  // why it failed, "" when it did not
    int curl_code = 0;
    long http_status = 0;
  };

  std::size_t count = 0;
  RequestMaker make;
  std::string file_name;
  std::size_t in_flight = 1;
  std::uint64_t max_bytes = kQuotePageCap;
  TransferLimits limits = CurrentTransferLimits();
  std::string ca_file = TrustedCaFile();
  CURLM* multi = nullptr;
  std::vector<CURL*> easies;  // every easy handle made, to clean up
  std::vector<CURL*> idle;
  std::size_t next_start = 0;  // the queue's thread only
  std::size_t next_take = 0;   // the caller's thread only

  std::mutex mutex;
  std::condition_variable ended;
  std::deque<std::unique_ptr<Item>> window;  // under mutex: items taken .. made - 1
  std::size_t taken = 0;                     // under mutex
  std::size_t made = 0;                      // under mutex
  std::optional<std::string> rest_failed;    // under mutex: why every item not made fails
  std::uint64_t cancelled = 0;               // under mutex: items that ended "cancelled"
  bool stop = false;                         // under mutex
  std::thread thread;

  // The item at `index`, made and not taken; `mutex` held.
  Item& At(std::size_t index) { return *window[index - taken]; }

  bool HasRoom(std::size_t index) {
    const std::lock_guard<std::mutex> lock(mutex);
    return index < taken + in_flight;
  }

  bool MayStart(std::size_t index) {
    const std::lock_guard<std::mutex> lock(mutex);
    const Item& item = At(index);
    if (!item.key) return true;
    for (std::size_t i = taken; i < index; ++i) {
      const Item& earlier = At(i);
      if (!earlier.ended && earlier.key == item.key) return false;
    }
    return true;
  }

  // Makes the item at `made` and keeps it in the window; one that cannot be made
  // has ended.
  Item& Make() {
    auto item = std::make_unique<Item>();
    std::string failure;
    try {
      QueuedRequest request = make(next_start);
      item->address = EscapeAddress(request.url);
      item->key = std::move(request.key);
    } catch (const std::exception& error) {
      failure = std::string("cannot make the request: ") + error.what();
    } catch (...) {
      failure = "cannot make the request: unknown error";
    }
    Item& kept = *item;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      window.push_back(std::move(item));
      ++made;
    }
    if (!failure.empty()) End(kept, std::move(failure));
    return kept;
  }

  void End(Item& item, std::string reason, int curl_code = 0, long http_status = 0) {
    if (item.curl != nullptr) {
      curl_multi_remove_handle(multi, item.curl);
      idle.push_back(item.curl);
      item.curl = nullptr;
    }
    item.reason = std::move(reason);
    item.curl_code = curl_code;
    item.http_status = http_status;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      if (item.reason == kCancelled) ++cancelled;
      item.ended = true;
    }
    ended.notify_all();
  }

  void Start(Item& item) {
    item.part = std::make_unique<PartFile>(file_name);
    if (!item.part->is_open()) {
      End(item, "cannot create a file beside " + file_name + ": " + std::strerror(errno));
      return;
    }
    if (idle.empty()) {
      CURL* curl = NewEasy();
      if (curl == nullptr) throw std::runtime_error("curl_easy_init");
      easies.push_back(curl);
      idle.push_back(curl);
    }
    CURL* curl = idle.back();
    item.transfer = Transfer{.part = item.part.get(),
                             .reader = nullptr,
                             .stall = limits.stall,
                             .last_move = Clock::now(),
                             .max_bytes = max_bytes};
    SetTransferOptions(curl, item.address, item.transfer, item.detail, limits, ca_file);
    Set(curl, CURLOPT_PRIVATE, static_cast<void*>(&item));
    if (curl_multi_add_handle(multi, curl) != CURLM_OK) throw std::runtime_error("curl_multi_add_handle");
    idle.pop_back();
    item.curl = curl;
  }

  // Makes and starts the items that may start now, in order.
  void StartWhatMay() {
    while (next_start < count) {
      std::size_t made_now = 0;
      {
        const std::lock_guard<std::mutex> lock(mutex);
        made_now = made;
      }
      if (made_now == next_start) {
        if (!HasRoom(next_start)) return;
        if (Make().ended) {
          ++next_start;
          continue;
        }
      }
      if (!MayStart(next_start)) return;
      Item* item = nullptr;
      {
        const std::lock_guard<std::mutex> lock(mutex);
        item = &At(next_start);
      }
      ++next_start;
      Start(*item);
    }
  }

  void Finished(CURL* curl, CURLcode result) {
    void* data = nullptr;
    curl_easy_getinfo(curl, CURLINFO_PRIVATE, &data);
    Item& item = *static_cast<Item*>(data);
    long status = 0;
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
    End(item, WhyFailed(result, status, item.transfer, item.detail, file_name, limits), result, status);
  }

  // Ends what is under way and fails what has not started, made or not.
  void EndAll(const std::string& reason) {
    std::vector<Item*> open;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      // `ended` is written on this thread only; an item not ended is not taken away.
      for (const auto& item : window) {
        if (!item->ended) open.push_back(item.get());
      }
      rest_failed = reason;
      if (reason == kCancelled) cancelled += count - made;
    }
    for (Item* item : open) End(*item, reason);
    ended.notify_all();
    next_start = count;
  }

  void Run() {
    try {
      for (;;) {
        {
          const std::lock_guard<std::mutex> lock(mutex);
          if (stop || taken == count) return;
        }
        if (g_aborted.load()) {
          EndAll(kCancelled);
          return;
        }
        StartWhatMay();
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) throw std::runtime_error("curl_multi_perform");
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
          if (message->msg == CURLMSG_DONE) Finished(message->easy_handle, message->data.result);
        }
        if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) throw std::runtime_error("curl_multi_poll");
      }
    } catch (...) {
      EndAll("libcurl failed");
    }
  }
};

DownloadQueue::DownloadQueue(std::size_t count, RequestMaker make, std::string file_name, int in_flight,
                             std::uint64_t max_bytes) {
  Begin(count, std::move(make), std::move(file_name), in_flight, max_bytes);
}

DownloadQueue::DownloadQueue(std::vector<std::string> urls, std::vector<std::string> keys, std::string file_name,
                             int in_flight, std::uint64_t max_bytes) {
  const std::size_t count = urls.size();
  Begin(
      count,
      [urls = std::move(urls), keys = std::move(keys)](std::size_t index) {
        QueuedRequest request{urls[index], std::nullopt};
        if (!keys.empty()) request.key = index < keys.size() ? keys[index] : std::string();
        return request;
      },
      std::move(file_name), in_flight, max_bytes);
}

void DownloadQueue::Begin(std::size_t count, RequestMaker make, std::string file_name, int in_flight,
                          std::uint64_t max_bytes) {
  InitCurlOnce();
  state_ = std::make_unique<State>();
  State& state = *state_;
  state.count = count;
  state.make = std::move(make);
  state.file_name = std::move(file_name);
  state.in_flight = static_cast<std::size_t>(std::max(1, in_flight));
  state.max_bytes = max_bytes;
  state.multi = curl_multi_init();
  if (state.multi == nullptr) throw std::runtime_error("curl_multi_init");
  // Every connection stays for the next transfer, also at a moment when none is under way.
  curl_multi_setopt(state.multi, CURLMOPT_MAXCONNECTS, static_cast<long>(state.in_flight));
  WakeOnAbort(state.multi);
  state.thread = std::thread([&state] { state.Run(); });
}

DownloadQueue::~DownloadQueue() {
  State& state = *state_;
  {
    const std::lock_guard<std::mutex> lock(state.mutex);
    state.stop = true;
  }
  curl_multi_wakeup(state.multi);
  state.thread.join();
  NoWakeOnAbort(state.multi);
  for (const auto& item : state.window) {
    if (item->curl != nullptr) curl_multi_remove_handle(state.multi, item->curl);
  }
  for (CURL* curl : state.easies) curl_easy_cleanup(curl);
  curl_multi_cleanup(state.multi);
  // A cancelled batch is told in one line; the items never taken count as failed.
  if (state.cancelled > 0) {
    const std::size_t untaken = state.count - state.next_take;
    if (untaken > 0) Record({}, State::kCancelled, 0, 0, untaken);
    std::fprintf(stderr, "snibo: %llu requests cancelled\n", static_cast<unsigned long long>(state.cancelled));
  }
}

bool DownloadQueue::TakeNext() {
  State& state = *state_;
  if (state.next_take >= state.count) throw std::out_of_range("no transfer left to take");
  const std::size_t index = state.next_take++;
  // The item once it is made and has ended, or nullptr once every item not made has
  // failed (`rest_failed`); `mutex` held.
  const auto ready = [&](State::Item*& item) {
    if (index < state.made) {
      item = &state.At(index);
      return item->ended;
    }
    item = nullptr;
    return state.rest_failed.has_value();
  };
  const auto has_ended = [&] {
    const std::lock_guard<std::mutex> lock(state.mutex);
    State::Item* item = nullptr;
    return ready(item);
  };
  State::Item* item = nullptr;
  const auto await = [&] {
    std::unique_lock<std::mutex> lock(state.mutex);
    state.ended.wait(lock, [&] { return ready(item); });
  };
  bool waited = true;
  try {
    if (!has_ended()) {
      const TransferWaiter waiter = g_waiter.load();
      (waiter != nullptr ? waiter : &RunInPlace)(await);
    }
  } catch (...) {
    waited = false;  // as DownloadToFile: false, with nothing recorded
  }
  await();
  // The item has ended, so the queue's thread leaves it alone: it leaves the window,
  // and the next transfer may start while this reply is put in place.
  std::unique_ptr<State::Item> owned;
  std::string reason;
  {
    const std::lock_guard<std::mutex> lock(state.mutex);
    if (item != nullptr) {
      owned = std::move(state.window.front());
      state.window.pop_front();
      reason = owned->reason;
    } else {
      reason = *state.rest_failed;
    }
    ++state.taken;
  }
  curl_multi_wakeup(state.multi);
  bool ok = waited && reason.empty();
  if (waited && !reason.empty()) {
    const std::string address = owned != nullptr ? owned->address : std::string();
    if (reason == State::kCancelled) {
      Record(address, reason, 0, 0, 1);  // told once, when the queue goes
    } else {
      Failed(address, reason, owned != nullptr ? owned->curl_code : 0, owned != nullptr ? owned->http_status : 0);
    }
  }
  // As in DownloadToFile, the pump runs before the reply replaces the file.
  try {
    PumpMessages();
  } catch (...) {
    ok = false;
  }
  if (ok) ok = CommitPart(*owned->part, owned->address, state.file_name);
  return ok;
}

void SetTransferLimits(const TransferLimits& limits) {
  const std::lock_guard<std::mutex> lock(g_limits_mutex);
  g_limits = limits;
}

TransferLimits CurrentTransferLimits() {
  const std::lock_guard<std::mutex> lock(g_limits_mutex);
  return g_limits;
}

void SetTransferWaiter(TransferWaiter waiter) { g_waiter.store(waiter); }

void SetTrustedCaFile(std::string path) {
  const std::lock_guard<std::mutex> lock(g_ca_file_mutex);
  g_ca_file = std::move(path);
}

void AbortTransfers() {
  g_aborted.store(true);
  const std::lock_guard<std::mutex> lock(g_polled_mutex);
  for (CURLM* multi : g_polled) curl_multi_wakeup(multi);
}

void InitTransfers() { InitCurlOnce(); }

void ResumeTransfers() { g_aborted.store(false); }

bool TransfersAborted() { return g_aborted.load(); }

TransferFailure LastTransferFailure() {
  const std::lock_guard<std::mutex> lock(g_failure_mutex);
  return g_last_failure;
}

std::string LoggedAddress(std::string_view address) {
  std::string logged(address);
  const std::size_t query = logged.find('?');
  if (query == std::string::npos) return logged;
  std::size_t at = query;
  while (at < logged.size()) {
    const std::size_t start = at + 1;
    std::size_t end = logged.find('&', start);
    if (end == std::string::npos) end = logged.size();
    constexpr std::string_view kKey = "apiKey=";
    if (logged.compare(start, kKey.size(), kKey) == 0) {
      logged.replace(start + kKey.size(), end - start - kKey.size(), "***");
      end = start + kKey.size() + 3;
    }
    at = end;
  }
  return logged;
}

}  // namespace snibo
