#include "http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "client_share.h"
#include "handshake_guard.h"
#include "percent_decoding.h"
#include "serving.h"

namespace snibo::services {

std::string_view TargetPath(std::string_view target) { return target.substr(0, target.find('?')); }

std::optional<std::string> QueryValue(std::string_view target, std::string_view name) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  const auto decode = [](std::string_view text) {
    std::string plus_as_blank(text);
    for (char& c : plus_as_blank) {
      if (c == '+') c = ' ';
    }
    return DecodePercent(plus_as_blank);
  };
  std::string_view query = target.substr(question + 1);
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t equals = pair.find('=');
    if (!pair.empty() && decode(pair.substr(0, equals)) == name) {
      return equals == std::string_view::npos ? std::string() : decode(pair.substr(equals + 1));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

namespace {

// What a connection keeps between the calls for its current request: requests on
// one connection come one after another, so one request at a time lives here.
struct Exchange {
  Request request;
  int fd = -1;
  // A reply held back, sent when the connection is resumed.
  std::optional<Reply> held;
  // Whether the connection is set aside for its request's Reply::then or held
  // reply; when it is resumed without a held reply, it goes without one.
  bool set_aside = false;
  // The client's share of connections (ClientShare), and whether this connection
  // is counted in it.
  std::string share;
  bool counted = false;
  // Whether the peer is a trusted proxy, whose connections no share holds.
  bool proxy = false;
  // While a head is awaited: since when, and the connection's place among those
  // awaiting one (HttpServer::State::awaiting); nothing while a request is being
  // served. Under HttpServer::State::open_mutex.
  std::chrono::steady_clock::time_point head_since;
  std::optional<std::list<Exchange*>::iterator> awaiting_at;
  // Over TLS: the session's transport, which bounds what its handshake may hold.
  std::optional<HandshakeGuard> tls;
  // The eventfd of the worker that serves the connection, which a connection
  // resumed from another thread wakes: the library's external mode is woken by
  // nothing of its own.
  int wake = -1;
};


constexpr const char* kPlainText = "text/plain; charset=utf-8";

std::string AddressText(const sockaddr* address) {
  if (address == nullptr) return "";
  char text[INET6_ADDRSTRLEN] = "";
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
  }
  return text;
}

std::string PeerAddress(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  return info == nullptr ? "" : AddressText(info->client_addr);
}

// A client that has closed its end, or reset the connection, shows it on a poll.
bool HungUp(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

MHD_Result Collect(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<Request*>(cls)->headers.emplace_back(key, value ? value : "");
  return MHD_YES;
}

bool IsHtml(std::string_view content_type) {
  constexpr std::string_view kHtml = "text/html";
  if (content_type.size() < kHtml.size()) return false;
  for (std::size_t i = 0; i < kHtml.size(); ++i) {
    char c = content_type[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kHtml[i]) return false;
  }
  return content_type.size() == kHtml.size() || content_type[kHtml.size()] == ';' ||
         content_type[kHtml.size()] == ' ';
}

std::string ReadPem(const std::filesystem::path& path) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) throw std::runtime_error(path.string() + ": is a folder, not a file");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path.string() + ": cannot read: " + std::strerror(errno));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error(path.string() + ": cannot read");
  return text;
}

gnutls_datum_t Datum(const std::string& text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())), static_cast<unsigned>(text.size())};
}

