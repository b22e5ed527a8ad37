// The services' HTTP server, in process on an ephemeral loopback port, with a handler
// that echoes what it was given; spoken to over raw sockets, so that requests can be
// malformed, oversized, pipelined or left half-sent.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client_share.h"
#include "http_server.h"

namespace snibo {
namespace {

using services::Reply;
using services::Request;
using testing::HasSubstr;
using testing::StartsWith;

// A loopback connection from the given source address (127.0.0.N), with a receive
// timeout that only a server that never answers reaches.
class Client {
 public:
  Client(int port, int source = 1) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket");
    const timeval timeout{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + static_cast<std::uint32_t>(source));
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect");
    }
  }
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Everything the server sends until it closes the connection (or the timeout).
  std::string ReadToEnd() {
    std::string all;
    char buffer[65536];
    ssize_t n = 0;
    while ((n = recv(fd_, buffer, sizeof buffer, 0)) > 0) all.append(buffer, static_cast<std::size_t>(n));
    closed_ = n == 0 || (n < 0 && errno == ECONNRESET);
    return all;
  }

  // Whether the last ReadToEnd ended because the server closed the connection, not
  // because the timeout ran out.
  bool Closed() const { return closed_; }

  // Whether a byte of reply, or the end of the connection, is there to be read now.
  bool HasData() {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

  // Whether the server closed the connection without a byte of reply.
  bool ClosedSilently() { return ReadToEnd().empty() && closed_; }

  // Sends a whole request for `target` on the kept connection and reads until what
  // came ends with `reply_end`; false when the server closed or the timeout ran out
  // first. A connection answered so has been counted by the server.
  bool Ask(const std::string& target, std::string_view reply_end) {
    if (!Send("GET " + target + " HTTP/1.1\r\nHost: h\r\n\r\n")) return false;
    std::string seen;
    char buffer[512];
    while (!seen.ends_with(reply_end)) {
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
  bool closed_ = false;
};

// The status codes of the replies in a stream of them, in order.
std::vector<int> Statuses(std::string_view stream) {
  std::vector<int> statuses;
  for (std::size_t at = stream.find("HTTP/1.1 "); at != std::string_view::npos;
       at = stream.find("HTTP/1.1 ", at + 1)) {
    statuses.push_back(std::stoi(std::string(stream.substr(at + 9, 3))));
  }
  return statuses;
}

class HttpServerTest : public testing::Test {
 protected:
  HttpServerTest()
      : listener_(services::Listen("127.0.0.1", 0)),
        server_(
            listener_, [](const Request& request) { return Echo(request); },
            [this](const Request& request, const Reply& reply) {
              const std::lock_guard lock(mutex_);
              logged_.push_back(request.method + " " + request.target + " " + std::to_string(reply.status));
            },
            Limits()) {}

  static services::ServerLimits Limits() {
    services::ServerLimits limits;
    limits.connections_per_address = 4;
    limits.connection_memory = 8 * 1024;
    limits.body_bytes = 100;
    return limits;
  }

  // Echoes the request: method, target as sent, peer, the X-Test header and the
  // body, one a line. The reply's content type is the X-Content-Type header, when
  // there is one.
  static Reply Echo(const Request& request) {
    if (request.target == "/throw") throw std::runtime_error("handler failed");
    std::string header;
    std::string content_type = "text/plain";
    for (const auto& [name, value] : request.headers) {
      if (name == "X-Test") header = value;
      if (name == "X-Content-Type") content_type = value;
    }
    return {200, content_type,
            request.method + "\n" + request.target + "\n" + request.peer + "\n" + header + "\n" + request.body,
            {{"X-Echo", "yes"}}};
  }

  std::string Exchange(const std::string& raw, int source = 1) {
    Client client(listener_.port, source);
    EXPECT_TRUE(client.Send(raw));
    return client.ReadToEnd();
  }

  std::vector<std::string> Logged() {
    const std::lock_guard lock(mutex_);
    return logged_;
  }

  services::Listener listener_;
  std::mutex mutex_;
  std::vector<std::string> logged_;
  services::HttpServer server_;
};

constexpr std::string_view kClose = "Connection: close\r\n\r\n";

TEST_F(HttpServerTest, HandlersSeeTheRequestAsSent) {
  const std::string reply = Exchange(
      "POST /a%2Fb/c?x=1+2&y=%41 HTTP/1.1\r\nHost: h\r\nX-Test: seen\r\nContent-Length: 5\r\n" +
      std::string(kClose) + "hello");
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(reply, HasSubstr("X-Echo: yes\r\n"));
  EXPECT_THAT(reply, HasSubstr("Content-Type: text/plain\r\n"));
  EXPECT_THAT(reply, testing::EndsWith("\r\n\r\nPOST\n/a%2Fb/c?x=1+2&y=%41\n127.0.0.1\nseen\nhello"));
  EXPECT_THAT(Logged(), testing::ElementsAre("POST /a%2Fb/c?x=1+2&y=%41 200"));
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  const std::string reply = Exchange(
      "GET /one HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /throw HTTP/1.1\r\nHost: h\r\n\r\n"
      "GET /three HTTP/1.1\r\nHost: h\r\n" + std::string(kClose));
  EXPECT_THAT(Statuses(reply), testing::ElementsAre(200, 500, 200));
  EXPECT_LT(reply.find("\n/one\n"), reply.find("\n/three\n"));
  EXPECT_THAT(Logged(), testing::ElementsAre("GET /one 200", "GET /throw 500", "GET /three 200"));
}

TEST_F(HttpServerTest, OversizedRequestsAreRefusedBeforeTheyAreRead) {
  struct Row {
    std::string name;
    std::string head;
    int status;
  };
  const Row rows[] = {
      // The body is never sent: the refusal must come without it.
      {"declared body past the limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 419430400\r\n\r\n", 413},
      {"head past the connection's memory",
       "GET / HTTP/1.1\r\nHost: h\r\nX-Filler: " + std::string(16 * 1024, 'f') + "\r\n\r\n", 431},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_THAT(Statuses(Exchange(row.head)), testing::ElementsAre(row.status));
  }
  // A body within the limit is read and handed over.
  EXPECT_THAT(Exchange("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n" + std::string(kClose) +
                       std::string(100, 'b')),
              testing::EndsWith(std::string(100, 'b')));
  // A chunked body gives no size first, and its connection goes once past the limit.
  Client chunked(listener_.port);
  ASSERT_TRUE(chunked.Send("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"));
  for (int i = 0; i < 4 && chunked.Send("40\r\n" + std::string(64, 'c') + "\r\n"); ++i) {
  }
  EXPECT_THAT(Statuses(chunked.ReadToEnd()), testing::IsEmpty());
}

TEST_F(HttpServerTest, OneAddressHoldsOnlyItsShareOfConnections) {
  // Four connections from 127.0.0.2, answered once each and kept open, fill its
  // share (answered, so that the server has counted each before the fifth comes); a
  // fifth is closed at once, while another address is served.
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<Client>(listener_.port, 2));
    ASSERT_TRUE(stalled.back()->Ask("/kept", "/kept\n127.0.0.2\n\n"));
  }
  EXPECT_TRUE(Client(listener_.port, 2).ClosedSilently());
  EXPECT_THAT(Statuses(Exchange("GET /other HTTP/1.1\r\nHost: h\r\n" + std::string(kClose), 3)),
              testing::ElementsAre(200));
  // Its share comes back as its connections go.
  stalled.pop_back();
  std::string reply;
  for (int attempt = 0; attempt < 10000 && Statuses(reply).empty(); ++attempt) {
    reply = Exchange("GET /again HTTP/1.1\r\nHost: h\r\n" + std::string(kClose), 2);
    if (Statuses(reply).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_THAT(Statuses(reply), testing::ElementsAre(200));
}

TEST(HttpServerHeldReplies, AHeldReplyWaitsWithoutHoldingUpOthersAndGoesWithTheServer) {
  const services::Listener listener = services::Listen("127.0.0.1", 0);
  auto server = std::make_unique<services::HttpServer>(listener, [](const Request& request) {
    Reply reply{200, "text/plain", request.target, {}};
    if (request.target == "/held") reply.delay = std::chrono::hours(1);
    if (request.target == "/held-briefly") reply.delay = std::chrono::milliseconds(1);
    return reply;
  });
  Client held(listener.port);
  ASSERT_TRUE(held.Send("GET /held HTTP/1.1\r\nHost: h\r\n" + std::string(kClose)));
  Client other(listener.port);
  ASSERT_TRUE(other.Send("GET /other HTTP/1.1\r\nHost: h\r\n" + std::string(kClose)));
  EXPECT_THAT(other.ReadToEnd(), testing::EndsWith("\r\n\r\n/other"));
  EXPECT_FALSE(held.HasData());
  // One that is due goes out.
  Client due(listener.port);
  ASSERT_TRUE(due.Send("GET /held-briefly HTTP/1.1\r\nHost: h\r\n" + std::string(kClose)));
  EXPECT_THAT(due.ReadToEnd(), testing::EndsWith("\r\n\r\n/held-briefly"));
  // A server that stops closes the connections it holds, without their replies.
  server.reset();
  EXPECT_EQ(held.ReadToEnd(), "");
}

// A gate that work waits at until the test opens it.
class Gate {
 public:
  void Pass() {
    std::unique_lock lock(mutex_);
    opened_.wait(lock, [this] { return open_; });
  }
  void Open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

TEST(HttpServerWaitingReplies, WorkThatWaitsHoldsUpNoOtherConnectionAndGoesWithTheServer) {
  // One thread serves every connection, and one runs the work that waits.
  services::ServerLimits limits;
  limits.threads = 1;
  limits.waiting_threads = 1;
  Gate first_gate, last_gate;
  std::atomic<int> runs{0};
  const services::Listener listener = services::Listen("127.0.0.1", 0);
  auto server = std::make_unique<services::HttpServer>(
      listener,
      [&](const Request& request) {
        Reply reply{200, "text/plain", request.target, {}};
        if (request.target == "/quick") return reply;
        reply.then = [&, target = request.target] {
          ++runs;
          (target == "/last" ? last_gate : first_gate).Pass();
          Reply later{200, "text/plain", "after " + target, {}};
          if (target == "/queued") later.delay = std::chrono::milliseconds(1);
          return later;
        };
        return reply;
      },
      services::Logger{}, limits);
  Client waiting(listener.port);
  ASSERT_TRUE(waiting.Send("GET /waiting HTTP/1.1\r\nHost: h\r\n" + std::string(kClose)));
  Client queued(listener.port);
  ASSERT_TRUE(queued.Send("GET /queued HTTP/1.1\r\nHost: h\r\n" + std::string(kClose)));
  Client quick(listener.port);
  ASSERT_TRUE(quick.Send("GET /quick HTTP/1.1\r\nHost: h\r\n" + std::string(kClose)));
  EXPECT_THAT(quick.ReadToEnd(), testing::EndsWith("\r\n\r\n/quick"));
  EXPECT_FALSE(waiting.HasData());
  EXPECT_FALSE(queued.HasData());
  // The reply of the work replaces the handler's; one held back is held once it is made.
  first_gate.Open();
  EXPECT_THAT(waiting.ReadToEnd(), testing::EndsWith("\r\n\r\nafter /waiting"));
  EXPECT_THAT(queued.ReadToEnd(), testing::EndsWith("\r\n\r\nafter /queued"));
  EXPECT_EQ(runs, 2);

  // A server that stops waits for the work under way and closes the connections set
  // aside for work, whether it had begun or not.
  Client last(listener.port);
  ASSERT_TRUE(last.Send("GET /last HTTP/1.1\r\nHost: h\r\n" + std::string(kClose)));
  while (runs != 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Client never(listener.port);
  ASSERT_TRUE(never.Send("GET /never HTTP/1.1\r\nHost: h\r\n" + std::string(kClose)));
  std::thread stop([&server] { server.reset(); });
  last_gate.Open();
  stop.join();
  last.ReadToEnd();
  EXPECT_TRUE(last.Closed());
  never.ReadToEnd();
  EXPECT_TRUE(never.Closed());
}

TEST(HttpServerAwaitedReplies, AnAwaitedAnswerHoldsUpNoOtherConnectionAndGoesWithTheServer) {
  // One thread serves every connection; each awaited reply waits for a socket of a
  // pair of its own, which the test writes to as a database would answer.
  services::ServerLimits limits;
  limits.threads = 1;
  enum { kAnswered, kOverdue, kStopped };
  int pairs[3][2];
  for (auto& pair : pairs) ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  std::atomic<int> answered_polls{0};
  const services::Listener listener = services::Listen("127.0.0.1", 0);
  auto server = std::make_unique<services::HttpServer>(
      listener,
      [&](const Request& request) {
        Reply reply{200, "text/plain", request.target, {}};
        if (request.target == "/quick") return reply;
        const int which = request.target == "/answered" ? kAnswered : request.target == "/overdue" ? kOverdue : kStopped;
        const auto deadline = std::chrono::steady_clock::now() +
                              (which == kOverdue ? std::chrono::milliseconds(50) : std::chrono::milliseconds(3600000));
        auto heard = std::make_shared<std::string>();
        reply.awaited = std::make_shared<services::Awaited>(services::Awaited{
            pairs[which][0], deadline, [&, which, deadline, heard]() -> std::optional<Reply> {
              if (which == kOverdue) {
                if (std::chrono::steady_clock::now() < deadline) return std::nullopt;
                return Reply{503, "text/plain", "overdue", {}};
              }
              char byte = 0;
              if (recv(pairs[which][0], &byte, 1, MSG_DONTWAIT) == 1) *heard += byte;
              ++answered_polls;
              // Two bytes make the answer, whose reply has work that may wait.
              if (heard->size() < 2) return std::nullopt;
              Reply made{200, "text/plain", "", {}};
              made.then = [heard] { return Reply{200, "text/plain", "after " + *heard, {}}; };
              return made;
            }});
        return reply;
      },
      services::Logger{}, limits);
  Client answered(listener.port), overdue(listener.port), stopped(listener.port);
  for (auto [client, target] : {std::pair{&answered, "/answered"}, {&overdue, "/overdue"}, {&stopped, "/stopped"}}) {
    ASSERT_TRUE(client->Send("GET " + std::string(target) + " HTTP/1.1\r\nHost: h\r\n" + std::string(kClose)));
  }
  Client quick(listener.port);
  ASSERT_TRUE(quick.Send("GET /quick HTTP/1.1\r\nHost: h\r\n" + std::string(kClose)));
  EXPECT_THAT(quick.ReadToEnd(), testing::EndsWith("\r\n\r\n/quick"));
  // A reply not yet made leaves the socket watched for the rest.
  ASSERT_EQ(write(pairs[kAnswered][1], "a", 1), 1);
  while (answered_polls == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(answered.HasData());
  ASSERT_EQ(write(pairs[kAnswered][1], "b", 1), 1);
  EXPECT_THAT(answered.ReadToEnd(), testing::EndsWith("\r\n\r\nafter ab"));
  // One whose socket says nothing gets its reply at its deadline.
  EXPECT_THAT(overdue.ReadToEnd(), testing::EndsWith("\r\n\r\noverdue"));
  // A server that stops closes the connections that await, without their replies.
  EXPECT_FALSE(stopped.HasData());
  server.reset();
  EXPECT_TRUE(stopped.ClosedSilently());
  for (auto& pair : pairs) {
    close(pair[0]);
    close(pair[1]);
  }
}

TEST(QueryValue, ReadsTheFirstParameterOfTheNameDecoded) {
  struct Row {
    std::string target;
    std::string name;
    std::optional<std::string> value;
  };
  const Row rows[] = {
      {"/?a=1&b=x+y%21", "b", "x y!"},
      {"/?a=1&a=2", "a", "1"},
      {"/?flag&b=2", "flag", ""},
      {"/?a%20b=c", "a b", "c"},
      {"/?a=%zz%4", "a", "%zz%4"},
      {"/?a=b=c", "a", "b=c"},
      {"/?=x&&a=", "a", ""},
      {"/?ab=1", "a", std::nullopt},
      {"/path", "a", std::nullopt},
      {"/?", "a", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    EXPECT_EQ(services::QueryValue(row.target, row.name), row.value);
  }
  EXPECT_EQ(services::TargetPath("/a/b?c?d"), "/a/b");
}

TEST_F(HttpServerTest, RepliesOfTypeTextHtmlAndOnlyThoseGetThePageHeaders) {
  const std::pair<std::string, bool> rows[] = {
      {"text/html; charset=utf-8", true}, {"text/html", true},         {"Text/HTML;charset=utf-8", true},
      {"text/plain", false},              {"application/json", false}, {"text/htmlx", false},
  };
  for (const auto& [content_type, page] : rows) {
    SCOPED_TRACE(content_type);
    const std::string reply =
        Exchange("GET / HTTP/1.1\r\nHost: a\r\nX-Content-Type: " + content_type + "\r\nConnection: close\r\n\r\n");
    const std::string head = reply.substr(0, reply.find("\r\n\r\n") + 2);
    EXPECT_THAT(head, HasSubstr("\r\nContent-Type: " + content_type + "\r\n"));
    for (const auto& [name, value] : services::HtmlPageHeaders()) {
      EXPECT_EQ(head.find("\r\n" + name + ": " + value + "\r\n") != std::string::npos, page) << name;
    }
  }
}

TEST_F(HttpServerTest, HeadsThatFrameTheirRequestAmbiguouslyAreRefusedAndTheirConnectionClosed) {
  struct Row {
    std::string name;
    std::string head;
    // Whether the head is served; a refused one gets 400 alone and its connection is
    // closed by the server (the client asks to keep it).
    bool served;
  };
  // What a proxy that read the framing the other way would take for a second
  // request of its own: it must never reach the handler.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  const Row rows[] = {
      {"Content-Length and Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 40\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
       false},
      {"Transfer-Encoding and Content-Length",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + smuggled,
       false},
      {"two Content-Lengths that differ",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nContent-Length: 36\r\n\r\n" + smuggled, false},
      {"unknown Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, false},
      {"a coding before chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       false},
      {"Transfer-Encoding twice",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       false},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nX-Test: a\r\n\r\n" + smuggled, false},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: h\r\nHost: other\r\n\r\n", false},
      {"Content-Length given twice alike",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi", true},
      {"chunked in any case",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\nConnection: close\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       true},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Client client(listener_.port);
    ASSERT_TRUE(client.Send(row.head));
    const std::string reply = client.ReadToEnd();
    EXPECT_TRUE(client.Closed());
    EXPECT_THAT(Statuses(reply), testing::ElementsAre(row.served ? 200 : 400));
    EXPECT_THAT(reply, testing::Not(HasSubstr("smuggled")));
    if (row.served) {
      EXPECT_THAT(reply, testing::EndsWith(row.head.starts_with("POST") ? "hi" : "\n"));
    } else {
      EXPECT_THAT(reply, HasSubstr("\r\nConnection: close\r\n"));
    }
  }
  // The refusals are logged like any reply, and no handler saw them.
  for (const std::string& line : Logged()) EXPECT_THAT(line, testing::Not(HasSubstr("smuggled")));
}

TEST_F(HttpServerTest, HeadsOfManyPartsAreAnsweredAtOnce) {
  // The connection's memory is 8 KiB here. Parameters cost the server nothing but
  // their bytes: a target of many fits as long as its text does, and one that does
  // not fit gets 414. Each header is kept, and too many get 431.
  const auto parameters = [](int count) {
    std::string target = "/?";
    for (int i = 0; i < count; ++i) target += "p" + std::to_string(i) + "=" + std::to_string(i) + "&";
    return target;
  };
  const auto headers = [](int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) lines += "H" + std::to_string(i) + ": v\r\n";
    return lines;
  };
  struct Row {
    std::string name;
    std::string head;
    int status;
  };
  const Row rows[] = {
      {"600 parameters", "GET " + parameters(600) + " HTTP/1.1\r\nHost: h\r\n" + std::string(kClose), 200},
      {"parameters past the memory", "GET " + parameters(1500) + " HTTP/1.1\r\nHost: h\r\n" + std::string(kClose),
       414},
      {"1000 headers", "GET / HTTP/1.1\r\nHost: h\r\n" + headers(1000) + std::string(kClose), 431},
      {"200 headers", "GET / HTTP/1.1\r\nHost: h\r\n" + headers(200) + std::string(kClose), 431},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Client client(listener_.port);
    ASSERT_TRUE(client.Send(row.head));
    const std::string reply = client.ReadToEnd();
    EXPECT_TRUE(client.Closed());
    EXPECT_THAT(Statuses(reply), testing::ElementsAre(row.status));
  }
  // The handler sees the target whole, and reads its parameters from it.
  const std::string target = parameters(600);
  EXPECT_THAT(Exchange("GET " + target + " HTTP/1.1\r\nHost: h\r\n" + std::string(kClose)),
              HasSubstr("\n" + target + "\n"));
  EXPECT_EQ(services::QueryValue(target, "p599"), "599");
}

TEST(HttpServerHeadDeadline, AHeadTrickledPastTheDeadlineLosesItsConnectionWhileOthersAreServed) {
  services::ServerLimits limits;
  limits.head_seconds = 1;
  const services::Listener listener = services::Listen("127.0.0.1", 0);
  const services::HttpServer server(
      listener,
      [](const Request& request) {
        Reply reply{200, "text/plain", request.target, {}};
        // Held longer than a head may take: a request being served is not a head.
        if (request.target == "/held") reply.delay = std::chrono::milliseconds(1500);
        return reply;
      },
      services::Logger{}, limits);

  Client held(listener.port, 3);
  ASSERT_TRUE(held.Send("GET /held HTTP/1.1\r\nHost: h\r\n" + std::string(kClose)));

  // A byte every 50 ms keeps the connection far from idle; its head never ends.
  Client trickling(listener.port, 2);
  ASSERT_TRUE(trickling.Send("GET /trickled HTTP/1.1\r\nHost: h\r\nX-Filler: "));
  bool others_served = false;
  // 1200 bytes take a minute: only a server that never closes the connection gets
  // to the end of them.
  int sent = 0;
  for (; sent < 1200 && !trickling.HasData() && trickling.Send("f"); ++sent) {
    if (sent == 2) {
      Client other(listener.port, 4);
      ASSERT_TRUE(other.Send("GET /other HTTP/1.1\r\nHost: h\r\n" + std::string(kClose)));
      others_served = other.ReadToEnd().ends_with("\r\n\r\n/other");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LT(sent, 1200);
  EXPECT_TRUE(trickling.ClosedSilently());
  EXPECT_TRUE(others_served);
  EXPECT_THAT(held.ReadToEnd(), testing::EndsWith("\r\n\r\n/held"));
}

TEST(HttpServerFull, ConnectionsWaitingForAHeadGiveWayToNewOnes) {
  services::ServerLimits limits;
  limits.connections = 6;
  limits.idle_seconds = 600;
  std::atomic<bool> busy_served{false};
  const services::Listener listener = services::Listen("127.0.0.1", 0);
  const services::HttpServer server(
      listener,
      [&](const Request& request) {
        Reply reply{200, "text/plain", request.target, {}};
        if (request.target == "/busy") {
          reply.delay = std::chrono::milliseconds(1500);
          busy_served = true;
        }
        return reply;
      },
      {}, limits);
  // One connection being served, which never gives way.
  Client busy(listener.port, 2);
  ASSERT_TRUE(busy.Send("GET /busy HTTP/1.1\r\nHost: h\r\n" + std::string(kClose)));
  for (int i = 0; i < 30000 && !busy_served; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(busy_served);
  // Five that have asked once each and now sit idle, and fill the server.
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 5; ++i) {
    idle.push_back(std::make_unique<Client>(listener.port, 3));
    ASSERT_TRUE(idle.back()->Ask("/idle", "/idle"));
  }
  // Each new client is served, and one idle connection gives way to it, at once
  // (the idle limit is far off); the new ones stay.
  std::vector<std::unique_ptr<Client>> others;
  for (int i = 0; i < 2; ++i) {
    others.push_back(std::make_unique<Client>(listener.port, 4));
    ASSERT_TRUE(others.back()->Ask("/new", "/new"));
  }
  int closed = 0;
  for (const auto& connection : idle) {
    if (connection->HasData()) closed += connection->ClosedSilently() ? 1 : 100;
  }
  EXPECT_EQ(closed, 2);
  EXPECT_THAT(busy.ReadToEnd(), testing::EndsWith("\r\n\r\n/busy"));
}

TEST(HttpServerFull, ANewConnectionGoesWhenEveryOtherIsBeingServed) {
  services::ServerLimits limits;
  limits.connections = 2;
  std::atomic<int> served{0};
  const services::Listener listener = services::Listen("127.0.0.1", 0);
  const services::HttpServer server(
      listener,
      [&](const Request& request) {
        ++served;
        return Reply{200, "text/plain", request.target, {}, std::chrono::milliseconds(1500)};
      },
      {}, limits);
  Client first(listener.port, 2);
  Client second(listener.port, 3);
  ASSERT_TRUE(first.Send("GET /first HTTP/1.1\r\nHost: h\r\n" + std::string(kClose)));
  ASSERT_TRUE(second.Send("GET /second HTTP/1.1\r\nHost: h\r\n" + std::string(kClose)));
  for (int i = 0; i < 30000 && served < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(served, 2);
  EXPECT_TRUE(Client(listener.port, 4).ClosedSilently());
  EXPECT_THAT(first.ReadToEnd(), testing::EndsWith("\r\n\r\n/first"));
  EXPECT_THAT(second.ReadToEnd(), testing::EndsWith("\r\n\r\n/second"));
}

TEST(ClientShare, IPv4AddressesCountAloneAndIPv6AddressesByTheirSlash64) {
  struct Row {
    std::string address;
    std::string share;
  };
  const Row rows[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    EXPECT_EQ(services::ClientShare(row.address), row.share);
  }
}

TEST(ConnectionShares, EachShareHoldsItsLimitAndGetsItBackAsConnectionsGo) {
  services::ConnectionShares shares(32);
  // 32 connections from addresses all over one /64 fill it.
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(shares.Take(services::ClientShare("2001:db8:0:1:" + std::to_string(i) + "::1"))) << i;
  }
  struct Row {
    std::string address;
    bool taken;
  };
  const Row rows[] = {
      {"2001:db8:0:1:ab::99", false},
      {"2001:db8:0:1::1", false},
      {"2001:db8:0:2::1", true},
      {"198.51.100.1", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    const std::string share = services::ClientShare(row.address);
    EXPECT_EQ(shares.HasRoom(share), row.taken);
    EXPECT_EQ(shares.Take(share), row.taken);
  }
  // An IPv4 address is one share, whether it comes as itself or mapped into IPv6.
  for (int i = 1; i < 32; ++i) ASSERT_TRUE(shares.Take(services::ClientShare("::ffff:198.51.100.1")));
  EXPECT_FALSE(shares.Take(services::ClientShare("198.51.100.1")));
  EXPECT_TRUE(shares.Take(services::ClientShare("198.51.100.2")));
  // One connection gone, one more fits, and no more.
  shares.Release(services::ClientShare("2001:db8:0:1:5::1"));
  EXPECT_TRUE(shares.Take(services::ClientShare("2001:db8:0:1:ffff::1")));
  EXPECT_FALSE(shares.Take(services::ClientShare("2001:db8:0:1:ffff::2")));
}

}  // namespace
}  // namespace snibo

namespace snibo {
namespace {

services::TrustedProxies Trusting(std::initializer_list<const char*> networks) {
  services::TrustedProxies trusted;
  for (const char* network : networks) {
    std::string why;
    EXPECT_TRUE(trusted.Add(network, &why)) << network << ": " << why;
  }
  return trusted;
}

TEST(TrustedProxies, TakesAddressesAndNetworksWithTheirHostBitsClear) {
  struct Case {
    const char* text;
    bool taken;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"10.0.0.2", true}, {"10.0.0.0/8", true}, {"0.0.0.0/0", true}, {"::1", true}, {"2001:db8::/32", true},
           {"::ffff:10.0.0.2", true}, {"10.0.0.5/8", false}, {"10.0.0.0/33", false}, {"2001:db8::/129", false},
           {"10.0.0.0/", false}, {"10.0.0.0/+8", false}, {"links.example", false}, {"", false}, {"10.1", false},
           {"[::1]", false}, {"10.0.0.2 ", false}}) {
    services::TrustedProxies trusted;
    std::string why;
    EXPECT_EQ(trusted.Add(c.text, &why), c.taken) << c.text;
    EXPECT_EQ(why.empty(), c.taken) << c.text << ": " << why;
  }
  const services::TrustedProxies trusted = Trusting({"10.0.0.0/8", "192.0.2.7", "2001:db8:1::/48"});
  for (const char* inside : {"10.1.2.3", "::ffff:10.1.2.3", "192.0.2.7", "2001:db8:1:ffff::5"}) {
    EXPECT_TRUE(trusted.Trusts(inside)) << inside;
  }
  for (const char* outside : {"11.0.0.1", "192.0.2.8", "2001:db8:2::1", "::1", "", "10.1.2.3:80"}) {
    EXPECT_FALSE(trusted.Trusts(outside)) << outside;
  }
}

TEST(ApplyForwarded, TheClientIsTheRightmostUntrustedEntryAndOnlyATrustedPeerIsHeard) {
  const services::TrustedProxies trusted = Trusting({"10.0.0.0/24", "::1"});
  struct Case {
    const char* peer;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string client;
    std::vector<std::string> proxies;
    std::string scheme;
  };
  const std::vector<Case> cases = {
      // From a peer that is not trusted both headers mean nothing.
      {"192.0.2.9", {{"X-Forwarded-For", "127.0.0.1"}, {"X-Forwarded-Proto", "https"}}, "192.0.2.9", {}, ""},
      // A proxy's own request, with no list.
      {"10.0.0.1", {}, "10.0.0.1", {}, ""},
      {"10.0.0.1", {{"X-Forwarded-For", "198.51.100.4"}}, "198.51.100.4", {"10.0.0.1"}, ""},
      // What a client wrote itself stands left of what the proxy added.
      {"10.0.0.1", {{"x-forwarded-for", "127.0.0.1, 203.0.113.8 , 198.51.100.4"}}, "198.51.100.4", {"10.0.0.1"}, ""},
      // Trusted proxies on the way are passed over, nearest first.
      {"10.0.0.1", {{"X-Forwarded-For", "203.0.113.8, 198.51.100.4, 10.0.0.7"}}, "198.51.100.4",
       {"10.0.0.1", "10.0.0.7"}, ""},
      // Several headers are one list, in order.
      {"10.0.0.1", {{"X-Forwarded-For", "198.51.100.4"}, {"X-Forwarded-For", "10.0.0.7"}}, "198.51.100.4",
       {"10.0.0.1", "10.0.0.7"}, ""},
      // Every entry trusted: the leftmost is the client.
      {"10.0.0.1", {{"X-Forwarded-For", "10.0.0.8, 10.0.0.7"}}, "10.0.0.8", {"10.0.0.1", "10.0.0.7"}, ""},
      // An entry that is no address ends the walk at the last trusted one.
      {"10.0.0.1", {{"X-Forwarded-For", "198.51.100.4, unknown, 10.0.0.7"}}, "10.0.0.7", {"10.0.0.1"}, ""},
      {"10.0.0.1", {{"X-Forwarded-For", "198.51.100.4:5000"}}, "10.0.0.1", {}, ""},
      {"10.0.0.1", {{"X-Forwarded-For", ""}}, "10.0.0.1", {}, ""},
      {"10.0.0.1", {{"X-Forwarded-For", "198.51.100.4,"}}, "10.0.0.1", {}, ""},
      // IPv6 peers and entries; an IPv4 peer of a dual-stack socket.
      {"::1", {{"X-Forwarded-For", "2001:db8::5"}}, "2001:db8::5", {"::1"}, ""},
      {"::ffff:10.0.0.1", {{"X-Forwarded-For", "198.51.100.4"}}, "198.51.100.4", {"::ffff:10.0.0.1"}, ""},
      // The scheme, from a trusted peer only, and only when it is one of the two.
      {"10.0.0.1", {{"X-Forwarded-Proto", "https"}}, "10.0.0.1", {}, "https"},
      {"10.0.0.1", {{"X-Forwarded-Proto", " HTTP "}}, "10.0.0.1", {}, "http"},
      {"10.0.0.1", {{"X-Forwarded-Proto", "https, http"}}, "10.0.0.1", {}, ""},
      {"10.0.0.1", {{"X-Forwarded-Proto", "https"}, {"X-Forwarded-Proto", "http"}}, "10.0.0.1", {}, ""},
      {"10.0.0.1", {{"X-Forwarded-Proto", "ftp"}}, "10.0.0.1", {}, ""},
  };
  for (const Case& c : cases) {
    Request request;
    request.peer = c.peer;
    request.headers = c.headers;
    services::ApplyForwarded(request, trusted);
    const std::string shown = std::string(c.peer) + " " + (c.headers.empty() ? "" : c.headers[0].second);
    EXPECT_EQ(request.peer, c.client) << shown;
    EXPECT_EQ(request.proxies, c.proxies) << shown;
    EXPECT_EQ(request.forwarded_scheme, c.scheme) << shown;
  }
  // Trusting nothing, nothing is heard.
  Request request;
  request.peer = "10.0.0.1";
  request.headers = {{"X-Forwarded-For", "198.51.100.4"}};
  services::ApplyForwarded(request, {});
  EXPECT_EQ(request.peer, "10.0.0.1");
}

TEST(HttpServerTrustedProxy, HoldsAProxyOnlyToTheTotalAndHandsOnItsClientWhileOthersKeepTheirShare) {
  const services::Listener listener = services::Listen("127.0.0.1", 0);
  services::ServerLimits limits;
  limits.connections_per_address = 2;
  // The reply names the client the handler sees, then the proxies it came through.
  const auto who = [](const Request& request) {
    std::string said = request.peer + " ";
    for (const std::string& proxy : request.proxies) said += proxy + ";";
    return Reply{200, "text/plain", said, {}};
  };
  const services::HttpServer server(listener, who, {}, limits, std::nullopt, Trusting({"127.0.0.9"}));
  const auto exchange = [&](int source, const std::string& forwarded) {
    Client client(listener.port, source);
    EXPECT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: " + forwarded + "\r\n" + std::string(kClose)));
    const std::string reply = client.ReadToEnd();
    return reply.substr(reply.find("\r\n\r\n") == std::string::npos ? reply.size() : reply.find("\r\n\r\n") + 4);
  };
  // The proxy holds eight connections, four times a client's share, and is still served.
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<Client>(listener.port, 9));
    ASSERT_TRUE(held.back()->Send("GET /stalled HTTP/1.1\r\nHost: h\r\n"));
  }
  EXPECT_EQ(exchange(9, "198.51.100.4"), "198.51.100.4 127.0.0.9;");
  // Another peer's header is its own word only: it is itself, and keeps to its share.
  EXPECT_EQ(exchange(2, "198.51.100.4"), "127.0.0.2 ");
  std::vector<std::unique_ptr<Client>> own;
  // Answered and kept open, so that the server has counted both before the third.
  for (int i = 0; i < 2; ++i) {
    own.push_back(std::make_unique<Client>(listener.port, 2));
    ASSERT_TRUE(own.back()->Ask("/own", "127.0.0.2 "));
  }
  EXPECT_TRUE(Client(listener.port, 2).ClosedSilently());
  for (const auto& client : held) EXPECT_FALSE(client->HasData());
}

}  // namespace
}  // namespace snibo
