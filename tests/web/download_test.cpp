/*
 * Downloads from servers on the loopback address and checks the stored file, the failure record
 * and what the server saw. The fixture gives a test its own folder, a poll loop and transfers that
 * run on that loop. A fetch blocks while it runs the loop, so a timer that is to abort it has to
 * be set beforehand, and after an abort the transfers stay cancelled until they are resumed. Queue
 * results come in request order and share one file name, so the file is read before the next
 * result is taken. The later tests script busy and rate-limited services to check waiting, sending
 * again and pacing.
 */
#include "web/download.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "loopback_server.h"
#include "poll_loop.h"
#include "queue_of.h"
#include "test_http_server.h"

namespace snibo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Why a fetch failed, "" when it did not.
std::string Why(const TransferResult& result) { return result.failure.value_or(TransferFailure{}).reason; }

// Binary mode keeps CR, LF and NUL bytes as they are. A file that cannot be opened reads as ""
// without an error, so a test that expects an empty body needs the check of the folder's entries
// as well.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary: it is flushed and closed at the end of the statement, so the bytes
// are in the file before the caller starts a fetch.
void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Comparing all names in the folder with the one expected name is how the tests notice a part file
// left behind. A set makes the order of the directory listing irrelevant.
std::set<std::string> Entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

// Every byte value, then line ends of every kind and NUL bytes between them.
std::string MixedBody() {
  std::string body;
  for (int b = 0; b < 256; ++b) body += static_cast<char>(b);
  // The s suffix takes the length from the literal, so the bytes after the first NUL are kept; a
  // plain C string would end there. The 17 bytes here make 273 with the 256 before them.
  return body + "a\r\nb\nc\rd\n\re\0f\r\r\n\0"s;
}

// Answers "/page" with "page".
void ServePage(httplib::Server& server) {
  server.Get("/page", [](const httplib::Request&, httplib::Response& res) { res.set_content("page", "text/html"); });
}

// Limits that only a hung transfer reaches, however slow and busy the machine. A test
// about a limit sets a short one itself.
constexpr TransferLimits kHangLimits{.connect = 30s, .stall = 60s};

// Each test works in a folder of its own, with transfers of its own on a loop of
// poll.
class DownloadTest : public ::testing::Test {
 protected:
  // The folder carries the test's name, so tests run in parallel processes do not meet. It is
  // removed before it is made because a run that was killed never reached TearDown.
  void SetUp() override {
    dir_ = fs::current_path() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    transfers_.limits = kHangLimits;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // All replies of a test go to this one name. Since it lies directly in dir_, anything else
  // written beside it shows up in Entries.
  std::string Scratch() const { return (dir_ / "Mxae").string(); }
  TransferResult Fetch(const std::string& url) { return transfers_.DownloadToFile(url, Scratch()); }
  // Aborts the transfers from inside a wait (as a window's close comes), once `ready`
  // holds; looked at every 5 ms.
  void AbortOnce(std::function<bool()> ready) {
    // The check sets itself up again as a new timer until `ready` holds, and `ready` is moved
    // along each time, which is why the lambda is mutable. It needs a running loop: nothing is
    // looked at until a fetch or TakeNext waits.
    loop_.After(5ms, [this, ready = std::move(ready)]() mutable {
      if (!ready()) return AbortOnce(std::move(ready));
      transfers_.Abort();
    });
  }

  fs::path dir_;
  PollLoop loop_;
  // Declared after loop_, so the loop exists when the transfers are built on it and is still there
  // when they are destroyed.
  Transfers transfers_{loop_};
};

TEST_F(DownloadTest, StoresTheBodyByteForByte) {
  const std::string mixed = MixedBody();
  TestHttpServer http([&](httplib::Server& server) {
    server.Get("/mixed", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(mixed, "application/octet-stream");
    });
    server.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/html"); });
    // Sent in chunks of varying size with chunked transfer coding.
    server.Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
      // The provider is called again and again with `offset` grown by what was written. The 273
      // bytes of `mixed` go out as seven pieces of 37 and a last one of 14; the call after that
      // finds offset 273 and ends the reply with done().
      res.set_chunked_content_provider("text/plain", [&](std::size_t offset, httplib::DataSink& sink) {
        if (offset < mixed.size()) {
          sink.write(mixed.data() + offset, std::min<std::size_t>(37, mixed.size() - offset));
        } else {
          sink.done();
        }
        return true;
      });
    });
    // The number in the path is the count of redirects still to come: "/hop/2" leads to "/hop/1"
    // and then "/hop/0", which sends the body. "/hop/10" is therefore exactly ten redirects.
    server.Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
      const int left = std::stoi(req.matches[1]);
      if (left == 0) {
        res.set_content(mixed, "text/plain");
      } else {
        res.set_redirect("/hop/" + std::to_string(left - 1));
      }
    });
  });
  const struct Row {
    const char* name;
    std::string target;
    std::string body;
  } rows[] = {
      {"every byte, NUL and mixed line ends", "/mixed", mixed},
      {"empty body", "/empty", ""},
      {"chunked", "/chunked", mixed},
      {"one redirect", "/hop/1", mixed},
      {"ten redirects", "/hop/10", mixed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteFile(Scratch(), "a longer previous reply that must not shine through");
    EXPECT_TRUE(Fetch(http.Url(row.target)));
    EXPECT_EQ(ReadFile(Scratch()), row.body);
    EXPECT_EQ(Entries(dir_), std::set<std::string>{"Mxae"});
  }
}

TEST_F(DownloadTest, FiftyMegabytes) {
  std::string body(50u << 20, '\0');
  // i * 7 alone repeats every 256 bytes, so a lost or swapped block would go unnoticed. Adding i /
  // 4096 shifts each 4 KiB block by one: byte 0 is 0, byte 4096 is (28672 + 1) & 0xFF = 1.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
  TestHttpServer http([&](httplib::Server& server) {
    server.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/octet-stream");
    });
  });
  EXPECT_TRUE(Fetch(http.Url("/big")));
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both 50 MiB strings on a mismatch.
  EXPECT_TRUE(ReadFile(Scratch()) == body);
}