std::optional<unsigned long long> DeclaredLength(MHD_Connection* connection) {
  const char* text = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
  if (text == nullptr) return std::nullopt;
  unsigned long long length = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;  // the library refuses such a head itself
    if (length > (~0ULL - 9) / 10) return ~0ULL;
    length = length * 10 + static_cast<unsigned>(*p - '0');
  }
  return length;
}

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether the head frames its request so that two parsers (a proxy in front of the
// service and the service) could read where it ends differently, which would let a
// request be smuggled past the proxy inside another one's body. The library reads
// only the first Content-Length and reads past Transfer-Encoding values it does not
// know; they are refused here before it acts on them.
bool AmbiguousFraming(const Request& request, std::string_view version) {
  std::optional<std::string_view> length;
  int transfer_encodings = 0;
  int hosts = 0;
  for (const auto& [name, value] : request.headers) {
    if (SameText(name, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
      if (length && *length != Trimmed(value)) return true;
      length = Trimmed(value);
    } else if (SameText(name, MHD_HTTP_HEADER_TRANSFER_ENCODING)) {
      if (++transfer_encodings > 1 || !SameText(Trimmed(value), "chunked")) return true;
    } else if (SameText(name, MHD_HTTP_HEADER_HOST)) {
      ++hosts;
    }
  }
  if (length && transfer_encodings != 0) return true;
  // HTTP/1.0 may leave Host out; later versions may not, and no request may name two.
  return hosts > 1 || (hosts == 0 && version != MHD_HTTP_VERSION_1_0);
}

}  // namespace

TlsCredentials LoadTlsCredentials(const std::filesystem::path& certificate, const std::filesystem::path& key) {
  if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
    throw std::runtime_error("cannot serve " + certificate.string() + ": this libmicrohttpd has no TLS");
  }
  TlsCredentials tls{ReadPem(certificate), ReadPem(key)};
  const gnutls_datum_t cert_data = Datum(tls.certificate);
  const gnutls_datum_t key_data = Datum(tls.key);

  gnutls_x509_crt_t* certs = nullptr;
  unsigned count = 0;
  int rc = gnutls_x509_crt_list_import2(&certs, &count, &cert_data, GNUTLS_X509_FMT_PEM, 0);
  if (rc < 0) {
    throw std::runtime_error(certificate.string() + ": not a PEM certificate (" + gnutls_strerror(rc) + ")");
  }
  for (unsigned i = 0; i < count; ++i) gnutls_x509_crt_deinit(certs[i]);
  gnutls_free(certs);

  gnutls_x509_privkey_t private_key = nullptr;
  gnutls_x509_privkey_init(&private_key);
  rc = gnutls_x509_privkey_import2(private_key, &key_data, GNUTLS_X509_FMT_PEM, nullptr, 0);
  gnutls_x509_privkey_deinit(private_key);
  if (rc < 0) {
    throw std::runtime_error(key.string() + ": not an unencrypted PEM private key");
  }

  // Both parse; the pair is what the server will load, checked the same way.
  gnutls_certificate_credentials_t credentials = nullptr;
  if (gnutls_certificate_allocate_credentials(&credentials) < 0) throw std::runtime_error("out of memory");
  rc = gnutls_certificate_set_x509_key_mem2(credentials, &cert_data, &key_data, GNUTLS_X509_FMT_PEM, nullptr, 0);
  gnutls_certificate_free_credentials(credentials);
  if (rc == GNUTLS_E_CERTIFICATE_KEY_MISMATCH) {
    throw std::runtime_error(key.string() + ": not the key of the certificate " + certificate.string());
  }
  if (rc < 0) {
    throw std::runtime_error(certificate.string() + " with " + key.string() + ": unusable (" + gnutls_strerror(rc) +
                             ")");
  }
  return tls;
}

struct HttpServer::State {
  Handler handler;
  Logger logger;
  ServerLimits limits;
  // Kept while the server runs: the library is given them as C strings.
  std::optional<TlsCredentials> tls;

  // A reply awaited by a connection of a worker.
  struct Waiting {
    MHD_Connection* connection;
    Exchange* exchange;
    std::shared_ptr<Awaited> awaited;
  };
  // A thread that serves connections: a daemon of its own in the library's
  // external epoll mode, inside an epoll set of the thread's that also holds the
  // sockets its awaited replies wait for. So an answer is seen, and its reply sent,
  // by the thread that serves the connection, with no other thread woken for it
  // (bench/pg_shorten_bench).
  struct Worker {
    MHD_Daemon* daemon = nullptr;
    int epoll = -1;
    // An eventfd, written when the server stops and when one of its connections is
    // resumed from another thread.
    int wake = -1;
    std::list<Waiting> waiting;
    std::thread thread;
    ~Worker() {
      if (wake >= 0) close(wake);
      if (epoll >= 0) close(epoll);
    }
  };
  std::vector<std::unique_ptr<Worker>> workers;
  std::atomic<bool> serving{true};
  // The worker whose thread this is, for the library's calls into the server.
  static inline thread_local Worker* current = nullptr;

