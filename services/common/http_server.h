#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "forwarded.h"

namespace snibo::services {

// A request as a service's handler sees it: plain data, so that a handler is a
// function from a request to a reply, called the same way by the server and by a
// fuzz target.
struct Request {
  std::string method;
  // The path and query exactly as sent, nothing decoded.
  std::string target;
  // As sent, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The client's address as text ("127.0.0.1", "::1"); empty when unknown. Behind
  // a trusted proxy, the client its X-Forwarded-For names (ApplyForwarded in
  // forwarded.h): every rule of the services that goes by address reads this.
  std::string peer;
  // Whether the client has hung up; long work polls it to stop early. Empty: the
  // client is taken to be there.
  std::function<bool()> client_gone;
  // The trusted proxies the request came through, nearest first (the address that
  // connected comes first); empty when the client connected itself.
  std::vector<std::string> proxies = {};
  // The scheme the client used ("http", "https"), as a trusted proxy's
  // X-Forwarded-Proto told it; empty when none did.
  std::string forwarded_scheme = {};
};

struct Awaited;

struct Reply {
  int status = 200;
  std::string content_type;
  std::string body;
  // Further headers (Location, Retry-After); Content-Type comes from content_type.
  std::vector<std::pair<std::string, std::string>> headers;
  // How long the server holds the reply back, its connection set aside meanwhile
  // (no thread waits): a client told to slow down cannot ask again at once.
  std::chrono::milliseconds delay{0};
  // Work that may wait (for a database): when set, the server sets the connection
  // aside, runs this on one of its waiting threads, which serve no connection, and
  // sends the reply it returns in place of this one. So what can be answered at
  // once never queues behind what waits, whatever thread its connection is on. The
  // request the handler was given stays as it is until this has run.
  std::function<Reply()> then = nullptr;
  // A reply that waits for a socket (a database's answer) with no thread waiting:
  // when set, the server sets the connection aside and watches the socket from the
  // thread that serves the connection (bench/pg_shorten_bench).
  std::shared_ptr<Awaited> awaited = nullptr;
};

// What an awaited reply waits for. `ready` is called from the server's thread
// each time `fd` is readable and must not wait for anything: the reply once it can
// be made (which may itself have `then` or a delay), nothing before. At `deadline`
// it is called once more and must give a reply then. It is dropped uncalled when
// the server stops first.
struct Awaited {
  int fd = -1;
  std::chrono::steady_clock::time_point deadline;
  std::function<std::optional<Reply>()> ready;
};

using Handler = std::function<Reply(const Request&)>;
using Logger = std::function<void(const Request&, const Reply&)>;

// The path of a target: everything before the first "?".
std::string_view TargetPath(std::string_view target);

// The value of the first query parameter of that name, percent-decoded once with
// "+" read as a blank (names are decoded the same way before they are compared); a
// parameter without "=" has the empty value. Nothing when there is no such
// parameter. QueryValue("/?a=1&b=x+y%21", "b") == "x y!".
std::optional<std::string> QueryValue(std::string_view target, std::string_view name);

// Limits of the server, the same for both services. A slow or idle connection costs
// a slot among kMaxConnections and at most kConnectionMemory, never a thread.
struct ServerLimits {
  // Connections held at once. One more makes the connection that has waited
  // longest for a request head (a new one that has sent none yet, or one idle
  // between requests) give way to it; when every other connection is being
  // served, the new one goes. More wait in the kernel's queue (SOMAXCONN).
  unsigned connections = 4096;
  // Connections at once from one client: an IPv4 address, or an IPv6 /64 network
  // (ClientShare in client_share.h); one more is closed at once.
  unsigned connections_per_address = 32;
  // Memory of one connection, which bounds its request head: a head that does not
  // fit gets 431 (a request line alone that does not, 414).
  std::size_t connection_memory = 32 * 1024;
  // A connection that sends and takes nothing for this long is closed.
  unsigned idle_seconds = 10;
  // A request head must be in whole this long after its connection was accepted,
  // or after the previous reply on the connection was sent; else the connection is
  // closed without a reply. The idle limit alone would let a head trickle in a
  // byte at a time for ever.
  unsigned head_seconds = 10;
  // A request body larger than this is refused with 413 before it is read.
  std::size_t body_bytes = 4096;
  // Threads that serve connections, each with its own epoll set.
  unsigned threads = 4;
  // Threads that run the replies that wait (Reply::then); more such replies than
  // these wait their turn.
  unsigned waiting_threads = 16;
};

// A certificate and its private key in PEM, for a server that speaks only HTTPS.
struct TlsCredentials {
  std::string certificate;
  std::string key;
};

// Reads the certificate (with any chain after it) and the key, and checks that
// each parses and that the key is the certificate's, so that a bad pair stops a
// service before it serves rather than failing every handshake. Throws
// std::runtime_error with a one-line message that names the file at fault, also
// when this build of libmicrohttpd cannot serve TLS.
TlsCredentials LoadTlsCredentials(const std::filesystem::path& certificate, const std::filesystem::path& key);

// The headers that every HTML page gets from the server: it may be framed by no
// one (clickjacking), may load nothing but its own inline styles, may post forms
// only to its own origin, and sends no Referer onwards.
inline const std::vector<std::pair<std::string, std::string>>& HtmlPageHeaders() {
  static const std::vector<std::pair<std::string, std::string>> headers = {
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy",
       "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'"},
      {"Referrer-Policy", "no-referrer"},
  };
  return headers;
}

// A socket listening on an address ("127.0.0.1", "::1", a name) and port (0 picks
// a free one), for an HttpServer to take. Only a port that lingers after an earlier
// run is reused (SO_REUSEPORT would let a second service on a busy port take half
// the requests), and up to SOMAXCONN connections wait to be accepted. Throws
// std::runtime_error when the address cannot be had.
struct Listener {
  int fd = -1;
  int port = 0;
  bool ipv6 = false;
};
Listener Listen(const std::string& address, int port);

// An HTTP/1.1 server on GNU libmicrohttpd, serving on threads of its own from
// construction until destruction. Requests on one connection, pipelined ones
// included, are answered in order. Every request, the server's own refusals
// included, goes to the logger when its reply is sent. A handler that throws gets
// a bare 500. Replies held back (Reply::delay) go out when due; when the server
// stops first, their connections are closed without them. A reply whose content
// type is text/html gets HtmlPageHeaders() besides its own.
//
// A request whose framing two parsers could read two ways is refused with 400 and
// its connection closed, before any handler sees it: both Content-Length and
// Transfer-Encoding, Content-Length values that differ, a Transfer-Encoding other
// than chunked, and an HTTP/1.1 request without exactly one Host header.
//
// With TLS credentials the port speaks HTTPS only (GnuTLS inside libmicrohttpd);
// the limits, held replies and stopping are the same.
//
// Connections from a trusted proxy count only against the total, never against a
// client's share (all of a proxy's clients come from its address), and their
// requests reach the handler with the client their X-Forwarded-For names
// (ApplyForwarded); from any other peer those headers change nothing.
class HttpServer {
 public:
  // Takes the listener (closed when the server goes). Throws std::runtime_error
  // when the server cannot start.
  HttpServer(Listener listener, Handler handler, Logger logger = {}, ServerLimits limits = {},
             std::optional<TlsCredentials> tls = std::nullopt, TrustedProxies trusted = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace snibo::services