TEST_F(DownloadTest, FailuresLeaveTheScratchFileAsItWas) {
  TestHttpServer http([](httplib::Server& server) {
    server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("not found page", "text/html");
    });
    server.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("server error page", "text/html");
    });
    server.Get("/big-refusal", [](const httplib::Request&, httplib::Response& res) {
      res.status = 403;
      // The change from 'a' to 'b' at byte 4000 shows where the kept start of the body ends: the
      // row below expects 4000 of the one and 96 of the other, 4096 bytes in all.
      res.set_content(std::string(4000, 'a') + std::string(6000, 'b'), "text/plain");
    });
    server.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    server.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int left = std::stoi(req.matches[1]);
      if (left == 0) {
        res.set_content("end", "text/plain");
      } else {
        res.set_redirect("/hop/" + std::to_string(left - 1));
      }
    });
    server.Get("/to-missing", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/missing"); });
  });

  const std::string half(1000, 'h');
  // The head promises 2000 bytes and only 1000 follow, so the reset, the early close and the stall
  // all strike in the middle of a body. Returning false closes the connection, which "/short"
  // relies on.
  loopback::Server raw([&](const loopback::Request& request, loopback::Connection& connection) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2000\r\n\r\n";
    if (request.line.starts_with("GET /reset ")) {
      connection.Send(head + half);
      // Gives the client time to read the first half. A reset may discard bytes not yet read, and
      // the failure would then not fall in the middle of the body.
      std::this_thread::sleep_for(50ms);
      connection.Reset();
    } else if (request.line.starts_with("GET /short ")) {
      connection.Send(head + half);  // and close early
    } else if (request.line.starts_with("GET /stall-body ")) {
      connection.Send(head + half);
      connection.WaitUntilClosed();
    } else if (request.line.starts_with("GET /stall-head ")) {
      connection.WaitUntilClosed();
    } else if (request.line.starts_with("GET /garbage ")) {
      connection.Send("this is no HTTP reply\r\n\r\n");
    }
    return false;
  });

  // Each failure keeps its reason: the HTTP status, our own time limit, or libcurl's
  // result with its detail; a refusal keeps the start of its body, which never
  // reaches the file. Only the rows where the server really stalls get a short
  // stall limit.
  const struct Row {
    const char* name;
    std::string url;
    std::string reason;
    int curl_code;
    // Rows that say nothing about stalling take the long limit, so a slow machine cannot turn
    // their failure into a stall. `reply` stays empty where no HTTP refusal with a body is
    // expected.
    std::chrono::milliseconds stall = kHangLimits.stall;
    std::string reply = "";
  } rows[] = {
      {"404", http.Url("/missing"), "HTTP 404", CURLE_HTTP_RETURNED_ERROR, kHangLimits.stall, "not found page"},
      {"500", http.Url("/broken"), "HTTP 500", CURLE_HTTP_RETURNED_ERROR, kHangLimits.stall, "server error page"},
      {"redirect to a 404", http.Url("/to-missing"), "HTTP 404", CURLE_HTTP_RETURNED_ERROR, kHangLimits.stall,
       "not found page"},
      {"a long refusal", http.Url("/big-refusal"), "HTTP 403", CURLE_HTTP_RETURNED_ERROR, kHangLimits.stall,
       std::string(4000, 'a') + std::string(96, 'b')},
      {"redirect loop", http.Url("/loop"), "Maximum (10) redirects followed", CURLE_TOO_MANY_REDIRECTS},
      {"eleven redirects", http.Url("/hop/11"), "Maximum (10) redirects followed", CURLE_TOO_MANY_REDIRECTS},
      {"connection refused", "http://127.0.0.1:" + std::to_string(loopback::ClosedPort()) + "/",
       "Couldn't connect to server", CURLE_COULDNT_CONNECT},
      {"reset in the middle of the body", raw.Url("/reset"), "Connection reset by peer", CURLE_RECV_ERROR},
      {"closed before the body ends", raw.Url("/short"), "transfer closed with 1000 bytes remaining",
       CURLE_PARTIAL_FILE},
      {"stall in the middle of the body", raw.Url("/stall-body"), "no data for 400 ms", CURLE_ABORTED_BY_CALLBACK,
       400ms},
      {"stall before any reply", raw.Url("/stall-head"), "no data for 400 ms", CURLE_ABORTED_BY_CALLBACK, 400ms},
      {"no HTTP reply", raw.Url("/garbage"), "Unsupported protocol", CURLE_UNSUPPORTED_PROTOCOL},
      {"not an http address", "file:///etc/hostname", "Protocol \"file\" not supported",
       CURLE_UNSUPPORTED_PROTOCOL},
      {"no address", "", "URL using bad/illegal format", CURLE_URL_MALFORMAT},
      // libcurl refuses an address of more than 8 000 000 bytes when it is set.
      {"an option refused", http.Url("/" + std::string(8'000'000, 'a')),
       "curl_easy_setopt: A libcurl function was given a bad argument", CURLE_BAD_FUNCTION_ARGUMENT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Set anew for every row because transfers_ is shared: the 400 ms of a stall row would
    // otherwise still apply to the rows after it.
    transfers_.limits = {.connect = kHangLimits.connect, .stall = row.stall};
    WriteFile(Scratch(), "previous reply");
    const TransferResult result = Fetch(row.url);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(ReadFile(Scratch()), "previous reply");
    EXPECT_EQ(Entries(dir_), std::set<std::string>{"Mxae"});
    ASSERT_TRUE(result.failure);
    const TransferFailure& failure = *result.failure;
    // The reason may carry more detail than the row names, so it only has to contain the row's
    // text. The curl code must match exactly, and the address is expected in its escaped form.
    EXPECT_NE(failure.reason.find(row.reason), std::string::npos) << failure.reason;
    EXPECT_EQ(failure.curl_code, row.curl_code) << failure.reason;
    EXPECT_EQ(failure.address, EscapeAddress(row.url));
    EXPECT_EQ(failure.reply, row.reply);
  }
}

// Only a parameter named exactly apiKey, directly after "?" or "&", is masked: "myapiKey=x" and
// "/apiKey=" in the path stay readable. Every occurrence is masked, an empty value too, and the
// fixed three stars do not give away the length.
TEST(LoggedAddress, HidesTheApiKeyValue) {
  const struct Row {
    const char* address;
    const char* logged;
  } rows[] = {
      {"http://h/?a=1&apiKey=secret&b=2", "http://h/?a=1&apiKey=***&b=2"},
      {"http://h/?apiKey=secret", "http://h/?apiKey=***"},
      {"http://h/?login=me&apiKey=", "http://h/?login=me&apiKey=***"},
      {"http://h/?apiKey=a&apiKey=b", "http://h/?apiKey=***&apiKey=***"},
      {"http://h/?myapiKey=x&xapiKey=y", "http://h/?myapiKey=x&xapiKey=y"},
      {"http://h/apiKey=secret", "http://h/apiKey=secret"},
      {"http://h/search/love?page=1", "http://h/search/love?page=1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    EXPECT_EQ(LoggedAddress(row.address), row.logged);
  }
}

TEST_F(DownloadTest, AbortingEndsTheRunningTransferAndFailsLaterOnesUntilResumed) {
  loopback::Server stalling([](const loopback::Request&, loopback::Connection& connection) {
    connection.WaitUntilClosed();
    return false;
  });
  TestHttpServer http(ServePage);
  // Set before the fetch, because Fetch blocks until the transfer ends and the timer can only fire
  // from the loop that runs in the meantime.
  loop_.After(100ms, [this] { transfers_.Abort(); });
  EXPECT_EQ(Why(Fetch(stalling.Url("/stall"))), "cancelled");
  // This page would be served at once, so "cancelled" shows that the abort stays in force for new
  // transfers and did not just end the one that was running.
  EXPECT_EQ(Why(Fetch(http.Url("/page"))), "cancelled");
  transfers_.Resume();
  EXPECT_TRUE(Fetch(http.Url("/page")));
  EXPECT_EQ(ReadFile(Scratch()), "page");
}

TEST_F(DownloadTest, AFileThatCannotBeWrittenGivesFalse) {
  TestHttpServer http(ServePage);
  // The parent folder does not exist. The fetch has to fail and not create it; the last check of
  // this test would see a new "no-such-folder".
  EXPECT_FALSE(transfers_.DownloadToFile(http.Url("/page"), (dir_ / "no-such-folder" / "Mxae").string()));

  // A folder standing at the name is neither replaced nor littered.
  fs::create_directory(dir_ / "Mxae");
  EXPECT_FALSE(Fetch(http.Url("/page")));
  EXPECT_TRUE(fs::is_directory(dir_ / "Mxae"));
  EXPECT_TRUE(fs::is_empty(dir_ / "Mxae"));
  EXPECT_EQ(Entries(dir_), std::set<std::string>{"Mxae"});
}

TEST_F(DownloadTest, ReplacesAPlantedSymlinkWithoutFollowingIt) {
  TestHttpServer http(ServePage);
  WriteFile(dir_ / "victim", "keep me");
  fs::create_symlink(dir_ / "victim", Scratch());
  EXPECT_TRUE(Fetch(http.Url("/page")));
  EXPECT_EQ(ReadFile(dir_ / "victim"), "keep me");
  // Opening the name for writing would follow the link and overwrite `victim`, whereas putting a
  // new file in its place removes the link. The two checks around this one complete the proof: old
  // text there, new text here.
  EXPECT_FALSE(fs::is_symlink(Scratch()));
  EXPECT_EQ(ReadFile(Scratch()), "page");
}

TEST_F(DownloadTest, EscapesBytesThatMayNotStandInAnAddress) {
  loopback::Server raw([](const loopback::Request&, loopback::Connection& connection) {
    connection.Send(loopback::Reply(200, "ok"));
    return true;
  });
  // "%" passes unchanged, so an address that is already escaped is not escaped twice. The "/../"
  // in the row of kept characters must arrive as written: dot segments are not resolved before
  // sending, which libcurl does unless told otherwise.
  const struct Row {
    std::string sent, arrives;
  } rows[] = {
      {"/search/two words?page=1", "/search/two%20words?page=1"},
      {"/search/x?q=caf\xC3\xA9 au lait", "/search/x?q=caf%C3%A9%20au%20lait"},
      {"/a\"<>\\^`{|}b", "/a%22%3C%3E%5C%5E%60%7B%7C%7Db"},
      {"/tab\there\x7F?c=\x01", "/tab%09here%7F?c=%01"},
      {"/already%20encoded?long=http%3A%2F%2Fx", "/already%20encoded?long=http%3A%2F%2Fx"},
      {"/keep/!$&'()*+,;=:@[]~-._/../x?y=/?", "/keep/!$&'()*+,;=:@[]~-._/../x?y=/?"},
      {"/frag#ment", "/frag"},  // "#" starts the fragment, which never goes out
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sent);
    EXPECT_TRUE(Fetch(raw.Url(row.sent)));
    ASSERT_FALSE(raw.request_lines().empty());
    // The fetches run one after another, so the last line recorded belongs to the row at hand.
    EXPECT_EQ(raw.request_lines().back(), "GET " + row.arrives + " HTTP/1.1");
  }
}