  // Resumes a connection set aside, from any thread; the worker that serves it
  // sees to it at once when this is its own thread, else it is woken.
  static void Resume(MHD_Connection* connection, const Exchange* exchange) {
    // Read first: once resumed, the connection may be served and closed, and its
    // exchange deleted, on its worker's thread at any moment.
    const int wake = exchange->wake;
    MHD_resume_connection(connection);
    if (wake < 0 || (current != nullptr && current->wake == wake)) return;
    const std::uint64_t one = 1;
    if (write(wake, &one, sizeof one) < 0) {
      // Only a counter that is full fails, and then the worker is being woken already.
    }
  }
  std::unique_ptr<ConnectionShares> shares;
  TrustedProxies trusted;

  // The connections that await a request head, the longest waiting first: for the
  // sweep that closes those whose head is overdue, and for a new connection that
  // the limit would leave no room for. A connection leaves the list before the
  // library closes its socket, so no descriptor that has since been reused is ever
  // shut down.
  std::mutex open_mutex;
  std::condition_variable sweep_stop;
  std::list<Exchange*> awaiting;
  std::size_t open = 0;  // connections started and not yet closed
  bool sweeping = true;
  std::thread sweeper;

  // Connections set aside with a reply held back, by when they are due. Each is
  // resumed once: by the waker when due, or by the destructor, under the mutex.
  std::mutex held_mutex;
  std::condition_variable held_changed;
  std::multimap<std::chrono::steady_clock::time_point, std::pair<MHD_Connection*, Exchange*>> held;
  // Set once, when the server stops: from then on held replies are dropped.
  std::atomic<bool> stopping{false};
  std::thread waker;

  // Connections set aside for their Reply::then, oldest first, and the threads
  // that run them.
  struct Work {
    MHD_Connection* connection;
    Exchange* exchange;
    std::function<Reply()> then;
  };
  std::mutex work_mutex;
  std::condition_variable work_changed;
  std::deque<Work> work;
  bool working = true;
  std::vector<std::thread> waiters;

  void SetAside(MHD_Connection* connection, Exchange* exchange, std::function<Reply()> then) {
    exchange->set_aside = true;
    MHD_suspend_connection(connection);
    Queue(connection, exchange, std::move(then));
  }

  // For a connection set aside: its `then` goes to a waiting thread.
  void Queue(MHD_Connection* connection, Exchange* exchange, std::function<Reply()> then) {
    std::unique_lock lock(work_mutex);
    if (!working) {
      // The server is stopping: the connection goes without a reply.
      lock.unlock();
      Resume(connection, exchange);
      return;
    }
    // Started at the first such reply: a server whose handler leaves no work has none.
    while (waiters.size() < std::max(limits.waiting_threads, 1U)) waiters.emplace_back([this] { Wait(); });
    work.push_back({connection, exchange, std::move(then)});
    work_changed.notify_one();
  }

  // A connection set aside gets the reply made for it: sent when it is resumed, at
  // once or when its delay is over, or first its `then` is run.
  void Deliver(MHD_Connection* connection, Exchange* exchange, Reply reply) {
    if (reply.then) {
      Queue(connection, exchange, std::move(reply.then));
      return;
    }
    const auto delay = reply.delay;
    exchange->held = std::move(reply);
    if (delay > std::chrono::milliseconds::zero()) {
      Due(connection, exchange, delay);
    } else {
      Resume(connection, exchange);
    }
  }

  void Wait() {
    std::unique_lock lock(work_mutex);
    while (true) {
      work_changed.wait(lock, [this] { return !working || !work.empty(); });
      if (!working) return;
      const Work next = std::move(work.front());
      work.pop_front();
      lock.unlock();
      // The connection is set aside: nothing else touches its exchange until it is resumed.
      Reply reply = Finish(next.exchange->request, next.then);
      reply.then = nullptr;
      Deliver(next.connection, next.exchange, std::move(reply));
      lock.lock();
    }
  }

