#include "web/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <random>
#include <stdexcept>
#include <cstring>
#include <string>

#include "text/percent_encoding.h"
#include "text/pump.h"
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

// One easy handle for the whole process, driven through one multi handle whose
// connection cache keeps the connection to a host alive from one request to the
// next, whichever thread runs the transfer. The mutex keeps two threads from using
// them at once; `waiting` is the multi handle while a transfer polls it, so that
// AbortTransfers can wake it from another thread.
struct SharedEasy {
  std::mutex mutex;
  CURL* curl = nullptr;
  CURLM* multi = nullptr;
  std::mutex waiting_mutex;
  CURLM* waiting = nullptr;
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
  bool stalled = false;
  bool write_failed = false;
  std::string reader_failure;  // what the reader threw
};

std::size_t TakeBody(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.last_move = Clock::now();
  const std::size_t bytes = size * count;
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

template <typename Value>
void Set(CURL* curl, CURLoption option, Value value) {
  const CURLcode code = curl_easy_setopt(curl, option, value);
  if (code != CURLE_OK) {
    throw std::runtime_error(std::string("curl_easy_setopt: ") + curl_easy_strerror(code));
  }
}

// Records why a transfer failed and tells standard error, with no secret in it.
bool Failed(const std::string& address, std::string reason, int curl_code = 0, long http_status = 0) {
  TransferFailure failure{LoggedAddress(address), std::move(reason), curl_code, http_status};
  std::fprintf(stderr, "snibo: GET %s failed: %s\n", failure.address.c_str(), failure.reason.c_str());
  const std::lock_guard<std::mutex> lock(g_failure_mutex);
  failure.serial = g_last_failure.serial + 1;
  g_last_failure = std::move(failure);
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
  } catch (...) {
    curl_easy_cleanup(curl);
    throw;
  }
  return curl;
}

// Runs the easy handle's transfer on the multi handle until it ends or transfers
// are aborted; the poll wakes at once when AbortTransfers is called.
CURLcode Perform(SharedEasy& easy) {
  CURLMcode added = curl_multi_add_handle(easy.multi, easy.curl);
  if (added != CURLM_OK) return CURLE_FAILED_INIT;
  {
    const std::lock_guard<std::mutex> lock(easy.waiting_mutex);
    easy.waiting = easy.multi;
  }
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
  {
    const std::lock_guard<std::mutex> lock(easy.waiting_mutex);
    easy.waiting = nullptr;
  }
  curl_multi_remove_handle(easy.multi, easy.curl);
  return result;
}

bool Fetch(const std::string& url, const std::string& file_name, const TransferLimits& limits, BodyReader* reader) {
  InitCurlOnce();
  if (g_aborted.load()) return Failed(url, "cancelled");
  PartFile part(file_name);
  if (!part.is_open()) return Failed(url, "cannot create a file beside " + file_name + ": " + std::strerror(errno));
  const std::string address = EscapeAddress(url);

  SharedEasy& easy = Easy();
  const std::lock_guard<std::mutex> lock(easy.mutex);
  if (easy.curl == nullptr) easy.curl = NewEasy();
  if (easy.multi == nullptr) easy.multi = curl_multi_init();
  if (easy.curl == nullptr || easy.multi == nullptr) return Failed(address, "libcurl could not be set up");
  CURL* curl = easy.curl;

  // Outlives the transfer's use of it: libcurl writes the detail of an error here.
  char detail[CURL_ERROR_SIZE] = {};
  Transfer transfer{&part, reader, limits.stall, Clock::now(), false, false, {}};
  Set(curl, CURLOPT_ERRORBUFFER, detail);
  Set(curl, CURLOPT_URL, address.c_str());
  Set(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  Set(curl, CURLOPT_WRITEDATA, &transfer);
  Set(curl, CURLOPT_HEADERDATA, &transfer);
  Set(curl, CURLOPT_XFERINFODATA, &transfer);
  const CURLcode result = Perform(easy);
  long status = 0;
  const CURLcode info = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  Set(curl, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
  if (info != CURLE_OK) status = 0;

  if (status >= 400) return Failed(address, "HTTP " + std::to_string(status), result, status);
  if (result != CURLE_OK) {
    std::string reason;
    if (g_aborted.load() && result == CURLE_ABORTED_BY_CALLBACK) {
      reason = "cancelled";
    } else if (transfer.stalled) {
      reason = "no data for " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limits.stall).count()) +
               " ms";
    } else if (transfer.write_failed) {
      reason = std::string("cannot write beside ") + file_name;
    } else if (!transfer.reader_failure.empty()) {
      reason = "cannot read the reply: " + transfer.reader_failure;
    } else {
      reason = curl_easy_strerror(result);
      if (detail[0] != '\0') reason += std::string(": ") + detail;
    }
    return Failed(address, reason, result, status);
  }
  // The reader finishes its work while the file is put in place.
  const auto tell_reader = [&](void (BodyReader::*step)()) {
    if (reader == nullptr) return true;
    try {
      (reader->*step)();
      return true;
    } catch (const std::exception& error) {
      return Failed(address, std::string("cannot read the reply: ") + error.what(), result, status);
    } catch (...) {
      return Failed(address, "cannot read the reply: unknown error", result, status);
    }
  };
  if (!tell_reader(&BodyReader::Ended)) return false;
  if (!part.CommitOnto(file_name)) return Failed(address, "cannot put the reply in place of " + file_name + ": " + std::strerror(errno));
  return tell_reader(&BodyReader::Finish);
}

bool MayStandInAddress(unsigned char byte) {
  if (byte <= ' ' || byte > '~') return false;
  return std::string_view("\"<>\\^`{|}").find(static_cast<char>(byte)) == std::string_view::npos;
}

bool Download(const std::string& url, const std::string& file_name, BodyReader* reader) {
  try {
    const TransferLimits limits = CurrentTransferLimits();
    bool ok = false;
    const std::function<void()> transfer = [&] {
      try {
        ok = Fetch(url, file_name, limits, reader);
      } catch (...) {
        ok = false;
      }
    };
    const TransferWaiter waiter = g_waiter.load();
    (waiter != nullptr ? waiter : &RunInPlace)(transfer);
    PumpMessages();
    return ok;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::string EscapeAddress(std::string_view url) { return PercentEncode(url, MayStandInAddress); }

bool DownloadToFile(const std::string& url, const std::string& file_name) {
  return Download(url, file_name, nullptr);
}

bool DownloadToFile(const std::string& url, const std::string& file_name, BodyReader& reader) {
  return Download(url, file_name, &reader);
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

void AbortTransfers() {
  g_aborted.store(true);
  SharedEasy& easy = Easy();
  const std::lock_guard<std::mutex> lock(easy.waiting_mutex);
  if (easy.waiting != nullptr) curl_multi_wakeup(easy.waiting);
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