TEST(EscapeAddress, EveryByte) {
  // "%" and "#" are among the kept bytes: the one starts existing escapes, the other the fragment.
  // Space, quotes, angle brackets, backslash, caret, backtick, braces, bar, control bytes and
  // everything from 0x7F up except none of these are missing here and must be escaped.
  const std::string kept =
      "!#$%&'()*+,-./0123456789:;=?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[]_abcdefghijklmnopqrstuvwxyz~";
  // An int counter, since a char could never reach 256 and the loop would not end.
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    SCOPED_TRACE(b);
    if (kept.find(byte) != std::string::npos) {
      EXPECT_EQ(EscapeAddress(byte), byte);
    } else {
      // Room for "%", two hex digits and the closing NUL. `b` is at most 255, so two digits
      // suffice: 9 becomes "%09" and 255 becomes "%FF".
      char expected[4];
      std::snprintf(expected, sizeof expected, "%%%02X", b);
      EXPECT_EQ(EscapeAddress(byte), expected);
    }
  }
}

TEST_F(DownloadTest, KeepsOneConnectionForRequestsToTheSameHost) {
  // Returning true keeps the connection open for another request. Without it each fetch would have
  // to connect anew and the count of one below could not hold.
  loopback::Server raw([](const loopback::Request& request, loopback::Connection& connection) {
    connection.Send(loopback::Reply(200, request.line));
    return true;
  });
  for (const char* target : {"/one", "/two", "/three"}) {
    SCOPED_TRACE(target);
    EXPECT_TRUE(Fetch(raw.Url(target)));
    EXPECT_EQ(ReadFile(Scratch()), "GET "s + target + " HTTP/1.1");
  }
  EXPECT_EQ(raw.connections(), 1);
}

TEST_F(DownloadTest, ASlowTransferThatKeepsMovingIsNoStall) {
  // Twenty bytes, one every 100 ms: two seconds in all, twice the stall limit, while
  // no gap comes near it unless one byte takes ten times as long as it should.
  transfers_.limits = {.connect = kHangLimits.connect, .stall = 1000ms};
  loopback::Server raw([](const loopback::Request&, loopback::Connection& connection) {
    connection.Send("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n");
    // Each byte has to restart the stall clock. If the limit ran from the start of the transfer,
    // it would strike after 1000 ms, about halfway through the letters 'a' to 't'.
    for (char c = 'a'; c <= 't'; ++c) {
      std::this_thread::sleep_for(100ms);
      connection.Send(std::string(1, c));
    }
    return true;
  });
  EXPECT_TRUE(Fetch(raw.Url("/slow")));
  EXPECT_EQ(ReadFile(Scratch()), "abcdefghijklmnopqrst");
}

TEST_F(DownloadTest, AConnectionThatCannotBeMadeEndsAtTheConnectLimit) {
  // A listener that never accepts, with its one-place queue taken: the kernel drops
  // further connection attempts, so the connection is never made. The queue counts as
  // taken once the listener reports a connection in it (for a listener, TCP_INFO's
  // tcpi_unacked is the number of connections waiting to be accepted).
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  // The socket was bound to port 0, which lets the kernel choose. This call puts the chosen port
  // into `address`, which the fillers and the fetch below connect to.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    // Non-blocking, so connect returns at once whether or not the handshake can finish; a blocking
    // one could hang here as soon as the queue is full. The sockets stay open until the end of the
    // test to keep the place taken.
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(filler);
  }
  tcp_info queue{};
  const auto given_up = std::chrono::steady_clock::now() + 30s;
  do {
    std::this_thread::sleep_for(1ms);
    socklen_t size = sizeof queue;
    ASSERT_EQ(::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &queue, &size), 0);
  } while (queue.tcpi_unacked == 0 && std::chrono::steady_clock::now() < given_up);
  // Stops the test if the wait above ran out of time. With an empty queue the fetch could connect,
  // and the result would say nothing about the connect limit.
  ASSERT_NE(queue.tcpi_unacked, 0u) << "no connection waits in the listener's queue";

  // With a stall limit of two minutes, only the connect limit can end this within one.
  transfers_.limits = {.connect = 300ms, .stall = 120s};
  WriteFile(Scratch(), "previous reply");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Fetch("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_EQ(ReadFile(Scratch()), "previous reply");
  for (const int fd : fillers) ::close(fd);
  ::close(listener);
}

// Keeps what a transfer hands over to its reader.
struct CollectingReader {
  std::string body;
  int blocks = 0;
  bool throw_on_take = false;
  // The returned function holds a pointer to this object, so the reader must outlive the transfer.
  // A block is only a view of the bytes handed over, so its contents are copied into `body`.
  BodyReader Reader() {
    return [this](std::string_view block) {
      if (throw_on_take) throw std::runtime_error("no room");
      body.append(block);
      ++blocks;
    };
  }
};