  // Ends the waiting threads; the connections whose work had not begun go without a reply.
  void StopWaiting() {
    std::vector<std::thread> stopped;
    {
      const std::lock_guard lock(work_mutex);
      working = false;
      stopped = std::move(waiters);
      work_changed.notify_all();
    }
    for (std::thread& waiter : stopped) waiter.join();
    for (const Work& left : work) Resume(left.connection, left.exchange);
    work.clear();
  }

  void Serve(Worker& worker) {
    current = &worker;
    epoll_event events[64];
    while (true) {
      // The library's own next deadline (an idle connection's), and the awaited
      // replies' ones.
      MHD_UNSIGNED_LONG_LONG library = 0;
      long long timeout = MHD_get_timeout(worker.daemon, &library) == MHD_YES
                              ? static_cast<long long>(std::min<MHD_UNSIGNED_LONG_LONG>(library, INT_MAX))
                              : -1;
      const auto now = std::chrono::steady_clock::now();
      for (const Waiting& waiting : worker.waiting) {
        const long long left =
            std::max<long long>(0, std::chrono::ceil<std::chrono::milliseconds>(waiting.awaited->deadline - now).count());
        timeout = timeout < 0 ? left : std::min(timeout, left);
      }
      const int ready = epoll_wait(worker.epoll, events, std::size(events), static_cast<int>(timeout));
      for (int i = 0; i < ready; ++i) {
        const void* tag = events[i].data.ptr;
        if (tag == &worker.wake) {
          std::uint64_t count = 0;
          if (read(worker.wake, &count, sizeof count) < 0 && errno != EAGAIN) std::perror("eventfd");
          if (!serving) return;
          continue;
        }
        if (tag == &worker.daemon) continue;
        const auto at = std::find_if(worker.waiting.begin(), worker.waiting.end(),
                                     [tag](const Waiting& waiting) { return &waiting == tag; });
        if (at != worker.waiting.end()) Answer(worker, at, false);
      }
      const auto after = std::chrono::steady_clock::now();
      for (auto at = worker.waiting.begin(); at != worker.waiting.end();) {
        const auto next = std::next(at);
        if (at->awaited->deadline <= after) Answer(worker, at, true);
        at = next;
      }
      MHD_run(worker.daemon);
    }
  }

  // On the worker's thread, from the library's call.
  void Await(MHD_Connection* connection, Exchange* exchange, std::shared_ptr<Awaited> awaited) {
    Worker& worker = *current;
    exchange->set_aside = true;
    MHD_suspend_connection(connection);
    const auto at = worker.waiting.insert(worker.waiting.end(), {connection, exchange, std::move(awaited)});
    // A socket that cannot be watched gets its reply as at its deadline.
    if (!Watch(worker, *at, EPOLL_CTL_ADD)) Answer(worker, at, true);
  }

