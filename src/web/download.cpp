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

#include "text/percent_encoding.h"
#include "text/pump.h"

namespace snibo {

namespace {

using Clock = std::chrono::steady_clock;

std::mutex g_limits_mutex;
TransferLimits g_limits;
std::atomic<TransferWaiter> g_waiter{nullptr};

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

// One easy handle for the whole process: its connection cache keeps the connection
// to a host alive from one request to the next, whichever thread runs the transfer.
// The mutex keeps two threads from using it at once.
struct SharedEasy {
  std::mutex mutex;
  CURL* curl = nullptr;
  ~SharedEasy() {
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

  bool Write(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t written = ::write(fd_, data, size);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return false;
      data += written;
      size -= static_cast<std::size_t>(written);
    }
    return true;
  }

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

// What the callbacks of one transfer share.
struct Transfer {
  PartFile* part;
  Clock::duration stall;
  Clock::time_point last_move;
};

std::size_t TakeBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.last_move = Clock::now();
  const std::size_t bytes = size * count;
  return transfer.part->Write(data, bytes) ? bytes : 0;  // any other count aborts
}

std::size_t TakeHeader(char*, std::size_t size, std::size_t count, void* user) {
  static_cast<Transfer*>(user)->last_move = Clock::now();
  return size * count;
}

// libcurl calls this often while bytes move and about once a second while none do;
// non-zero aborts the transfer.
int CheckStall(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& transfer = *static_cast<const Transfer*>(user);
  return Clock::now() - transfer.last_move > transfer.stall ? 1 : 0;
}

template <typename Value>
void Set(CURL* curl, CURLoption option, Value value) {
  if (curl_easy_setopt(curl, option, value) != CURLE_OK) throw std::runtime_error("curl_easy_setopt");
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
    Set(curl, CURLOPT_XFERINFOFUNCTION, &CheckStall);
  } catch (...) {
    curl_easy_cleanup(curl);
    throw;
  }
  return curl;
}

bool Fetch(const std::string& url, const std::string& file_name, const TransferLimits& limits) {
  InitCurlOnce();
  PartFile part(file_name);
  if (!part.is_open()) return false;
  const std::string address = EscapeAddress(url);

  SharedEasy& easy = Easy();
  const std::lock_guard<std::mutex> lock(easy.mutex);
  if (easy.curl == nullptr) easy.curl = NewEasy();
  if (easy.curl == nullptr) return false;
  CURL* curl = easy.curl;

  Transfer transfer{&part, limits.stall, Clock::now()};
  Set(curl, CURLOPT_URL, address.c_str());
  Set(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  Set(curl, CURLOPT_WRITEDATA, &transfer);
  Set(curl, CURLOPT_HEADERDATA, &transfer);
  Set(curl, CURLOPT_XFERINFODATA, &transfer);
  const CURLcode result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (result != CURLE_OK || status >= 400) return false;
  return part.CommitOnto(file_name);
}

bool MayStandInAddress(unsigned char byte) {
  if (byte <= ' ' || byte > '~') return false;
  return std::string_view("\"<>\\^`{|}").find(static_cast<char>(byte)) == std::string_view::npos;
}

}  // namespace

std::string EscapeAddress(std::string_view url) { return PercentEncode(url, MayStandInAddress); }

bool DownloadToFile(const std::string& url, const std::string& file_name) {
  try {
    const TransferLimits limits = CurrentTransferLimits();
    bool ok = false;
    const std::function<void()> transfer = [&] {
      try {
        ok = Fetch(url, file_name, limits);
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

void SetTransferLimits(const TransferLimits& limits) {
  const std::lock_guard<std::mutex> lock(g_limits_mutex);
  g_limits = limits;
}

TransferLimits CurrentTransferLimits() {
  const std::lock_guard<std::mutex> lock(g_limits_mutex);
  return g_limits;
}

void SetTransferWaiter(TransferWaiter waiter) { g_waiter.store(waiter); }

}  // namespace snibo