// A loop whose Run fails, as a window's wait could.
class FailingLoop : public PollLoop {
 public:
  // Only the wait fails. Timers and socket watching are still those of PollLoop, so a transfer
  // starts as usual and the error comes while its caller waits.
  bool Run() override { throw std::runtime_error("no loop"); }
};

TEST_F(DownloadTest, AnErrorInTheLoopGivesFalse) {
  // A wait that fails leaves the reply unused: the previous file stays, no part file
  // is left, and no failure is given. (A queue's TakeNext runs no loop for a transfer
  // that has already ended.)
  TestHttpServer http(ServePage);
  FailingLoop failing;
  Transfers failing_transfers(failing);
  failing_transfers.limits = kHangLimits;
  const struct Row {
    const char* what;
    // Lambdas without captures convert to this plain function pointer. Each one keeps its reader
    // or queue as a local, so that is gone, and its transfers given up, before the folder is
    // checked.
    TransferResult (*fetch)(Transfers& transfers, const std::string& url, const std::string& file_name);
  } rows[] = {
      {"a fetch",
       [](Transfers& transfers, const std::string& url, const std::string& file_name) {
         return transfers.DownloadToFile(url, file_name);
       }},
      {"a fetch with a reader",
       [](Transfers& transfers, const std::string& url, const std::string& file_name) {
         CollectingReader reader;
         return transfers.DownloadToFile(url, file_name, reader.Reader());
       }},
      {"a queue",
       [](Transfers& transfers, const std::string& url, const std::string& file_name) {
         DownloadQueue queue = QueueOf(transfers, {url}, {}, file_name, 1);
         return queue.TakeNext();
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WriteFile(Scratch(), "previous reply");
    const TransferResult result = row.fetch(failing_transfers, http.Url("/page"), Scratch());
    EXPECT_FALSE(result.ok);
    EXPECT_FALSE(result.failure);
    EXPECT_EQ(ReadFile(Scratch()), "previous reply");
    EXPECT_EQ(Entries(dir_), std::set<std::string>{"Mxae"});
  }
  // The loop is not left watching the sockets of the transfers given up.
  EXPECT_LE(failing.watched(), 1u);
}

TEST_F(DownloadTest, AReaderGetsTheBodyAsItArrivesAndTheFileStaysAsBefore) {
  const std::string big(3'000'000, 'x');  // more than one block
  TestHttpServer http([&](httplib::Server& server) {
    ServePage(server);
    server.Get("/big", [&](const httplib::Request&, httplib::Response& res) { res.set_content(MixedBody() + big, "text/html"); });
  });
  {
    CollectingReader reader;
    // The three blocks of this test build on each other: this one fills the scratch file, and the
    // next two check that a failure leaves exactly these bytes.
    ASSERT_TRUE(transfers_.DownloadToFile(http.Url("/big"), Scratch(), reader.Reader()));
    EXPECT_EQ(reader.body, MixedBody() + big);
    EXPECT_EQ(ReadFile(Scratch()), MixedBody() + big);
    EXPECT_GT(reader.blocks, 1);
  }
  {
    SCOPED_TRACE("a failed transfer leaves the file");
    CollectingReader reader;
    // The server has no route "/missing", so it answers 404.
    EXPECT_FALSE(transfers_.DownloadToFile(http.Url("/missing"), Scratch(), reader.Reader()));
    EXPECT_EQ(ReadFile(Scratch()), MixedBody() + big);
  }
  {
    SCOPED_TRACE("a reader that throws fails the transfer with its reason and leaves the file");
    CollectingReader reader;
    // The reader throws before it takes anything. The exception must not leave DownloadToFile; its
    // text becomes part of the failure's reason.
    reader.throw_on_take = true;
    EXPECT_EQ(Why(transfers_.DownloadToFile(http.Url("/page"), Scratch(), reader.Reader())),
              "cannot read the reply: no room");
    EXPECT_EQ(ReadFile(Scratch()), MixedBody() + big);
    EXPECT_EQ(Entries(dir_), std::set<std::string>{"Mxae"});
  }
}

TEST_F(DownloadTest, AQueueGivesItsResultsInOrderWithUpToItsCountUnderWay) {
  // "/<n>" is held (12 - n) x 20 ms, so the early ones end last; "/5" is missing.
  std::mutex mutex;
  int at_once = 0, most_at_once = 0;
  TestHttpServer http([&](httplib::Server& server) {
    server.Get(R"(/(\d+))", [&](const httplib::Request& request, httplib::Response& res) {
      {
        const std::lock_guard<std::mutex> lock(mutex);
        // The handlers run on the server's threads, hence the lock. The increment comes first, so
        // the request counts itself in the maximum.
        most_at_once = std::max(most_at_once, ++at_once);
      }
      const int n = std::stoi(request.matches[1]);
      // "/0" is held 240 ms and "/9" only 60 ms. The lock is not held here, otherwise the requests
      // would run one by one and the maximum would stay at 1.
      std::this_thread::sleep_for((12 - n) * 20ms);
      {
        const std::lock_guard<std::mutex> lock(mutex);
        --at_once;
      }
      if (n == 5) res.status = 404;
      res.set_content(request.matches[1], "text/plain");
    });
  });
  std::vector<std::string> urls;
  for (int n = 0; n < 10; ++n) urls.push_back(http.Url("/" + std::to_string(n)));
  DownloadQueue queue = QueueOf(transfers_, urls, {}, Scratch(), 4);
  for (int n = 0; n < 10; ++n) {
    SCOPED_TRACE(n);
    const TransferResult result = queue.TakeNext();
    EXPECT_EQ(result.ok, n != 5);
    // A failure comes at its turn; the file keeps the reply before it.
    EXPECT_EQ(ReadFile(Scratch()), std::to_string(n == 5 ? 4 : n));
    EXPECT_EQ(result.failure.has_value(), n == 5);
    if (n == 5) {
      EXPECT_EQ(result.failure->address, http.Url("/5"));
      EXPECT_EQ(result.failure->reason, "HTTP 404");
      EXPECT_EQ(result.failure->http_status, 404);
    }
  }
  // All ten results are taken, so asking for an eleventh is an error of the caller and throws
  // instead of returning a failed result.
  EXPECT_THROW(queue.TakeNext(), std::out_of_range);
  // Checks both directions: never more than four requests at once, and four really reached, since
  // the first ones are held long enough to overlap.
  EXPECT_EQ(most_at_once, 4);
  EXPECT_EQ(Entries(dir_), std::set<std::string>{"Mxae"});  // no reply file of its own is left
}

TEST_F(DownloadTest, AQueueNeverHasTwoTransfersWithEqualKeysUnderWay) {
  // Each request is held 50 ms; counted while held, all and those for "/a...".
  std::atomic<int> at_once{0}, most_at_once{0}, a_at_once{0}, most_a_at_once{0};
  const auto count = [](std::atomic<int>& now, std::atomic<int>& most) {
    const int value = ++now;
    // Raises `most` to `value` without a lock. When the exchange fails, `seen` is loaded with the
    // current maximum and compared again; the loop ends once that is at least `value`, so a thread
    // with a smaller count never lowers it.
    for (int seen = most.load(); value > seen && !most.compare_exchange_weak(seen, value);) {
    }
  };
  loopback::Server raw([&](const loopback::Request& request, loopback::Connection& connection) {
    const bool a = request.line.starts_with("GET /a");
    count(at_once, most_at_once);
    if (a) count(a_at_once, most_a_at_once);
    std::this_thread::sleep_for(50ms);
    if (a) --a_at_once;
    --at_once;
    connection.Send(loopback::Reply(200, request.line));
    return true;
  });
  // The limit of 8 would let all four run together; only the shared key "a" makes "/a2" wait for
  // "/a1". "/b" and "/c" are free to run beside them, and the results still come in list order.
  DownloadQueue queue = QueueOf(transfers_, {raw.Url("/a1"), raw.Url("/b"), raw.Url("/a2"), raw.Url("/c")},
                                {"a", "b", "a", "c"}, Scratch(), 8);
  for (const char* target : {"/a1", "/b", "/a2", "/c"}) {
    SCOPED_TRACE(target);
    EXPECT_TRUE(queue.TakeNext());
    EXPECT_EQ(ReadFile(Scratch()), "GET "s + target + " HTTP/1.1");
  }
  EXPECT_EQ(most_a_at_once.load(), 1);
  // Only a lower bound, because how many of the different keys overlap depends on timing. It shows
  // that equal keys do not slow the whole queue down to one at a time.
  EXPECT_GE(most_at_once.load(), 2);
}

TEST_F(DownloadTest, AbortingEndsEveryTransferOfAQueueAtOnce) {
  std::atomic<int> arrived{0};
  loopback::Server stalling([&](const loopback::Request&, loopback::Connection& connection) {
    ++arrived;
    connection.WaitUntilClosed();
    return false;
  });
  std::vector<std::string> urls;
  for (int n = 0; n < 6; ++n) urls.push_back(stalling.Url("/" + std::to_string(n)));
  // Waits until the server holds three requests, the queue's full count, so the abort meets
  // transfers that are truly under way.
  AbortOnce([&] { return arrived.load() >= 3; });
  {
    DownloadQueue queue = QueueOf(transfers_, urls, {}, Scratch(), 3);
    // Six results for three requests sent: the items that were never started must come back as
    // cancelled too, each at its turn.
    for (int n = 0; n < 6; ++n) {
      SCOPED_TRACE(n);
      EXPECT_EQ(Why(queue.TakeNext()), "cancelled");
    }
  }
  // The queue is already destroyed at the end of the block above, so resuming cannot set its
  // remaining items going. The counts below confirm that no fourth request went out.
  transfers_.Resume();
  EXPECT_EQ(arrived.load(), 3);
  EXPECT_EQ(stalling.request_lines().size(), 3u);
}

// Counts the body bytes a transfer hands over.
struct CountingReader {
  std::uint64_t bytes = 0;
  BodyReader Reader() {
    // Only the length is kept, since the replies of the endless targets need no comparing, just
    // counting.
    return [this](std::string_view block) { bytes += block.size(); };
  }
};

TEST_F(DownloadTest, ABodyPastTheCapFailsAndNothingPastItIsWritten) {
  // A cap of 64 KiB; the servers send 4 KiB blocks until the client goes.
  constexpr std::uint64_t kCap = 64 << 10;
  const std::string block(4096, 'q');
  loopback::Server raw([&](const loopback::Request& request, loopback::Connection& connection) {
    const auto endless = [&](const std::string& head, bool chunked) {
      if (!connection.Send(head)) return false;
      // A chunk's size is written in hex: 1000 is 4096 bytes, the length of `block`. The two
      // numbers have to change together.
      const std::string chunk = chunked ? "1000\r\n" + block + "\r\n" : block;
      // Send gives false once the client has closed the connection, and that is the only way out
      // of this loop. A client that failed to stop at the cap would keep it running.
      while (connection.Send(chunk)) {
      }
      return false;
    };
    if (request.line.starts_with("GET /endless-chunked ")) {
      return endless("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true);
    }
    if (request.line.starts_with("GET /declared-huge ")) {
      return endless("HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\n", false);
    }
    if (request.line.starts_with("GET /no-length ")) return endless("HTTP/1.1 200 OK\r\n\r\n", false);
    if (request.line.starts_with("GET /one-over ")) {
      return connection.Send(loopback::Reply(200, std::string(kCap + 1, 'o')));
    }
    if (request.line.starts_with("GET /at-cap-chunked ")) {
      std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      // Sixteen chunks of 4096 bytes make exactly the cap of 65536. The length is not announced,
      // so the count of received bytes alone decides, and reaching the cap without passing it must
      // succeed.
      for (std::uint64_t sent = 0; sent < kCap; sent += block.size()) reply += "1000\r\n" + block + "\r\n";
      return connection.Send(reply + "0\r\n\r\n");
    }
    return connection.Send(loopback::Reply(200, std::string(kCap, 'a')));  // "/at-cap"
  });
  const struct Row {
    const char* target;
    bool ok;
    // The code tells where the cap took hold. A Content-Length above it is refused from the head,
    // as a file size exceeded; without a length the excess shows only while the body arrives, and
    // refusing the block gives a write error.
    int curl_code;
  } rows[] = {
      {"/endless-chunked", false, CURLE_WRITE_ERROR},
      {"/declared-huge", false, CURLE_FILESIZE_EXCEEDED},
      {"/no-length", false, CURLE_WRITE_ERROR},
      {"/one-over", false, CURLE_FILESIZE_EXCEEDED},
      {"/at-cap", true, CURLE_OK},
      {"/at-cap-chunked", true, CURLE_OK},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    WriteFile(Scratch(), "previous reply");
    CountingReader reader;
    const TransferResult result = transfers_.DownloadToFile(raw.Url(row.target), Scratch(), reader.Reader(), kCap);
    EXPECT_EQ(result.ok, row.ok);
    EXPECT_LE(reader.bytes, kCap);
    EXPECT_EQ(Entries(dir_), std::set<std::string>{"Mxae"});
    if (row.ok) {
      EXPECT_EQ(fs::file_size(Scratch()), kCap);
      continue;
    }
    EXPECT_EQ(ReadFile(Scratch()), "previous reply");
    EXPECT_EQ(Why(result), "the reply is larger than 64 KiB");
    EXPECT_EQ(result.failure.value_or(TransferFailure{}).curl_code, row.curl_code);

    SCOPED_TRACE("in a queue");
    // The second item fits the cap exactly. It has to succeed after the failure before it, so one
    // reply that is too large does not spoil the rest of the queue.
    DownloadQueue queue = QueueOf(transfers_, {raw.Url(row.target), raw.Url("/at-cap")}, {}, Scratch(), 2, kCap);
    EXPECT_EQ(Why(queue.TakeNext()), "the reply is larger than 64 KiB");
    EXPECT_EQ(ReadFile(Scratch()), "previous reply");
    EXPECT_TRUE(queue.TakeNext());
    EXPECT_EQ(fs::file_size(Scratch()), kCap);
  }
}

// A unit is used only when it divides the number evenly: 65536 is 64 x 1024 and becomes "64 KiB",
// while 1000 stays in bytes. Exactly one byte takes the singular, zero the plural.
TEST(SizeText, NamesTheLargestWholeUnit) {
  const struct Row {
    std::uint64_t bytes;
    const char* text;
  } rows[] = {{kQuotePageCap, "256 MiB"}, {kShortReplyCap, "1 MiB"}, {64 << 10, "64 KiB"},
              {1000, "1000 bytes"},      {1, "1 byte"},             {0, "0 bytes"}};
  for (const Row& row : rows) EXPECT_EQ(SizeText(row.bytes), row.text);
}

TEST_F(DownloadTest, ATransferThatKeepsTricklingEndsAtTheTotalLimit) {
  // A byte every 50 ms, never a stall, never an end.
  transfers_.limits = {.connect = kHangLimits.connect, .stall = kHangLimits.stall, .total = 500ms};
  loopback::Server raw([](const loopback::Request&, loopback::Connection& connection) {
    if (!connection.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n")) return false;
    // Sends until the client has gone. With a byte every 50 ms about ten of the promised million
    // arrive before the 500 ms are over, and the stall limit of 60 s is never near.
    do {
      std::this_thread::sleep_for(50ms);
    } while (connection.Send("t"));
    return false;
  });
  WriteFile(Scratch(), "previous reply");
  const TransferResult result = Fetch(raw.Url("/trickle"));
  EXPECT_EQ(Why(result), "not done within 500 ms");
  // The total limit reports a timeout, unlike a stall, which reports an abort by callback; callers
  // can tell the two apart by this code.
  EXPECT_EQ(result.failure.value_or(TransferFailure{}).curl_code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(ReadFile(Scratch()), "previous reply");
  DownloadQueue queue = QueueOf(transfers_, {raw.Url("/trickle")}, {}, Scratch(), 1);
  EXPECT_EQ(Why(queue.TakeNext()), "not done within 500 ms");
}

TEST_F(DownloadTest, AQueueMakesEachRequestAsItStarts) {
  // Every request is held until the test has seen how many were made by then.
  constexpr std::size_t kCount = 200, kInFlight = 4;
  std::atomic<std::size_t> made{0}, most_ahead{0}, taken{0};
  loopback::Server raw([&](const loopback::Request& request, loopback::Connection& connection) {
    return connection.Send(loopback::Reply(200, request.line));
  });
  DownloadQueue queue(
      transfers_, kCount,
      [&](std::size_t index) {
        EXPECT_EQ(index, made.load());  // in order, each once
        // `made` already includes this request, so the difference counts everything made and not
        // yet taken, this one too. `taken` is raised only after TakeNext returns, so the item
        // being put in place still counts, which is the 1 added in the bound below.
        const std::size_t ahead = ++made - taken.load();
        for (std::size_t seen = most_ahead.load(); ahead > seen && !most_ahead.compare_exchange_weak(seen, ahead);) {
        }
        // An exception here belongs to this item alone: it comes out as the failure of the eighth
        // result, and the requests after it are made as usual.
        if (index == 7) throw std::runtime_error("no such keyword");
        // With only three different keys for four places, equal keys hold some requests back as
        // well, so the order of making is checked under both limits.
        return QueuedRequest{raw.Url("/" + std::to_string(index)), std::to_string(index % 3)};
      },
      Scratch(), kInFlight);
  for (std::size_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    const TransferResult result = queue.TakeNext();
    EXPECT_EQ(result.ok, i != 7);
    ++taken;
    if (i == 7) {
      EXPECT_EQ(Why(result), "cannot make the request: no such keyword");
    } else {
      EXPECT_EQ(ReadFile(Scratch()), "GET /" + std::to_string(i) + " HTTP/1.1");
    }
  }
  EXPECT_EQ(made.load(), kCount);
  // Never more made than the one being put in place, those that may be under way
  // after it and those ended ahead of their turn.
  EXPECT_LE(most_ahead.load(), kInFlight + DownloadQueue::kEndedAhead + 1);
}

TEST_F(DownloadTest, ACancelledQueueTellsOneLineCountingEveryItem) {
  std::atomic<int> arrived{0};
  loopback::Server stalling([&](const loopback::Request&, loopback::Connection& connection) {
    ++arrived;
    connection.WaitUntilClosed();
    return false;
  });
  // Far more items than are ever made: only three requests reach the server. A queue that reported
  // its cancelled items one by one would fill the captured text with lines.
  constexpr std::size_t kCount = 100'000;
  ::testing::internal::CaptureStderr();
  {
    // The queue lives in a block of its own so that it is destroyed before the captured text is
    // read; whatever it tells on its way out is then compared too.
    DownloadQueue queue(
        transfers_, kCount,
        [&](std::size_t index) { return QueuedRequest{stalling.Url("/" + std::to_string(index)), {}}; }, Scratch(), 3);
    AbortOnce([&] { return arrived.load() >= 3; });
    EXPECT_EQ(Why(queue.TakeNext()), "cancelled");
    EXPECT_EQ(Why(queue.TakeNext()), "cancelled");
  }
  const std::string told = ::testing::internal::GetCapturedStderr();
  transfers_.Resume();
  EXPECT_EQ(told, "snibo: 100000 requests cancelled\n");
  EXPECT_EQ(arrived.load(), 3);
}


// One scripted reply of a busy-service test: a status, and a Retry-After value ("" for none).
struct Scripted {
  int status;
  std::string retry_after;
};

// Answers "/<n>" with "<n>", or with the next scripted reply of its target while
// there is one; keeps every target in order of arrival and counts the tries of each.
class ScriptedServer {
 public:
  // The script gives each path its refusals in order. A path without an entry, or one whose
  // entries are used up, is answered with its number.
  explicit ScriptedServer(std::map<std::string, std::vector<Scripted>> script)
      : script_(std::move(script)), http_([this](httplib::Server& server) {
          server.Get(R"(/(\d+))", [this](const httplib::Request& request, httplib::Response& res) {
            const std::lock_guard<std::mutex> lock(mutex_);
            arrivals_.push_back(request.path);
            // The old count is the index of the reply to give: the first request of a path sees 0
            // and gets replies[0]. With two scripted replies the third request sees 2 and is
            // answered normally.
            const std::size_t tried = tries_[request.path]++;
            const std::vector<Scripted>& replies = script_[request.path];
            if (tried < replies.size()) {
              res.status = replies[tried].status;
              if (!replies[tried].retry_after.empty()) res.set_header("Retry-After", replies[tried].retry_after);
              res.set_content("busy", "text/plain");
            } else {
              res.set_content(request.matches[1], "text/plain");
            }
          });
        }) {}

  std::string Url(const std::string& target) const { return http_.Url(target); }
  std::vector<std::string> Arrivals() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
  }
  std::size_t Tries(const std::string& target) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Looked up with find because operator[] would insert an entry, which a const method cannot
    // do. A path never asked for counts as 0 tries.
    const auto found = tries_.find(target);
    return found == tries_.end() ? 0 : found->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<Scripted>> script_;
  std::vector<std::string> arrivals_;
  std::map<std::string, std::size_t> tries_;
  // Declared last, so the mutex and the maps exist before the server can call the handler, and the
  // server is destroyed before they are.
  TestHttpServer http_;
};

TEST_F(DownloadTest, AQueueThatWaitsSendsBusyRequestsAgainAndKeepsItsOrder) {
  ScriptedServer server({
      {"/1", {{429, "1"}}},
      {"/3", {{503, ""}, {503, " 0 "}}},                       // its own wait (1 s), then twice it
      {"/4", {{429, "Thu, 01 Jan 1970 00:00:00 GMT"}}},  // a date gone by: no wait
      {"/5", {{429, "0"}, {429, "0"}}},                   // refused again: then it waits 2 s
  });
  std::vector<std::string> urls;
  for (int n = 0; n < 6; ++n) urls.push_back(server.Url("/" + std::to_string(n)));
  DownloadQueue queue(
      transfers_, urls.size(), [&](std::size_t i) { return QueuedRequest{urls[i], std::nullopt}; }, Scratch(), 4,
      kShortReplyCap, WhenBusy::kWait);
  for (int n = 0; n < 6; ++n) {
    SCOPED_TRACE(n);
    const TransferResult result = queue.TakeNext();
    EXPECT_TRUE(result.ok) << Why(result);
    EXPECT_EQ(ReadFile(Scratch()), std::to_string(n));
  }
  // Each count is the number of scripted refusals plus the one try that succeeds, so nothing is
  // sent again without need.
  EXPECT_EQ(server.Tries("/1"), 2u);
  EXPECT_EQ(server.Tries("/3"), 3u);
  EXPECT_EQ(server.Tries("/4"), 2u);
  EXPECT_EQ(server.Tries("/5"), 3u);
  // The requests after a waiting one went meanwhile: only their taking waited.
  const std::vector<std::string> arrivals = server.Arrivals();
  // The inner find gives the first arrival of "/1" and the outer one goes on from the place after
  // it, to the try that followed the wait of one second.
  const auto second_try = std::find(std::find(arrivals.begin(), arrivals.end(), "/1") + 1, arrivals.end(), "/1");
  EXPECT_LT(std::find(arrivals.begin(), arrivals.end(), "/2"), second_try);
  // Once every item is taken, no request is waiting for the service, so no time may be reported.
  EXPECT_FALSE(transfers_.WaitingUntil().has_value());
  EXPECT_EQ(Entries(dir_), std::set<std::string>{"Mxae"});
}

TEST_F(DownloadTest, ABusyServiceThatKeepsRefusingFailsTheRequest) {
  struct Case {
    const char* name;
    std::vector<Scripted> replies;
    WhenBusy when_busy;
    std::string reason;
    std::size_t tries;
  };
  // A service that refuses again is given longer each time, until the item has
  // waited five minutes in all (RetryPlan's table): only a first refusal that asks
  // for more fails at once here.
  const std::vector<Case> cases = {
      {"a wait past five minutes", {{503, "301"}}, WhenBusy::kWait,
       "HTTP 503 after 1 try; the service asked to wait 301 s", 1},
      {"a wait too large to read", {{429, "99999999999999999999999"}}, WhenBusy::kWait,
       "HTTP 429 after 1 try; the service asked to wait 9223372036854775807 s or more", 1},
      {"a fetch that does not wait", {{429, "1"}}, WhenBusy::kFail, "HTTP 429", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server({{"/7", c.replies}});
    const TransferResult result = transfers_.DownloadToFile(server.Url("/7"), Scratch(), kShortReplyCap, c.when_busy);
    EXPECT_FALSE(result.ok);
    // 301 s is one second more than the five minutes allowed. The digits too long for the number
    // type are held at its maximum, 9223372036854775807, hence "or more". A fetch that does not
    // wait keeps the bare status, without a count of tries.
    EXPECT_EQ(Why(result), c.reason);
    EXPECT_EQ(result.failure.value_or(TransferFailure{}).http_status, c.replies.front().status);
    EXPECT_EQ(server.Tries("/7"), c.tries);
  }
}

TEST_F(DownloadTest, AbortingEndsAWaitForTheServiceAtOnce) {
  ScriptedServer server({{"/9", {{429, "120"}}}});
  std::optional<std::chrono::steady_clock::time_point> seen;
  const auto asked = std::chrono::steady_clock::now();
  // The condition stores the time it sees as a side effect. The abort therefore comes only when
  // the transfer is really waiting, and the last value stored is the end of that wait, checked
  // below.
  AbortOnce([&] { return (seen = transfers_.WaitingUntil()).has_value(); });
  const TransferResult result = transfers_.DownloadToFile(server.Url("/9"), Scratch(), kShortReplyCap, WhenBusy::kWait);
  transfers_.Resume();
  EXPECT_EQ(Why(result), "cancelled");
  // Not the two minutes asked for (a hang would reach this).
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 60s);
  ASSERT_TRUE(seen.has_value());
  // The 120 s count from the arrival of the reply, slightly after `asked`. One second of room
  // either way covers that delay and rounding.
  EXPECT_GE(*seen - asked, 119s);
  EXPECT_LE(*seen - asked, 121s);
  EXPECT_FALSE(transfers_.WaitingUntil().has_value());
  EXPECT_EQ(server.Tries("/9"), 1u);
}

TEST_F(DownloadTest, AQueueThatWaitsPacesItsRequestsAfterA429) {
  // The first 8 requests are held until all 8 are in, then told 429 with no wait;
  // every later one is held 20 ms, counted while held, and answered.
  constexpr int kInFlight = 8, kCount = 30;
  std::mutex mutex;
  std::condition_variable all_in;
  int arrived = 0, at_once = 0, most_at_once = 0;
  TestHttpServer http([&](httplib::Server& server) {
    server.Get(R"(/(\d+))", [&](const httplib::Request& request, httplib::Response& res) {
      std::unique_lock<std::mutex> lock(mutex);
      if (arrived++ < kInFlight) {
        all_in.notify_all();
        // Waiting releases the lock, so the other handlers can enter and raise `arrived`; the
        // eighth one finds the condition true and wakes the rest. The 60 s only keep the server's
        // threads from hanging if fewer than eight ever come.
        all_in.wait_for(lock, 60s, [&] { return arrived >= kInFlight; });
        res.status = 429;
        res.set_header("Retry-After", "0");
        return;
      }
      most_at_once = std::max(most_at_once, ++at_once);
      // Released during the sleep, so that requests which overlap are really counted together; it
      // is taken again before the count goes down.
      lock.unlock();
      std::this_thread::sleep_for(20ms);
      lock.lock();
      --at_once;
      res.set_content(request.matches[1], "text/plain");
    });
  });
  DownloadQueue queue(
      transfers_, kCount, [&](std::size_t i) { return QueuedRequest{http.Url("/" + std::to_string(i)), {}}; },
      Scratch(), kInFlight, kShortReplyCap, WhenBusy::kWait);
  for (int n = 0; n < kCount; ++n) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(queue.TakeNext());
    EXPECT_EQ(ReadFile(Scratch()), std::to_string(n));
  }
  // After the wave of eight 429s (with nothing admitted before it) the requests are
  // spaced a second and less apart, not sent eight at once.
  EXPECT_EQ(arrived, kCount + kInFlight);
  EXPECT_LE(most_at_once, 3);
}

}  // namespace
}  // namespace snibo

namespace snibo {
namespace {

// A service that admits `rate` a second with a burst of `burst` (a token bucket) and
// refuses the rest with `status` and, unless empty, a Retry-After; with `announce`,
// every reply names the budget (RateLimit-Policy and RateLimit).
class LimitedService {
 public:
  struct Limit {
    double rate, burst;
    int status;
    std::string retry_after;
    bool announce;
  };
  // The bucket starts full. tokens_ reads the burst from limit_, not from the parameter, which has
  // been moved from by then; that needs limit_ to be declared first.
  explicit LimitedService(Limit limit) : limit_(std::move(limit)), tokens_(limit_.burst) {}

  std::string Url(int n) const { return http_.Url("/" + std::to_string(n)); }
  int Refused() const { return refused_.load(); }

 private:
  void Answer(const httplib::Request& request, httplib::Response& response) {
    double tokens = 0;
    bool admitted = false;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      const auto now = std::chrono::steady_clock::now();
      // Refills for the time since the last request, up to the burst. At 120 a second a pause of
      // 50 ms adds 6 tokens; a pause of one second would add 120 but is cut to 10.
      tokens_ = std::min(limit_.burst, tokens_ + std::chrono::duration<double>(now - last_).count() * limit_.rate);
      // Moved on for refused requests too. The time up to now has already been turned into tokens
      // and would otherwise be credited twice.
      last_ = now;
      admitted = tokens_ >= 1;
      if (admitted) tokens_ -= 1;
      // Copied while the lock is held, so the headers below describe the bucket as this request
      // left it, whatever other threads do to it meanwhile.
      tokens = tokens_;
    }
    if (limit_.announce) {
      response.set_header("RateLimit-Policy", std::to_string(static_cast<int>(limit_.rate)) + ";w=1");
      // `remaining` is cut down to whole tokens: 3.7 left is announced as 3, never as one more
      // request than would be admitted.
      response.set_header("RateLimit", "limit=" + std::to_string(static_cast<int>(limit_.rate)) +
                                           ", remaining=" + std::to_string(static_cast<int>(tokens)) + ", reset=1");
    }
    if (!admitted) {
      ++refused_;
      response.status = limit_.status;
      if (!limit_.retry_after.empty()) response.set_header("Retry-After", limit_.retry_after);
      response.set_content("slow down", "text/plain");
      return;
    }
    response.set_content(request.matches[1], "text/plain");
  }

  const Limit limit_;
  std::mutex mutex_;
  double tokens_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
  std::atomic<int> refused_{0};
  // Declared after everything Answer uses, so requests can come only once those members are built,
  // and the server goes first on destruction.
  TestHttpServer http_{[this](httplib::Server& server) {
    server.Get(R"(/(\d+))", [this](const httplib::Request& request, httplib::Response& response) {
      Answer(request, response);
    });
  }};
};

// A batch against services that limit their rate: every item comes through, and the
// batch keeps so close to the rate that few requests are refused.
TEST_F(DownloadTest, ABatchKeepsToTheRateAServiceAdmits) {
  constexpr int kCount = 300;
  const struct Row {
    const char* name;
    LimitedService::Limit limit;
    // The number of refusals has to stay below this: 30 of 300 when the queue must learn the rate
    // from refusals, 6 when every reply announces it.
    int most_refused;
  } rows[] = {
      {"429 with Retry-After: 1", {120, 10, 429, "1", false}, kCount / 10},
      {"503 without Retry-After, as nginx's limit_req", {120, 10, 503, "", false}, kCount / 10},
      {"the budget announced", {120, 10, 429, "1", true}, kCount / 50},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LimitedService service(row.limit);
    DownloadQueue queue(
        transfers_, kCount, [&](std::size_t i) { return QueuedRequest{service.Url(static_cast<int>(i)), {}}; },
        Scratch(), 8, kShortReplyCap, WhenBusy::kWait);
    for (int n = 0; n < kCount; ++n) {
      const TransferResult result = queue.TakeNext();
      // An assertion that ends the test at the first lost item, since the file checks after it
      // would only repeat the same failure up to 300 times.
      ASSERT_TRUE(result.ok) << n << ": " << Why(result);
      ASSERT_EQ(ReadFile(Scratch()), std::to_string(n));
    }
    EXPECT_LT(service.Refused(), row.most_refused);
  }
}

// A balancer that loses its upstreams twice for a moment (502, then 504), and one
// that closes connections before replying: every item comes through.
TEST_F(DownloadTest, ABatchWaitsOutABalancersMomentsAndSendsAgainWhatWasNeverProcessed) {
  constexpr int kCount = 120;
  std::mutex mutex;
  int arrived = 0;
  loopback::Server balancer([&](const loopback::Request& request, loopback::Connection& connection) {
    int number = 0;
    {
      const std::lock_guard<std::mutex> lock(mutex);
      // Numbers arrivals, not items: a request that is sent again gets a new number. That is how a
      // retry moves out of the failing ranges below.
      number = ++arrived;
    }
    // Arrivals 4, 13, 22 and so on are closed without a reply. This comes before the ranges below,
    // so 22 and 31 are closed and do not get the 502.
    if (number % 9 == 4) return false;  // closed with no byte of a reply
    // Takes what stands between "GET /" and the next space: in "GET /17 HTTP/1.1" the space is at
    // 7, so two characters from 5 on give "17", the text the item's file must hold.
    const std::string target = request.line.substr(5, request.line.find(' ', 5) - 5);
    if (number >= 20 && number < 40) return connection.Send(loopback::Reply(502, "<html>502 Bad Gateway</html>"));
    if (number >= 60 && number < 70) return connection.Send(loopback::Reply(504, "<html>504 Gateway Time-out</html>"));
    return connection.Send(loopback::Reply(200, target));
  });
  DownloadQueue queue(
      transfers_, kCount, [&](std::size_t i) { return QueuedRequest{balancer.Url("/" + std::to_string(i)), {}}; },
      Scratch(), 8, kShortReplyCap, WhenBusy::kWait);
  for (int n = 0; n < kCount; ++n) {
    const TransferResult result = queue.TakeNext();
    ASSERT_TRUE(result.ok) << n << ": " << Why(result);
    ASSERT_EQ(ReadFile(Scratch()), std::to_string(n));
  }
  // A fetch that does not wait fails at the first 502.
  {
    const std::lock_guard<std::mutex> lock(mutex);
    // The next arrival becomes number 20, the first that gets a 502; 20 % 9 is 2, so it is not
    // closed instead. The lock is needed because the server's threads use the same counter.
    arrived = 19;
  }
  EXPECT_EQ(Why(Fetch(balancer.Url("/x"))), "HTTP 502");
}

// Replies come compressed when the server will; every cap counts the decoded bytes,
// so a small compressed reply that decodes past the cap fails at it.
TEST_F(DownloadTest, CompressedRepliesAreDecodedAndCappedAsDecoded) {
  std::string accepted;
  // 200,000 equal bytes compress to a tiny fraction, so the compressed reply is far below the
  // 100,000 used as a cap further down while the decoded one is twice that.
  const std::string page(200'000, 'q');
  TestHttpServer http([&](httplib::Server& server) {
    server.Get("/page", [&](const httplib::Request& request, httplib::Response& response) {
      accepted = request.get_header_value("Accept-Encoding");
      response.set_content(page, "text/plain");  // compressed by the server, as asked
    });
  });
  const TransferResult whole = transfers_.DownloadToFile(http.Url("/page"), Scratch());
  ASSERT_TRUE(whole.ok) << Why(whole);
  // Shows that the client offered compression, without which the server would send the page as it
  // is and the cap check would prove nothing about decoded bytes.
  EXPECT_EQ(accepted, "gzip, deflate");
  EXPECT_EQ(ReadFile(Scratch()), page);

  WriteFile(Scratch(), "previous reply");
  const TransferResult capped = transfers_.DownloadToFile(http.Url("/page"), Scratch(), 100'000);
  // 100,000 is no whole number of KiB, so the message names the cap in bytes.
  EXPECT_EQ(Why(capped), "the reply is larger than 100000 bytes");
  EXPECT_EQ(ReadFile(Scratch()), "previous reply");
  EXPECT_EQ(Entries(dir_), std::set<std::string>{"Mxae"});
}

}  // namespace
}  // namespace snibo