  // Has the worker's epoll set tell once when the awaited reply's socket is readable.
  static bool Watch(Worker& worker, Waiting& waiting, int operation) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    event.data.ptr = &waiting;
    return epoll_ctl(worker.epoll, operation, waiting.awaited->fd, &event) == 0;
  }

  // The awaited reply's socket is readable, or (`last`) its deadline has come.
  void Answer(Worker& worker, std::list<Waiting>::iterator at, bool last) {
    std::optional<Reply> reply = Finish(at->exchange->request, at->awaited->ready);
    if (!reply && !last && Watch(worker, *at, EPOLL_CTL_MOD)) return;
    // The socket may already serve another thread; what this set holds of it goes.
    epoll_ctl(worker.epoll, EPOLL_CTL_DEL, at->awaited->fd, nullptr);
    const Waiting done = std::move(*at);
    worker.waiting.erase(at);
    Deliver(done.connection, done.exchange,
            reply ? std::move(*reply) : Reply{500, kPlainText, "Internal Server Error\n", {}});
  }

  // Ends the workers' threads; their awaited replies are dropped, their connections
  // resumed to go without them.
  void StopServing() {
    serving = false;
    for (const auto& worker : workers) {
      const std::uint64_t one = 1;
      if (worker->thread.joinable() && write(worker->wake, &one, sizeof one) < 0) std::perror("eventfd");
    }
    for (const auto& worker : workers) {
      if (worker->thread.joinable()) worker->thread.join();
      for (Waiting& waiting : worker->waiting) {
        epoll_ctl(worker->epoll, EPOLL_CTL_DEL, waiting.awaited->fd, nullptr);
        waiting.awaited.reset();
        Resume(waiting.connection, waiting.exchange);
      }
      worker->waiting.clear();
    }
  }

  void Hold(MHD_Connection* connection, Exchange* exchange, Reply reply) {
    const auto delay = reply.delay;
    exchange->held = std::move(reply);
    exchange->set_aside = true;
    MHD_suspend_connection(connection);
    Due(connection, exchange, delay);
  }

  // A connection set aside is resumed after `delay`, or at once when the server is stopping.
  void Due(MHD_Connection* connection, Exchange* exchange, std::chrono::milliseconds delay) {
    const std::lock_guard lock(held_mutex);
    if (stopping) {
      Resume(connection, exchange);
      return;
    }
    held.emplace(std::chrono::steady_clock::now() + delay, std::pair(connection, exchange));
    held_changed.notify_one();
  }

  void WakeWhenDue() {
    std::unique_lock lock(held_mutex);
    while (!stopping) {
      if (held.empty()) {
        held_changed.wait(lock);
      } else if (held.begin()->first <= std::chrono::steady_clock::now()) {
        Resume(held.begin()->second.first, held.begin()->second.second);
        held.erase(held.begin());
      } else {
        // A copy: the entry may be gone by the time the wait looks at it again.
        const auto due = held.begin()->first;
        held_changed.wait_until(lock, due);
      }
    }
  }

  // Closes each connection whose head has been awaited past the limit: a shutdown
  // of its socket, which the library sees as the client's end and closes the
  // connection on, in its own thread.
  void SweepOverdueHeads() {
    const auto limit = std::chrono::seconds(limits.head_seconds);
    // Often enough that no head gets much more than its limit.
    const auto interval = std::clamp<std::chrono::milliseconds>(
        std::chrono::duration_cast<std::chrono::milliseconds>(limit) / 8, std::chrono::milliseconds(10),
        std::chrono::milliseconds(500));
    std::unique_lock lock(open_mutex);
    while (!sweep_stop.wait_for(lock, interval, [this] { return !sweeping; })) {
      const auto now = std::chrono::steady_clock::now();
      while (!awaiting.empty() && now - awaiting.front()->head_since >= limit) CloseAwaiting(awaiting.front());
    }
  }

  // Under open_mutex.
  void StopAwaiting(Exchange* exchange) {
    if (!exchange->awaiting_at) return;
    awaiting.erase(*exchange->awaiting_at);
    exchange->awaiting_at.reset();
  }

  // Under open_mutex: a shutdown of the socket, which the library sees as the
  // client's end and closes the connection on, in its own thread.
  void CloseAwaiting(Exchange* exchange) {
    StopAwaiting(exchange);
    if (exchange->fd >= 0) shutdown(exchange->fd, SHUT_RDWR);
  }

  void StopSweeping() {
    {
      const std::lock_guard lock(open_mutex);
      sweeping = false;
    }
    sweep_stop.notify_one();
    if (sweeper.joinable()) sweeper.join();
  }

  void AwaitHead(Exchange* exchange, bool awaited) {
    const std::lock_guard lock(open_mutex);
    StopAwaiting(exchange);
    if (!awaited) return;
    exchange->head_since = std::chrono::steady_clock::now();
    exchange->awaiting_at = awaiting.insert(awaiting.end(), exchange);
  }

  void ResumeAll() {
    {
      const std::lock_guard lock(held_mutex);
      stopping = true;
      for (const auto& [due, connection] : held) Resume(connection.first, connection.second);
      held.clear();
      held_changed.notify_one();
    }
    if (waker.joinable()) waker.join();
  }

  MHD_Result Send(MHD_Connection* connection, const Request& request, const Reply& reply) const {
    MHD_Response* response =
        MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    if (!reply.content_type.empty()) {
      MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.content_type.c_str());
    }
    for (const auto& [name, value] : reply.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
    if (IsHtml(reply.content_type)) {
      for (const auto& [name, value] : HtmlPageHeaders()) {
        MHD_add_response_header(response, name.c_str(), value.c_str());
      }
    }
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    MHD_destroy_response(response);
    if (logger) logger(request, reply);
    return queued;
  }

  Reply Handle(const Request& request) const {
    return Finish(request, [this, &request] { return handler(request); });
  }

  // The work's reply; a bare 500 when it throws.
  template <typename Work>
  static auto Finish(const Request& request, const Work& work) -> decltype(work()) {
    try {
      return work();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s %s: %s\n", request.method.c_str(), std::string(TargetPath(request.target)).c_str(),
                   e.what());
    } catch (...) {
    }
    return Reply{500, kPlainText, "Internal Server Error\n", {}};
  }

  // Refuses a connection whose client's share is full before anything is spent on
  // it; OnConnection counts it, and closes the ones that got past here at once.
  static MHD_Result OnAccept(void* cls, const sockaddr* address, socklen_t) {
    const auto* state = static_cast<const State*>(cls);
    const std::string peer = AddressText(address);
    return state->trusted.Trusts(peer) || state->shares->HasRoom(ClientShare(peer)) ? MHD_YES : MHD_NO;
  }

  static void OnConnection(void* cls, MHD_Connection* connection, void** socket_context,
                           MHD_ConnectionNotificationCode code) {
    auto* state = static_cast<State*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* exchange = new Exchange;
      exchange->wake = current != nullptr ? current->wake : -1;
      const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      exchange->fd = info ? info->connect_fd : -1;
      const std::string peer = PeerAddress(connection);
      exchange->proxy = state->trusted.Trusts(peer);
      if (!exchange->proxy) {
        exchange->share = ClientShare(peer);
        exchange->counted = state->shares->Take(exchange->share);
        // Several threads accept at once, so a share can fill between the check on
        // accepting and here: the connection goes as the client's own end would.
        if (!exchange->counted && exchange->fd >= 0) shutdown(exchange->fd, SHUT_RDWR);
      }
      if (const MHD_ConnectionInfo* tls = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
          state->tls && tls != nullptr && tls->tls_session != nullptr && exchange->fd >= 0) {
        exchange->tls.emplace(static_cast<gnutls_session_t>(tls->tls_session), exchange->fd);
      }
      *socket_context = exchange;
      state->AwaitHead(exchange, true);
      // Past the limit, the connection that has waited longest for a head gives way:
      // idle ones cannot hold every slot against a client that has something to ask.
      // When all the others are being served, that is the new one.
      const std::lock_guard lock(state->open_mutex);
      if (++state->open > state->limits.connections) state->CloseAwaiting(state->awaiting.front());
    } else {
      auto* exchange = static_cast<Exchange*>(*socket_context);
      *socket_context = nullptr;
      if (exchange == nullptr) return;
      {
        const std::lock_guard lock(state->open_mutex);
        state->StopAwaiting(exchange);
        --state->open;
      }
      if (exchange->counted) state->shares->Release(exchange->share);
      delete exchange;
    }
  }

  // A request is over (its reply sent, or the connection failed): the next head on
  // the connection is awaited from now.
  static void OnCompleted(void* cls, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info == nullptr || info->socket_context == nullptr) return;
    static_cast<State*>(cls)->AwaitHead(static_cast<Exchange*>(info->socket_context), true);
  }

  // Called with the request line as sent, before the library decodes anything:
  // the target kept here is what handlers see.
  //
  // The query is then cut off where the library reads it. Handlers read the target
  // kept here (QueryValue), never the library's copy of the parameters, and the
  // library keeps each parameter in the connection's memory: some hundreds of them
  // in a short target used it all up, after which it could not even refuse the
  // request, and the client waited out the idle limit for nothing. The text is the
  // library's own buffer of the head, which it cuts up in place itself.
  static void* OnRequestLine(void*, const char* uri, MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info != nullptr && info->socket_context != nullptr) {
      auto* exchange = static_cast<Exchange*>(info->socket_context);
      exchange->request = Request{};
      exchange->request.target = uri;
    }
    if (char* query = const_cast<char*>(std::strchr(uri, '?')); query != nullptr) query[1] = '\0';
    return nullptr;
  }

  static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char*, const char* method,
                              const char* version, const char* upload_data, std::size_t* upload_data_size, void** request_context) {
    auto* state = static_cast<State*>(cls);
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info == nullptr || info->socket_context == nullptr) return MHD_NO;
    auto* exchange = static_cast<Exchange*>(info->socket_context);
    Request& request = exchange->request;
    if (*request_context == nullptr) {
      // The head is in: refuse a body that would not fit before reading any of it.
      *request_context = exchange;
      state->AwaitHead(exchange, false);
      request.method = method;
      request.peer = PeerAddress(connection);
      MHD_get_connection_values(connection, MHD_HEADER_KIND, Collect, &request);
      if (exchange->proxy) ApplyForwarded(request, state->trusted);
      if (AmbiguousFraming(request, version)) {
        return state->Send(connection, request, {400, kPlainText, "Bad Request\n", {{"Connection", "close"}}});
      }
      const auto length = DeclaredLength(connection);
      if (length && *length > state->limits.body_bytes) {
        return state->Send(connection, request, {413, kPlainText, "Payload Too Large\n", {}});
      }
      return MHD_YES;
    }
    if (exchange->set_aside) {
      // Resumed: the reply held back is due, unless the server is stopping, when the
      // connection goes without it.
      exchange->set_aside = false;
      std::optional<Reply> reply = std::move(exchange->held);
      exchange->held.reset();
      if (state->stopping || !reply) return MHD_NO;
      return state->Send(connection, request, *reply);
    }
    if (*upload_data_size != 0) {
      // A chunked body gives no size in advance; past the limit the connection goes.
      if (request.body.size() + *upload_data_size > state->limits.body_bytes) return MHD_NO;
      request.body.append(upload_data, *upload_data_size);
      *upload_data_size = 0;
      return MHD_YES;
    }
    const int fd = exchange->fd;
    request.client_gone = [fd] { return fd >= 0 && HungUp(fd); };
    Reply reply = state->Handle(request);
    if (reply.awaited) {
      if (current == nullptr) return state->Send(connection, request, {500, kPlainText, "Internal Server Error\n", {}});
      state->Await(connection, exchange, std::move(reply.awaited));
      return MHD_YES;
    }
    if (reply.then) {
      state->SetAside(connection, exchange, std::move(reply.then));
      return MHD_YES;
    }
    if (reply.delay > std::chrono::milliseconds::zero()) {
      state->Hold(connection, exchange, std::move(reply));
      return MHD_YES;
    }
    return state->Send(connection, request, reply);
  }
};

Listener Listen(const std::string& address, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string where = HostForUrl(address) + ":" + std::to_string(port);
  if (getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
    throw std::runtime_error("cannot listen on " + where + ": unknown address");
  }
  Listener listener;
  listener.fd = socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  listener.ipv6 = found->ai_family == AF_INET6;
  const int yes = 1;
  const bool ok = listener.fd >= 0 && setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) == 0 &&
                  bind(listener.fd, found->ai_addr, found->ai_addrlen) == 0 && listen(listener.fd, SOMAXCONN) == 0;
  const int error = errno;
  freeaddrinfo(found);
  if (!ok) {
    if (listener.fd >= 0) close(listener.fd);
    throw std::runtime_error("cannot listen on " + where + ": " + std::strerror(error));
  }
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  getsockname(listener.fd, reinterpret_cast<sockaddr*>(&local), &length);
  listener.port = ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                                    : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  return listener;
}

HttpServer::HttpServer(Listener listener, Handler handler, Logger logger, ServerLimits limits,
                       std::optional<TlsCredentials> tls, TrustedProxies trusted)
    : state_(std::make_unique<State>()) {
  state_->trusted = std::move(trusted);
  state_->handler = std::move(handler);
  state_->logger = std::move(logger);
  state_->limits = limits;
  state_->tls = std::move(tls);
  state_->shares = std::make_unique<ConnectionShares>(limits.connections_per_address);
  unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
  if (listener.ipv6) flags |= MHD_USE_IPv6;
  // Options the library takes only with TLS: with none, the list ends where they begin.
  MHD_OptionItem tls_options[] = {
      {MHD_OPTION_HTTPS_MEM_CERT, 0, nullptr},
      {MHD_OPTION_HTTPS_MEM_KEY, 0, nullptr},
      {MHD_OPTION_END, 0, nullptr},
  };
  if (state_->tls) {
    flags |= MHD_USE_TLS;
    tls_options[0].ptr_value = state_->tls->certificate.data();
    tls_options[1].ptr_value = state_->tls->key.data();
  } else {
    tls_options[0] = {MHD_OPTION_END, 0, nullptr};
  }
  const unsigned threads = std::max(limits.threads, 1U);
  // A few more than the limit, so that a connection past it reaches OnConnection,
  // which makes room for it; shared out among the workers, as the library does
  // among the threads of a pool.
  const unsigned each = (limits.connections + limits.connections / 4 + threads + threads - 1) / threads;
  try {
    for (unsigned i = 0; i < threads; ++i) {
      auto worker = std::make_unique<State::Worker>();
      // Each daemon accepts from the one listening socket, through a descriptor of
      // its own, which it closes when it stops (or fails to start).
      const int listening = i + 1 == threads ? std::exchange(listener.fd, -1) : fcntl(listener.fd, F_DUPFD_CLOEXEC, 0);
      if (listening < 0) throw std::runtime_error(std::string("cannot serve: ") + std::strerror(errno));
      // Shares of connections are counted here (ClientShare), so that an IPv6 client
      // holds its /64's share, not one for each of its addresses.
      worker->daemon = MHD_start_daemon(
          flags, 0, &State::OnAccept, state_.get(), &State::OnRequest, state_.get(),  //
          MHD_OPTION_LISTEN_SOCKET, listening,                                 //
          MHD_OPTION_CONNECTION_LIMIT, each,                                   //
          MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits.connection_memory,        //
          MHD_OPTION_CONNECTION_TIMEOUT, limits.idle_seconds,                  //
          MHD_OPTION_NOTIFY_CONNECTION, &State::OnConnection, state_.get(),    //
          MHD_OPTION_NOTIFY_COMPLETED, &State::OnCompleted, state_.get(),      //
          MHD_OPTION_URI_LOG_CALLBACK, &State::OnRequestLine, nullptr,         //
          MHD_OPTION_ARRAY, tls_options,                                       //
          MHD_OPTION_END);
      if (worker->daemon == nullptr) {
        throw std::runtime_error("cannot start serving on port " + std::to_string(listener.port));
      }
      const MHD_DaemonInfo* info = MHD_get_daemon_info(worker->daemon, MHD_DAEMON_INFO_EPOLL_FD);
      worker->epoll = epoll_create1(EPOLL_CLOEXEC);
      worker->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      epoll_event daemon_event{EPOLLIN, {.ptr = &worker->daemon}};
      epoll_event wake_event{EPOLLIN, {.ptr = &worker->wake}};
      if (info == nullptr || worker->epoll < 0 || worker->wake < 0 ||
          epoll_ctl(worker->epoll, EPOLL_CTL_ADD, info->epoll_fd, &daemon_event) != 0 ||
          epoll_ctl(worker->epoll, EPOLL_CTL_ADD, worker->wake, &wake_event) != 0) {
        MHD_stop_daemon(worker->daemon);
        throw std::runtime_error(std::string("cannot serve: ") + std::strerror(errno));
      }
      state_->workers.push_back(std::move(worker));
    }
  } catch (...) {
    if (listener.fd >= 0) close(listener.fd);
    for (const auto& worker : state_->workers) MHD_stop_daemon(worker->daemon);
    throw;
  }
  for (const auto& worker : state_->workers) {
    worker->thread = std::thread([state = state_.get(), worker = worker.get()] { state->Serve(*worker); });
  }
  state_->waker = std::thread([state = state_.get()] { state->WakeWhenDue(); });
  state_->sweeper = std::thread([state = state_.get()] { state->SweepOverdueHeads(); });
}

HttpServer::~HttpServer() {
  // The library must not stop with connections set aside. The workers stop first,
  // so that none is set aside from then on; work under way is waited for, and its
  // reply is not sent.
  state_->stopping = true;
  state_->StopServing();
  state_->StopWaiting();
  state_->ResumeAll();
  state_->StopSweeping();
  for (const auto& worker : state_->workers) MHD_stop_daemon(worker->daemon);
}

}  // namespace snibo::services
