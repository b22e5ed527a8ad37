// The stand-in shortening service, run as the real program on an ephemeral loopback
// port with a scratch data folder, driven with the requests Snibo sends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include "failure_limit.h"
#include "key_form_page.h"
#include "http_server.h"
#include "link_store.h"
#include "pg_store.h"
#include "rate_limit.h"
#include "service.h"
#include "before_long.h"
#include "percent_encoded.h"
#include "pg_cluster.h"
#include "checked_service.h"
#include "shorten/shorten_request.h"
#include "stalled_clients.h"
#include "text/scan.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace snibo {
namespace {

namespace fs = std::filesystem;

using testing::HasSubstr;
using testing::Not;


// A fresh key for the login in the store named by `where` ("--data FOLDER" or
// "--database URL"); checks what --new-key prints.
std::string NewKey(const std::vector<std::string>& where, const std::string& login) {
  std::vector<std::string> args = where;
  args.insert(args.end(), {"--new-key", login});
  const Finished run = RunToEnd(SNIBO_SHORT_SERVICE, args);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, testing::MatchesRegex("[0-9a-f]{64}\n"));
  EXPECT_THAT(run.err, Not(HasSubstr(run.out.substr(0, 64))));
  return run.out.substr(0, 64);
}

std::string NewKey(const std::string& data, const std::string& login) {
  return NewKey(std::vector<std::string>{"--data", data}, login);
}

// The stores every store test runs against: the SQLite file of --data, and a
// database of the test program's own PostgreSQL cluster.
const std::vector<std::string> kStoreKinds = {"sqlite", "postgresql"};

std::string StoreName(const testing::TestParamInfo<std::string>& info) { return info.param; }

// A fresh, empty store of that kind, as the service's options name it: "--data
// NAME" (the folder emptied), or "--database URL" of a new database.
std::vector<std::string> FreshStore(const std::string& kind, const std::string& name) {
  if (kind == "postgresql") return {"--database", Postgres().NewDatabase()};
  fs::remove_all(name);
  return {"--data", name};
}

// The browser of the key form's tests, by the cookie that its pages bind their forms to.
constexpr std::string_view kBrowser = "snibo-form=0123456789abcdef0123456789abcdef";

struct Reply {
  int status = 0;
  std::string body;
  std::string location;
  std::string content_type;
  std::string retry_after;
  // The status line and headers as sent.
  std::string head;
};

std::string HeaderValue(std::string_view head, std::string_view name) {
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
    const std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view value = line.substr(name.size() + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      return std::string(value);
    }
  }
  return "";
}

// A request as it goes on the wire. Without a Host among the headers it gets
// "Host: 127.0.0.1:PORT", as a browser at the service's address sends.
struct RawRequest {
  std::string method = "GET";
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// One request over a fresh loopback connection, read as sent: the headers exactly as
// the service wrote them (httplib's client would decode a Location header). With a
// receive timeout, a reply that stalls for that long is cut off there.
// The request comes from 127.0.0.<source>.
// With `failed`, a request that gets no reply sets it instead of failing the test.
Reply Send(int port, const RawRequest& raw, std::chrono::seconds receive_timeout = {}, int source = 1,
           bool* failed = nullptr) {
  const std::string& target = raw.target;
  const auto fail = [failed]() -> testing::AssertionResult {
    if (failed) {
      *failed = true;
      return testing::AssertionSuccess();
    }
    return testing::AssertionFailure();
  };
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock >= 0 && receive_timeout.count() > 0) {
    const timeval tv{static_cast<time_t>(receive_timeout.count()), 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + static_cast<uint32_t>(source));
  if (sock >= 0 && bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(sock);
    EXPECT_TRUE(fail()) << "cannot bind 127.0.0." << source;
    return {};
  }
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (sock < 0 || connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (sock >= 0) close(sock);
    EXPECT_TRUE(fail()) << "cannot connect for " << target;
    return {};
  }
  std::string request = raw.method + " " + target + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [name, value] : raw.headers) {
    request += name + ": " + value + "\r\n";
    has_host = has_host || strcasecmp(name.c_str(), "Host") == 0;
  }
  if (!has_host) request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!raw.body.empty() || raw.method == "POST") {
    request += "Content-Length: " + std::to_string(raw.body.size()) + "\r\n";
  }
  request += "Connection: close\r\n\r\n" + raw.body;
  if (send(sock, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(sock);
    EXPECT_TRUE(fail()) << "cannot send " << target;
    return {};
  }
  const std::string raw_reply = ReadAll(sock);
  close(sock);
  const std::size_t end = raw_reply.find("\r\n\r\n");
  if (!raw_reply.starts_with("HTTP/1.1 ") || end == std::string::npos) {
    EXPECT_TRUE(fail()) << "no reply for " << target << ": " << raw_reply;
    return {};
  }
  const std::string_view head(raw_reply.data(), end + 2);
  return {std::stoi(raw_reply.substr(9, 3)),       raw_reply.substr(end + 4),
          HeaderValue(head, "Location"),           HeaderValue(head, "Content-Type"),
          HeaderValue(head, "Retry-After"),        std::string(head)};
}

Reply Fetch(int port, const std::string& target, std::chrono::seconds receive_timeout = {}, int source = 1) {
  return Send(port, {"GET", target, {}, ""}, receive_timeout, source);
}

using Params = std::map<std::string, std::string>;

std::string Query(const Params& params) {
  std::string target = "/?";
  for (const auto& [name, value] : params) target += name + "=" + PercentEncoded(value) + "&";
  target.pop_back();
  return target;
}

Params ShortenParams(std::string_view keyword, std::string_view long_url, std::string_view login,
                     std::string_view key) {
  return {{"c", "rest_api"},        {"m", "shorten"},          {"version", "2.0.3"},
          {"format", "json"},       {"shortUrl", std::string(keyword)}, {"longUrl", std::string(long_url)},
          {"login", std::string(login)}, {"apiKey", std::string(key)}};
}

// The window's verdict on a reply, read from its first braced span.
std::string Verdict(std::string_view body) { return snibo::ClassifyReply(body).value_or("no verdict"); }

// The path of the reply's short link, or "" when it has none.
std::string ShortLinkPath(std::string_view body, int port) {
  const std::string prefix = "\"shorturl\":\"http://127.0.0.1:" + std::to_string(port);
  const std::size_t at = body.find(prefix);
  if (at == std::string_view::npos) return "";
  const std::size_t start = at + prefix.size();
  return std::string(body.substr(start, body.find('"', start) - start));
}

// One service for each kind of store, started at the first test that needs it and
// shared by the suite's tests of that kind.
class ShortServiceTest : public testing::TestWithParam<std::string> {
 protected:
  struct Running {
    std::vector<std::string> where;
    std::string key;
    std::string other_key;
    std::unique_ptr<CheckedService> service;
  };
  static std::map<std::string, Running>& Services() {
    static std::map<std::string, Running> services;
    return services;
  }

  void SetUp() override {
    Running& running = Services()[GetParam()];
    if (!running.service) {
      running.where = FreshStore(GetParam(), "data");
      running.key = NewKey(running.where, "tester");
      running.other_key = NewKey(running.where, "other");
      running.service = std::make_unique<CheckedService>(SNIBO_SHORT_SERVICE, running.where);
    }
    where_ = running.where;
    key_ = running.key;
    other_key_ = running.other_key;
    service_ = running.service.get();
  }
  static void TearDownTestSuite() {
    for (auto& [kind, running] : Services()) {
      if (running.service) {
        EXPECT_EQ(running.service->Stop(), 0) << kind;
      }
    }
    Services().clear();
  }

  Reply Get(const std::string& target) const { return Fetch(service_->port(), target); }
  Reply Shorten(std::string_view keyword, std::string_view long_url) const {
    return Get(Query(ShortenParams(keyword, long_url, "tester", key_)));
  }

  std::vector<std::string> where_;
  std::string key_;
  std::string other_key_;
  CheckedService* service_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Stores, ShortServiceTest, testing::ValuesIn(kStoreKinds), StoreName);

TEST_P(ShortServiceTest, EachReplyGetsItsVerdictWhateverTheUserSent) {
  struct Row {
    std::string keyword;
    std::string long_url;
    std::string verdict;
  };
  const Row rows[] = {
      {"kw-first", "http://example.com/a?b=1&c=%20", "Success"},
      {"kw-first", "http://example.com/other", "ShortURL Exists"},
      {"1215", "http://example.com/invalid/1215", "Success"},
      {"1215", "http://example.com/", "ShortURL Exists"},
      {"invalid", "https://invalid.example/1215", "Success"},
      {"x\"}{\"status\":1215}", "http://example.com/\"}{invalid}", "Success"},
      {"caf\xc3\xa9 au lait", "http://example.com/caf%C3%A9", "Success"},
      {"bytes \xff\xfe", "http://example.com/", "Success"},
      {"kw-ports", "HTTPS://Example.COM:8443/x", "Success"},
      {"kw-ipv6", "http://[::1]:8080/", "Success"},
      {"kw-user", "http://user:pw@example.com/", "Success"},
      // A backslash ends the host as browsers read it: this one goes to a.example.
      {"kw-backslash", "http://a.example\\@b.example/", "Success"},
      {"kw-bad", "http://\\@b.example/", "Invalid URL"},
      {"kw-bad", "ftp://example.com/", "Invalid URL"},
      {"kw-bad", "http://", "Invalid URL"},
      {"kw-bad", "https://", "Invalid URL"},
      {"kw-bad", "nohost", "Invalid URL"},
      {"kw-bad", "javascript:alert(1)", "Invalid URL"},
      {"kw-bad", "http:///path", "Invalid URL"},
      {"kw-bad", "http://:80/", "Invalid URL"},
      {"kw-bad", "http://user@/", "Invalid URL"},
      {"kw-bad", "http://example.com:99999/", "Invalid URL"},
      {"kw-bad", "http://exa mple.com/", "Invalid URL"},
      {"kw-bad", "http://example.com/\r\nSet-Cookie: x=1", "Invalid URL"},
      {"kw-bad", "", "Invalid URL"},
      {"a/b", "http://example.com/", "Invalid URL"},
      {"a?b", "http://example.com/", "Invalid URL"},
      {"a#b", "http://example.com/", "Invalid URL"},
      {"a%41", "http://example.com/", "Invalid URL"},
      {"..", "http://example.com/", "Invalid URL"},
      {"tab\there", "http://example.com/", "Invalid URL"},
      {std::string(201, 'k'), "http://example.com/", "Invalid URL"},
      {"api-docs", "http://example.com/", "ShortURL Exists"},
      {"healthz", "http://example.com/", "ShortURL Exists"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("keyword [" + row.keyword + "] long URL [" + row.long_url + "]");
    const Reply reply = Shorten(row.keyword, row.long_url);
    ASSERT_EQ(reply.status, 200);
    EXPECT_THAT(reply.content_type, HasSubstr("application/json"));
    EXPECT_EQ(Verdict(reply.body), row.verdict) << reply.body;
    EXPECT_THAT(snibo::TextBetween(reply.body, "{", "}"), testing::StartsWith("\"status\":{\"code\":"));
    if (row.verdict == "Success") {
      const std::string path = ShortLinkPath(reply.body, service_->port());
      EXPECT_EQ(Get(path).location, row.long_url) << path;
    }
  }
  // The keyword taken first keeps its link.
  EXPECT_EQ(Get("/kw-first").location, "http://example.com/a?b=1&c=%20");
  EXPECT_EQ(Get("/kw-bad").status, 404);
}

// A balancer sends a shortening that failed or timed out on one instance to another,
// which may find the link the first made: the same login asking again for the same
// keyword and long URL gets its link again, from any instance. Anyone else, or
// another long URL, still finds the keyword taken.
TEST_P(ShortServiceTest, TheSameRequestAgainGetsItsLinkAgainAndAnyOtherFindsTheKeywordTaken) {
  const std::string long_url = "http://example.com/again?x=1";
  const Reply first = Shorten("kw-again", long_url);
  ASSERT_EQ(Verdict(first.body), "Success") << first.body;
  const Reply again = Shorten("kw-again", long_url);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, first.body);
  const CheckedService second(SNIBO_SHORT_SERVICE, where_);
  const Reply elsewhere = Fetch(second.port(), Query(ShortenParams("kw-again", long_url, "tester", key_)));
  EXPECT_EQ(Verdict(elsewhere.body), "Success") << elsewhere.body;
  EXPECT_THAT(elsewhere.body, HasSubstr("/kw-again\""));

  struct Row {
    std::string long_url;
    std::string login;
    std::string key;
  };
  for (const Row& row : {Row{long_url, "other", other_key_}, Row{"http://example.com/again?x=2", "tester", key_},
                         Row{"http://example.com/again?x=1 ", "tester", key_}, Row{"HTTP://example.com/again?x=1", "tester", key_}}) {
    SCOPED_TRACE(row.login + " " + row.long_url);
    const Reply taken = Get(Query(ShortenParams("kw-again", row.long_url, row.login, row.key)));
    EXPECT_EQ(taken.status, 200);
    EXPECT_THAT(taken.body, testing::StartsWith("{\"status\":{\"code\":")) << taken.body;
    EXPECT_NE(Verdict(taken.body), "Success") << taken.body;
  }
  EXPECT_EQ(Verdict(Get(Query(ShortenParams("kw-again", long_url, "other", other_key_))).body), "ShortURL Exists");
  EXPECT_EQ(Get("/kw-again").location, long_url);
  // The service's own page is no one's link, whoever asks.
  EXPECT_EQ(Verdict(Shorten("api-docs", "http://example.com/").body), "ShortURL Exists");
}

TEST_P(ShortServiceTest, ShortLinksAreFoundByTheirDecodedKeyword) {
  ASSERT_EQ(Verdict(Shorten("two words", "http://example.com/2w").body), "Success");
  ASSERT_EQ(Verdict(Shorten("\xc3\xbc", "http://example.com/\xc3\xbc").body), "Success");
  struct Row {
    std::string target;
    int status;
    std::string location;
  };
  const Row rows[] = {
      {"/two%20words", 301, "http://example.com/2w"},
      {"/two%2520words", 404, ""},
      {"/%C3%BC", 301, "http://example.com/%C3%BC"},
      {"/two%20words/x", 404, ""},
      {"/never-made", 404, ""},
      {"/kw-first/", 404, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    const Reply reply = Get(row.target);
    EXPECT_EQ(reply.status, row.status);
    EXPECT_EQ(reply.location, row.location);
  }
}

TEST_P(ShortServiceTest, EmptyKeywordGetsAFreshRandomOne) {
  const Reply first = Shorten("", "http://example.com/random-1");
  const Reply second = Shorten("", "http://example.com/random-2");
  ASSERT_EQ(Verdict(first.body), "Success") << first.body;
  ASSERT_EQ(Verdict(second.body), "Success") << second.body;
  const std::string first_path = ShortLinkPath(first.body, service_->port());
  const std::string second_path = ShortLinkPath(second.body, service_->port());
  EXPECT_THAT(first_path, testing::MatchesRegex("/[a-z0-9]{8}"));
  EXPECT_NE(first_path, second_path);
  EXPECT_EQ(Get(first_path).location, "http://example.com/random-1");
  EXPECT_EQ(Get(second_path).location, "http://example.com/random-2");
}

TEST_P(ShortServiceTest, BadCredentialsAndMissingParametersAreRefusedBeforeAnythingElse) {
  struct Row {
    std::string name;
    Params changes;
    std::vector<std::string> dropped;
    int status;
  };
  const Row rows[] = {
      {"unknown login", {{"login", "nobody"}}, {}, 401},
      {"wrong key", {{"apiKey", std::string(64, '0')}}, {}, 401},
      {"empty key", {{"apiKey", ""}}, {}, 401},
      {"another account's key", {{"apiKey", other_key_}}, {}, 401},
      {"key in upper case", {{"apiKey", "X"}}, {}, 401},
      {"wrong key, bad long URL", {{"apiKey", "nope"}, {"longUrl", "nohost"}}, {}, 401},
      {"wrong key, keyword taken", {{"apiKey", "nope"}, {"shortUrl", "kw-first"}}, {}, 401},
      {"no c", {}, {"c"}, 400},
      {"no m", {}, {"m"}, 400},
      {"no shortUrl", {}, {"shortUrl"}, 400},
      {"no longUrl", {}, {"longUrl"}, 400},
      {"no login", {}, {"login"}, 400},
      {"no apiKey", {}, {"apiKey"}, 400},
      {"other c", {{"c", "admin"}}, {}, 400},
      {"other m", {{"m", "expand"}}, {}, 400},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Params params = ShortenParams("kw-refused", "http://example.com/refused", "tester", key_);
    for (const auto& [name, value] : row.changes) params[name] = value;
    if (params["apiKey"] == "X") params["apiKey"] = key_.substr(0, 10) + "ABCDEF" + key_.substr(16);
    for (const std::string& name : row.dropped) params.erase(name);
    const Reply reply = Get(Query(params));
    EXPECT_EQ(reply.status, row.status) << reply.body;
    EXPECT_THAT(reply.body, Not(HasSubstr("kw-")));
    EXPECT_THAT(reply.body, Not(HasSubstr("example.com")));
  }
  EXPECT_EQ(Get("/kw-refused").status, 404);
  EXPECT_EQ(Get("/").status, 400);
  // The same request with the right key goes through.
  EXPECT_EQ(Verdict(Shorten("kw-refused", "http://example.com/refused").body), "Success");
}

TEST_P(ShortServiceTest, ApiDocsIsAnHtmlPage) {
  const Reply docs = Get("/api-docs");
  EXPECT_EQ(docs.status, 200);
  EXPECT_THAT(docs.content_type, HasSubstr("text/html"));
  EXPECT_THAT(docs.body, HasSubstr("c=rest_api&amp;m=shorten"));
}

TEST_P(ShortServiceTest, OfParallelRequestsForOneKeywordExactlyOneWins) {
  constexpr int kClients = 16;
  std::vector<Reply> replies(kClients);
  std::latch start(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      start.arrive_and_wait();
      replies[static_cast<std::size_t>(i)] = Shorten("kw-race", "http://example.com/racer/" + std::to_string(i));
    });
  }
  for (std::thread& t : clients) t.join();
  std::vector<int> winners;
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(replies[static_cast<std::size_t>(i)].status, 200) << replies[static_cast<std::size_t>(i)].body;
    const std::string verdict = Verdict(replies[static_cast<std::size_t>(i)].body);
    EXPECT_THAT(verdict, testing::AnyOf("Success", "ShortURL Exists")) << replies[static_cast<std::size_t>(i)].body;
    if (verdict == "Success") winners.push_back(i);
  }
  ASSERT_EQ(winners.size(), 1u);
  EXPECT_EQ(Get("/kw-race").location, "http://example.com/racer/" + std::to_string(winners[0]));
}

TEST_P(ShortServiceTest, SixtyFourStalledClientsDoNotHoldUpOthers) {
  StalledClients stalled(service_->port(), 64);
  // A service with no thread to spare would answer only once it had dropped
  // stalled clients; the receive timeout makes a starved one fail here instead of
  // hanging.
  const Reply reply = Fetch(service_->port(),
                            Query(ShortenParams("kw-stalled", "http://example.com/stalled", "tester", key_)),
                            std::chrono::seconds(5));
  EXPECT_EQ(stalled.Dropped(), 0) << "the reply waited for stalled clients to be dropped";
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"status\":{\"code\":200,\"text\":\"OK\"},\"shorturl\":\"http://127.0.0.1:" +
                            std::to_string(service_->port()) +
                            "/kw-stalled\",\"url\":{\"keyword\":\"kw-stalled\",\"long\":\"http://example.com/stalled\"}}");
  EXPECT_EQ(Get("/kw-stalled").location, "http://example.com/stalled");
}

TEST_P(ShortServiceTest, NewKeyReplacesTheOldOneWhileTheServiceRuns) {
  const std::string old_key = NewKey(where_, "rekeyed");
  const auto shorten = [this](const std::string& keyword, const std::string& key) {
    return Get(Query(ShortenParams(keyword, "http://example.com/", "rekeyed", key)));
  };
  EXPECT_EQ(shorten("kw-rekey-1", old_key).status, 200);
  const std::string new_key = NewKey(where_, "rekeyed");
  EXPECT_NE(new_key, old_key);
  EXPECT_EQ(shorten("kw-rekey-2", old_key).status, 401);
  EXPECT_EQ(Verdict(shorten("kw-rekey-2", new_key).body), "Success");
}

TEST(ShortServiceSecrets, KeysAppearOnlyInTheNewKeyOutput) {
  fs::remove_all("secret-data");
  const std::string key = NewKey("secret-data", "keeper");
  std::string log;
  {
    CheckedService service(SNIBO_SHORT_SERVICE, {"--data", "secret-data"});
    for (const std::string& k : {key, key.substr(0, 63) + "0"}) {
      Fetch(service.port(), Query(ShortenParams("kw-secret", "http://example.com/", "keeper", k)));
    }
    EXPECT_EQ(Fetch(service.port(), "/kw-secret").status, 301);
    EXPECT_EQ(service.Stop(), 0);
    log = service.output();
  }
  EXPECT_THAT(log, HasSubstr("GET /"));
  EXPECT_THAT(log, Not(HasSubstr(key.substr(0, 16))));
  EXPECT_THAT(log, Not(HasSubstr("apiKey")));
  for (const auto& entry : fs::directory_iterator("secret-data")) {
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_THAT(bytes, Not(HasSubstr(key.substr(0, 16))));
  }
}

TEST(ShortServiceProcess, EndsCleanlyOnEachStopSignalAndRemovesItsScratchFolder) {
  ExpectCleanEndOnEachStopSignal(SNIBO_SHORT_SERVICE, {}, [](int port) { EXPECT_EQ(Fetch(port, "/api-docs").status, 200); });
}

// Why this machine cannot listen on "::" and take IPv4 clients there as
// ::ffff:a.b.c.d, or "" when it can.
std::string DualStackProblem() {
  const int sock = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  const int v6only = 0;
  const bool ok = sock >= 0 && setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) == 0 &&
                  bind(sock, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
  const int error = errno;
  if (sock >= 0) close(sock);
  return ok ? "" : std::string("[::]:0 cannot be bound as a dual-stack socket: ") + strerror(error);
}

TEST(ShortServiceGuessing, WrongKeysAreToldToWaitButAGoodKeyAlwaysGoesThrough) {
  // A guess: a key (good or wrong) for a login, from 127.0.0.<source>.
  struct Guess {
    int source;
    std::string login;
    bool good_key;
  };
  struct Row {
    std::string name;
    std::string listen;
    // Wrong keys sent first, past the limit of their address or login.
    std::vector<Guess> guessing;
    // Then each of these, with the status it gets.
    std::vector<std::pair<Guess, int>> then;
  };
  const int limit = short_service::FailureLimit::kFailures;
  std::vector<Guess> one_address;
  std::vector<Guess> one_login;
  for (int i = 0; i <= limit; ++i) {
    one_address.push_back({50, "nobody-" + std::to_string(i), false});
    one_login.push_back({50 + i % 3, "owner", false});
  }
  const std::vector<std::pair<Guess, int>> after_one_address = {
      {{50, "owner", true}, 200},   // the address's own good key
      {{50, "owner", false}, 429},  // its wrong one waits
      {{50, "nobody-0", false}, 429},
      {{51, "owner", false}, 401},  // another address is on its own
      {{51, "owner", true}, 200},
  };
  const Row rows[] = {
      {"one address, many logins", "127.0.0.1", one_address, after_one_address},
      {"one login, from .50, .51 and .52", "127.0.0.1", one_login,
       {
           {{50, "owner", true}, 200},
           {{53, "owner", true}, 200},
           {{53, "owner", false}, 429},  // the login waits, from any address
           {{51, "somebody", false}, 401},
           {{52, "owner", true}, 200},
       }},
      // An IPv4 client of a dual-stack socket is ::ffff:127.0.0.50; it counts as
      // 127.0.0.50, so .51 (the same /64 as an IPv6 address) is on its own.
      {"one address, many logins, on a dual-stack socket", "::", one_address, after_one_address},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.listen == "::") {
      // A kernel without IPv6 has no dual-stack socket to test; one with it must give one.
      if (!fs::exists("/proc/net/if_inet6")) GTEST_SKIP() << "no IPv6 in this kernel: " << row.name << " not run";
      const std::string problem = DualStackProblem();
      ASSERT_EQ(problem, "") << "IPv6 is there, but";
    }
    const std::string data = "guess-data";
    fs::remove_all(data);
    const std::string key = NewKey(data, "owner");
    CheckedService service(SNIBO_SHORT_SERVICE, {"--data", data, "--listen", row.listen});
    int keyword = 0;
    const auto send = [&](const Guess& guess) {
      const std::string with_key = guess.good_key ? key : std::string(64, '0');
      return Fetch(service.port(),
                   Query(ShortenParams("kw-guess-" + std::to_string(++keyword), "http://example.com/", guess.login,
                                       with_key)),
                   {}, guess.source);
    };
    for (std::size_t i = 0; i < row.guessing.size(); ++i) {
      // The guess after the limit is the first one told to wait.
      EXPECT_EQ(send(row.guessing[i]).status, i < static_cast<std::size_t>(limit) ? 401 : 429) << "guess " << i;
    }
    for (const auto& [guess, status] : row.then) {
      SCOPED_TRACE(testing::Message() << "from 127.0.0." << guess.source << " for " << guess.login
                                      << (guess.good_key ? " with the good key" : " with a wrong key"));
      const Reply reply = send(guess);
      EXPECT_EQ(reply.status, status);
      if (status == 200) {
        EXPECT_EQ(Verdict(reply.body), "Success");
      }
      if (status == 429) {
        // Told how long, in JSON that opens with its status.
        EXPECT_THAT(reply.body, testing::StartsWith("{\"status\":{\"code\":429,"));
        ASSERT_FALSE(reply.retry_after.empty());
        EXPECT_GE(std::stoi(reply.retry_after), 1);
        EXPECT_LE(std::stoi(reply.retry_after), 60);
      }
    }
  }
}

// The 32-byte digests that keys have been stored as.
std::string Pbkdf2(const std::string& key, const std::string& salt, int rounds) {
  std::string digest(32, '\0');
  PKCS5_PBKDF2_HMAC(key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), rounds, EVP_sha256(), 32,
                    reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

std::string Sha256(const std::string& bytes) {
  std::string digest(32, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

struct StoredKey {
  std::string salt;
  std::string hash;
  int rounds = -1;
};

StoredKey ReadStoredKey(const std::string& db_path, const std::string& login) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "SELECT salt, key_hash, rounds FROM accounts WHERE login = ?1", -1, &s, nullptr);
  sqlite3_bind_blob(s, 1, login.data(), static_cast<int>(login.size()), SQLITE_TRANSIENT);
  StoredKey stored;
  if (sqlite3_step(s) == SQLITE_ROW) {
    const auto bytes = [s](int column) {
      return std::string(static_cast<const char*>(sqlite3_column_blob(s, column)),
                         static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
    };
    stored = {bytes(0), bytes(1), sqlite3_column_int(s, 2)};
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return stored;
}

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    hex += kDigits[static_cast<unsigned char>(c) >> 4];
    hex += kDigits[static_cast<unsigned char>(c) & 0xf];
  }
  return hex;
}

std::string Unhex(std::string_view hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return bytes;
}

// The login's key as the store named by `where` holds it (rounds -1: no account).
StoredKey ReadStoredKey(const std::vector<std::string>& where, const std::string& login) {
  if (where[0] == "--data") return ReadStoredKey(where[1] + "/links.db", login);
  const std::string row = PgCluster::Sql(
      where[1], "SELECT encode(salt, 'hex') || ' ' || encode(key_hash, 'hex') || ' ' || rounds FROM accounts "
                "WHERE login = '\\x" + Hex(login) + "'::bytea");
  if (row.empty()) return {};
  const std::size_t first = row.find(' ');
  const std::size_t second = row.find(' ', first + 1);
  return {Unhex(row.substr(0, first)), Unhex(row.substr(first + 1, second - first - 1)),
          std::stoi(row.substr(second + 1))};
}

// Stores the login's key as an earlier build did.
void WriteStoredKey(const std::vector<std::string>& where, const std::string& login, const StoredKey& stored) {
  if (where[0] == "--data") {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((where[1] + "/links.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "UPDATE accounts SET salt = ?1, key_hash = ?2, rounds = ?3 WHERE login = ?4", -1, &s,
                       nullptr);
    sqlite3_bind_blob(s, 1, stored.salt.data(), static_cast<int>(stored.salt.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(s, 2, stored.hash.data(), static_cast<int>(stored.hash.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(s, 3, stored.rounds);
    sqlite3_bind_blob(s, 4, login.data(), static_cast<int>(login.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_finalize(s);
    sqlite3_close(db);
    return;
  }
  PgCluster::Sql(where[1], "UPDATE accounts SET salt = '\\x" + Hex(stored.salt) + "', key_hash = '\\x" +
                               Hex(stored.hash) + "', rounds = " + std::to_string(stored.rounds) +
                               " WHERE login = '\\x" + Hex(login) + "'::bytea");
}

// A store of the kind named by `where`, opened in this process.
std::unique_ptr<short_service::Store> OpenStore(const std::vector<std::string>& where) {
  if (where[0] == "--database") return std::make_unique<short_service::PgStore>(where[1]);
  fs::create_directories(where[1]);
  return std::make_unique<short_service::LinkStore>(where[1] + "/links.db");
}

// Store tests that run against each kind of store.
class StoreTest : public testing::TestWithParam<std::string> {};
INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, testing::ValuesIn(kStoreKinds), StoreName);

TEST_P(StoreTest, AKeyStoredWithPbkdf2MovesToSha256OnItsNextGoodRequest) {
  const std::vector<std::string> where = FreshStore(GetParam(), "legacy-data");
  const std::string key = NewKey(where, "veteran");
  // New keys are stored as SHA-256 of salt and key.
  const StoredKey fresh = ReadStoredKey(where, "veteran");
  EXPECT_EQ(fresh.rounds, 0);
  EXPECT_EQ(fresh.hash, Sha256(fresh.salt + key));
  // The account as an earlier build stored it: PBKDF2 with 4096 rounds.
  const std::string salt(16, '\x5a');
  WriteStoredKey(where, "veteran", {salt, Pbkdf2(key, salt, 4096), 4096});
  CheckedService service(SNIBO_SHORT_SERVICE, where);
  const auto shorten = [&](const std::string& keyword, const std::string& with_key) {
    return Fetch(service.port(), Query(ShortenParams(keyword, "http://example.com/", "veteran", with_key)));
  };
  EXPECT_EQ(shorten("kw-legacy-0", std::string(64, 'f')).status, 401);
  EXPECT_EQ(ReadStoredKey(where, "veteran").rounds, 4096);
  EXPECT_EQ(Verdict(shorten("kw-legacy-1", key).body), "Success");
  const StoredKey moved = ReadStoredKey(where, "veteran");
  EXPECT_EQ(moved.rounds, 0);
  EXPECT_EQ(moved.hash, Sha256(moved.salt + key));
  EXPECT_EQ(Verdict(shorten("kw-legacy-2", key).body), "Success");
  EXPECT_EQ(shorten("kw-legacy-3", std::string(64, 'f')).status, 401);
}

TEST(ShortServiceProcess, AFileSizeLimitGivesFailedRequestsNotAnEnd) {
  fs::remove_all("small-data");
  const std::string key = NewKey("small-data", "filler");
  // The service starts under a limit of 256 KiB a file, which its links pass soon.
  rlimit old_limit{};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  rlimit small = old_limit;
  small.rlim_cur = 256 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::optional<CheckedService> service;
  try {
    service.emplace(SNIBO_SHORT_SERVICE, std::vector<std::string>{"--data", "small-data"});
  } catch (...) {
    setrlimit(RLIMIT_FSIZE, &old_limit);
    throw;
  }
  setrlimit(RLIMIT_FSIZE, &old_limit);
  const std::string long_url = "http://example.com/" + std::string(4000, 'u');
  int stored = 0;
  int failed = 0;
  for (int i = 0; i < 1000 && failed == 0; ++i) {
    const Reply reply = Fetch(service->port(), Query(ShortenParams("kw-fill-" + std::to_string(i), long_url,
                                                                   "filler", key)));
    if (reply.status == 500) {
      ++failed;
      EXPECT_EQ(reply.body, "{\"status\":{\"code\":500,\"text\":\"internal error\"}}");
    } else {
      ASSERT_EQ(Verdict(reply.body), "Success") << reply.status;
      ++stored;
    }
  }
  EXPECT_EQ(failed, 1);
  EXPECT_GT(stored, 0);
  // The service goes on: what it stored is still there.
  EXPECT_EQ(Fetch(service->port(), "/kw-fill-0").location, long_url);
  EXPECT_EQ(Fetch(service->port(), "/api-docs").status, 200);
  EXPECT_EQ(service->Stop(), 0);
}

// The key form on /api-docs, through the service's handler with a store of its own.
class KeyFormTest : public testing::Test {
 protected:
  // A fresh folder for the test's store.
  static std::string FreshStore() {
    fs::remove_all("form-data");
    fs::create_directory("form-data");
    return "form-data/links.db";
  }

  static services::Request Get(std::string peer, std::string_view cookie = kBrowser) {
    services::Request request{"GET", "/api-docs", {{"Host", "127.0.0.1:8702"}}, "", std::move(peer), {}};
    if (!cookie.empty()) request.headers.emplace_back("Cookie", cookie);
    return request;
  }
  static services::Request Post(std::string body, std::string peer = "127.0.0.1", std::string_view cookie = kBrowser) {
    services::Request request{"POST",
                              "/api-docs",
                              {{"Host", "127.0.0.1:8702"}, {"Content-Type", "application/x-www-form-urlencoded"}},
                              std::move(body),
                              std::move(peer),
                              {}};
    if (!cookie.empty()) request.headers.emplace_back("Cookie", cookie);
    return request;
  }
  // The token in a page's form, or "" when it has no form.
  static std::string Token(const services::Reply& page) {
    const std::string before = "name=\"token\" value=\"";
    const std::size_t at = page.body.find(before);
    if (at == std::string::npos) return "";
    return page.body.substr(at + before.size(), page.body.find('"', at + before.size()) - at - before.size());
  }

  short_service::LinkStore store_{FreshStore()};
  short_service::ShortService service_{store_, "http://127.0.0.1:8702/",
                                      short_service::OwnNames(false, "127.0.0.1", 8702)};
};

TEST_F(KeyFormTest, ThePageOfThisMachineMakesAKeyOnceForItsToken) {
  const services::Reply page = service_.Handle(Get("127.0.0.1"));
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("<form method=\"post\" action=\"/api-docs\">"));
  const std::string token = Token(page);
  ASSERT_THAT(token, testing::MatchesRegex("[0-9a-f]{48}"));
  EXPECT_NE(Token(service_.Handle(Get("::1"))), token);

  const services::Reply made = service_.Handle(Post("login=new+user%21&token=" + token));
  EXPECT_EQ(made.status, 200);
  const std::string key_before = "<code id=\"key\">";
  const std::size_t at = made.body.find(key_before);
  ASSERT_NE(at, std::string::npos) << made.body;
  const std::string key = made.body.substr(at + key_before.size(), 64);
  EXPECT_THAT(key, testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_TRUE(store_.CheckKey("new user!", key));
  EXPECT_THAT(made.headers, testing::Contains(std::pair<std::string, std::string>("Cache-Control", "no-store")));
  // The token is good once.
  EXPECT_EQ(service_.Handle(Post("login=new+user%21&token=" + token)).status, 403);
  EXPECT_TRUE(store_.CheckKey("new user!", key));
}

TEST_F(KeyFormTest, RefusesEveryOtherPostAndMakesNothing) {
  short_service::LinkStore other_store("form-data/other.db");
  short_service::ShortService other_service(other_store, "http://127.0.0.1:8702/",
                                            short_service::OwnNames(false, "127.0.0.1", 8702));
  const std::string good = Token(service_.Handle(Get("127.0.0.1")));
  struct Row {
    std::string name;
    services::Request request;
    int status;
  };
  const Row rows[] = {
      {"no token", Post("login=mallory"), 403},
      {"an empty token", Post("login=mallory&token="), 403},
      {"a made-up token", Post("login=mallory&token=" + std::string(48, '0')), 403},
      {"another page's token", Post("login=mallory&token=" + Token(other_service.Handle(Get("127.0.0.1")))), 403},
      {"another machine", Post("login=mallory&token=" + good, "192.168.5.5"), 403},
      {"no cookie", Post("login=mallory&token=" + good, "127.0.0.1", ""), 403},
      {"another browser's cookie",
       Post("login=mallory&token=" + good, "127.0.0.1", "snibo-form=fedcba9876543210fedcba9876543210"), 403},
      {"a bad login", Post("login=bad%0Alogin&token=" + Token(service_.Handle(Get("127.0.0.1")))), 400},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const services::Reply reply = service_.Handle(row.request);
    EXPECT_EQ(reply.status, row.status);
    EXPECT_THAT(reply.body, Not(testing::ContainsRegex("[0-9a-f]{64}")));
  }
  EXPECT_EQ(ReadStoredKey("form-data/links.db", "mallory").rounds, -1);
  // Another machine sees the page without its form, even under the service's name.
  for (const std::string peer : {"10.1.2.3", "::ffff:10.1.2.3", "2001:db8::1"}) {
    SCOPED_TRACE(peer);
    const services::Reply remote = service_.Handle(Get(peer));
    EXPECT_EQ(remote.status, 200);
    EXPECT_THAT(remote.body, Not(HasSubstr("<form")));
  }
}

TEST_F(KeyFormTest, TheKeyPageEscapesWhatItShows) {
  const std::string token = Token(service_.Handle(Get("127.0.0.1")));
  const services::Reply made =
      service_.Handle(Post("login=%3Cb%3E%22%26%27%FF&token=" + token));
  EXPECT_EQ(made.status, 200);
  EXPECT_THAT(made.body, HasSubstr("<code>&lt;b&gt;&quot;&amp;&#39;\xEF\xBF\xBD</code>"));
}

TEST_F(KeyFormTest, OneClientsPageLoadsPushOutNoOtherClientsToken) {
  struct Row {
    std::string name;
    std::string owner;                 // whose token must survive
    std::vector<std::string> loaders;  // who then load the page, each `loads` times
    int loads;
  };
  const Row rows[] = {
      {"another IPv4 address", "127.0.0.1", {"127.0.0.2"}, 300},
      {"the IPv6 loopback", "127.0.0.1", {"::1"}, 300},
      {"an IPv4 address against the IPv6 one", "::1", {"::ffff:127.0.0.9"}, 300},
      {"more clients than fit, each loading its most", "127.0.0.1",
       [] {
         std::vector<std::string> many;
         for (int i = 2; i < 40; ++i) many.push_back("127.0.1." + std::to_string(i));
         return many;
       }(),
       20},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string token = Token(service_.Handle(Get(row.owner)));
    ASSERT_FALSE(token.empty());
    std::string newest;
    for (const std::string& loader : row.loaders) {
      for (int i = 0; i < row.loads; ++i) newest = Token(service_.Handle(Get(loader)));
    }
    const std::string login = "owner of " + row.name;
    EXPECT_EQ(service_.Handle(Post("login=" + PercentEncoded(login) + "&token=" + token, row.owner)).status, 200);
    EXPECT_TRUE(ReadStoredKey("form-data/links.db", login).rounds != -1);
    // The loaders' own newest token still works too.
    EXPECT_EQ(service_.Handle(Post("login=" + PercentEncoded("loader of " + row.name) + "&token=" + newest)).status,
              200);
  }
}

TEST(FormTokens, ATokenIsGoodOnceForItsBrowserAndItsLifeWhateverIsIssuedAfterIt) {
  short_service::FormTokens tokens;
  const auto start = short_service::FormTokens::Clock::now();
  const std::string first = tokens.Issue("browser", start);
  // Any number of pages shown to others, or to the same browser, push out nothing.
  std::string later;
  for (int i = 0; i < 10000; ++i) later = tokens.Issue(i % 2 ? "browser" : "other " + std::to_string(i), start);
  EXPECT_FALSE(tokens.Take(first, "other browser", start));
  EXPECT_FALSE(tokens.Take(first, "", start));
  EXPECT_TRUE(tokens.Take(first, "browser", start));
  EXPECT_FALSE(tokens.Take(first, "browser", start));
  // A token changed in any byte is no token.
  std::string changed = later;
  changed[20] = changed[20] == '0' ? '1' : '0';
  EXPECT_FALSE(tokens.Take(changed, "browser", start));
  // And only for its life.
  EXPECT_FALSE(tokens.Take(later, "browser", start + short_service::FormTokens::kLife));
  EXPECT_FALSE(tokens.Take("", "browser", start));
}

TEST_F(KeyFormTest, RequestsThatAreNoPageInAWindowGetNoFormAndVoidNoOthers) {
  const services::Reply page = service_.Handle(Get("127.0.0.1"));
  const std::string token = Token(page);
  ASSERT_FALSE(token.empty());
  EXPECT_THAT(page.headers, testing::Contains(testing::Pair("Set-Cookie", testing::StartsWith(std::string(kBrowser) +
                                                                                               "; Path=/api-docs"))));
  // Another site's page with images of the form, frames of it, fetches: as browsers
  // name them.
  const std::vector<std::vector<std::pair<std::string, std::string>>> embedded = {
      {{"Sec-Fetch-Dest", "image"}, {"Sec-Fetch-Mode", "no-cors"}},
      {{"Sec-Fetch-Dest", "iframe"}, {"Sec-Fetch-Mode", "navigate"}},
      {{"Sec-Fetch-Dest", "empty"}, {"Sec-Fetch-Mode", "cors"}},
      {{"Sec-Fetch-Mode", "no-cors"}},
  };
  for (int i = 0; i < 300; ++i) {
    services::Request request = Get("127.0.0.1", i % 2 ? kBrowser : "");
    for (const auto& header : embedded[static_cast<std::size_t>(i) % embedded.size()]) request.headers.push_back(header);
    const services::Reply reply = service_.Handle(request);
    EXPECT_EQ(reply.status, 200);
    EXPECT_THAT(reply.body, Not(HasSubstr("<form")));
    EXPECT_THAT(reply.headers, Not(testing::Contains(testing::Key("Set-Cookie"))));
  }
  // A page opened in a window, as a browser says it, still gets its form.
  services::Request opened = Get("127.0.0.1");
  opened.headers.insert(opened.headers.end(), {{"Sec-Fetch-Dest", "document"}, {"Sec-Fetch-Mode", "navigate"}});
  EXPECT_FALSE(Token(service_.Handle(opened)).empty());
  // The first page's form is still good.
  EXPECT_EQ(service_.Handle(Post("login=after+images&token=" + token)).status, 200);
}

TEST_F(KeyFormTest, HeadOfThePageIssuesNoToken) {
  services::Request head = Get("127.0.0.1");
  head.method = "HEAD";
  const services::Reply reply = service_.Handle(head);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(Token(reply), "");
  EXPECT_THAT(reply.body, Not(HasSubstr("<form")));
  // A token shown before outlasts any number of them.
  const std::string token = Token(service_.Handle(Get("127.0.0.1")));
  for (int i = 0; i < 300; ++i) service_.Handle(head);
  EXPECT_EQ(service_.Handle(Post("login=after+heads&token=" + token)).status, 200);
}

// The key form of the real service, asked from this machine under names and from
// pages that are its own or not: a page of another site that reaches it (its name
// made to resolve to 127.0.0.1, or a form posted across sites) gets no form and
// makes no account.
TEST(ShortServiceKeyForm, IsOnlyForTheServicesOwnNamesAndOrigin) {
  fs::remove_all("origin-data");
  CheckedService service(SNIBO_SHORT_SERVICE, {"--data", "origin-data", "--public-name", "Links.Example",
                                               "--public-name", "proxy.example:8443"});
  const std::string port = std::to_string(service.port());
  const std::string other_port = std::to_string(service.port() == 65535 ? 1 : service.port() + 1);
  const std::string own = "127.0.0.1:" + port;
  struct Row {
    std::string host;
    std::string origin;          // none when empty
    std::string sec_fetch_site;  // none when empty
    bool form;                   // whether GET /api-docs under that Host has the form
    int post;                    // the status of a POST with a good token
  };
  const Row rows[] = {
      // Names: the service's own, with its port.
      {own, "", "", true, 200},
      {"localhost:" + port, "", "", true, 200},
      {"LocalHost:" + port, "", "", true, 200},
      {"[::1]:" + port, "", "", true, 200},
      {"links.example:" + port, "", "", true, 200},
      {"LINKS.EXAMPLE:" + port, "", "", true, 200},
      {"proxy.example:8443", "", "", true, 200},
      // Names that are not its own, or not at its port.
      {"127.0.0.1", "", "", false, 403},
      {"127.0.0.1:" + other_port, "", "", false, 403},
      {"localhost", "", "", false, 403},
      {"rebound.attacker.example:" + port, "", "", false, 403},
      {"127.0.0.1.attacker.example:" + port, "", "", false, 403},
      {"links.example:80", "", "", false, 403},
      {"proxy.example:" + port, "", "", false, 403},
      {"user@127.0.0.1:" + port, "", "", false, 403},
      {"127.0.0.1:" + port + "/", "", "", false, 403},
      // Origins: the page's own is taken, any other refused.
      {own, "http://" + own, "", true, 200},
      {"localhost:" + port, "http://LOCALHOST:" + port, "", true, 200},
      {own, "http://" + own, "same-origin", true, 200},
      {own, "", "same-origin", true, 200},
      {own, "", "none", true, 200},
      {own, "null", "", true, 403},
      {own, "http://localhost:" + port, "", true, 403},
      {own, "https://" + own, "", true, 403},
      {own, "http://127.0.0.1", "", true, 403},
      {own, "http://rebound.attacker.example:" + port, "", true, 403},
      {own, "http://" + own + "/api-docs", "", true, 403},
      {own, "", "cross-site", true, 403},
      {own, "", "same-site", true, 403},
      {own, "http://" + own, "cross-site", true, 403},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "Host " << row.host << ", Origin " << row.origin << ", Sec-Fetch-Site "
                                    << row.sec_fetch_site);
    const std::string login = "login-" + std::to_string(++n);
    const Reply page = Send(service.port(), {"GET", "/api-docs", {{"Host", row.host}}, ""});
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(FormToken(page.body).empty(), !row.form);
    EXPECT_EQ(page.body.find("<form") != std::string::npos, row.form);

    // A good token, from the page under the service's own address.
    const std::string token =
        FormToken(Send(service.port(), {"GET", "/api-docs", {{"Host", own}, {"Cookie", std::string(kBrowser)}}, ""}).body);
    ASSERT_THAT(token, testing::MatchesRegex("[0-9a-f]{48}"));
    RawRequest post{"POST", "/api-docs",
                    {{"Host", row.host}, {"Content-Type", "application/x-www-form-urlencoded"}, {"Cookie", std::string(kBrowser)}},
                    "login=" + login + "&token=" + token};
    if (!row.origin.empty()) post.headers.emplace_back("Origin", row.origin);
    if (!row.sec_fetch_site.empty()) post.headers.emplace_back("Sec-Fetch-Site", row.sec_fetch_site);
    const Reply made = Send(service.port(), post);
    EXPECT_EQ(made.status, row.post) << made.body;
    const std::string key = ShownKey(made.body);
    if (row.post == 200) {
      EXPECT_THAT(key, testing::MatchesRegex("[0-9a-f]{64}"));
      EXPECT_EQ(Verdict(Fetch(service.port(), Query(ShortenParams("", "http://example.com/", login, key))).body),
                "Success");
    } else {
      EXPECT_EQ(key, "");
      EXPECT_EQ(ReadStoredKey("origin-data/links.db", login).rounds, -1) << "an account was made";
    }
  }
}

TEST(ShortServiceKeyForm, MakesKeysForNewLoginsOnlyAndNewKeyStillReplacesOne) {
  fs::remove_all("rekey-data");
  const std::string old_key = NewKey("rekey-data", "owner");
  CheckedService service(SNIBO_SHORT_SERVICE, {"--data", "rekey-data"});
  const auto post = [&](const std::string& login) {
    const std::string token =
        FormToken(Send(service.port(), {"GET", "/api-docs", {{"Cookie", std::string(kBrowser)}}, ""}).body);
    return Send(service.port(), {"POST", "/api-docs",
                                 {{"Content-Type", "application/x-www-form-urlencoded"}, {"Cookie", std::string(kBrowser)}},
                                 "login=" + login + "&token=" + token});
  };
  int keyword = 0;
  const auto shorten = [&](const std::string& login, const std::string& key) {
    return Fetch(service.port(), Query(ShortenParams("kw-form-" + std::to_string(++keyword), "http://example.com/",
                                                     login, key)));
  };
  // The page says what the form will and will not do.
  const Reply page = Fetch(service.port(), "/api-docs");
  EXPECT_THAT(page.body, HasSubstr("new login only"));
  EXPECT_THAT(page.body, HasSubstr("--new-key LOGIN"));

  // An existing login: 409, and its key is what it was.
  const Reply taken = post("owner");
  EXPECT_EQ(taken.status, 409);
  EXPECT_THAT(taken.body, HasSubstr("--new-key"));
  EXPECT_EQ(ShownKey(taken.body), "");
  EXPECT_EQ(Verdict(shorten("owner", old_key).body), "Success");

  // A new login gets a key once; asking again for it is a 409 as well.
  const Reply made = post("newcomer");
  EXPECT_EQ(made.status, 200);
  const std::string new_key = ShownKey(made.body);
  EXPECT_EQ(post("newcomer").status, 409);
  EXPECT_EQ(Verdict(shorten("newcomer", new_key).body), "Success");

  // Re-keying is --new-key's, while the service runs.
  const std::string replaced = NewKey("rekey-data", "owner");
  EXPECT_EQ(shorten("owner", old_key).status, 401);
  EXPECT_EQ(Verdict(shorten("owner", replaced).body), "Success");
}

TEST_P(StoreTest, OfManyConnectionsAddingOneLoginAtOnceExactlyOneGetsAKey) {
  const std::vector<std::string> where = FreshStore(GetParam(), "contest-data");
  constexpr int kStores = 4;
  std::vector<std::unique_ptr<short_service::Store>> stores;
  for (int i = 0; i < kStores; ++i) stores.push_back(OpenStore(where));
  std::vector<std::optional<std::string>> keys(kStores);
  {
    std::latch start(kStores);
    std::vector<std::jthread> threads;
    for (int i = 0; i < kStores; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        keys[i] = stores[i]->AddAccount("contested");
      });
    }
  }
  std::vector<std::string> made;
  for (const auto& key : keys) {
    if (key) made.push_back(*key);
  }
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(stores[0]->CheckKey("contested", made[0]));
  // Later ones are refused as well, and leave the key as it is.
  EXPECT_EQ(stores[1]->AddAccount("contested"), std::nullopt);
  EXPECT_TRUE(stores[2]->CheckKey("contested", made[0]));
  // NewKey, what --new-key runs, still replaces it: the new key works at once
  // everywhere, and the old one stops working on every store as soon as it hears
  // of the change (PostgreSQL tells the others).
  const std::string replaced = stores[3]->NewKey("contested");
  EXPECT_TRUE(stores[0]->CheckKey("contested", replaced));
  EXPECT_FALSE(stores[3]->CheckKey("contested", made[0]));
  EXPECT_TRUE(BeforeLong([&] { return !stores[0]->CheckKey("contested", made[0]); }));
}

// Instances of the service on one store, as behind a load balancer.
TEST_P(StoreTest, OfThirtyTwoRequestsForOneKeywordOverTwoInstancesExactlyOneMakesALink) {
  const std::vector<std::string> where = FreshStore(GetParam(), "twin-data");
  const std::string key = NewKey(where, "tester");
  const CheckedService first(SNIBO_SHORT_SERVICE, where);
  const CheckedService second(SNIBO_SHORT_SERVICE, where);
  constexpr int kClients = 32;
  std::vector<Reply> replies(kClients);
  {
    std::latch start(kClients);
    std::vector<std::jthread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        start.arrive_and_wait();
        replies[static_cast<std::size_t>(i)] =
            Fetch((i % 2 ? first : second).port(),
                  Query(ShortenParams("kw-twin", "http://example.com/twin/" + std::to_string(i), "tester", key)));
      });
    }
  }
  std::vector<int> winners;
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(replies[static_cast<std::size_t>(i)].status, 200) << replies[static_cast<std::size_t>(i)].body;
    const std::string verdict = Verdict(replies[static_cast<std::size_t>(i)].body);
    EXPECT_THAT(verdict, testing::AnyOf("Success", "ShortURL Exists")) << replies[static_cast<std::size_t>(i)].body;
    if (verdict == "Success") winners.push_back(i);
  }
  ASSERT_EQ(winners.size(), 1u);
  const std::string winner = "http://example.com/twin/" + std::to_string(winners[0]);
  EXPECT_EQ(Fetch(first.port(), "/kw-twin").location, winner);
  EXPECT_EQ(Fetch(second.port(), "/kw-twin").location, winner);
}

// Writers shortening fresh keywords through services, each keeping the links it was
// told were made, until stopped.
class Writers {
 public:
  Writers(int count, std::function<int(int writer)> port_of, std::string key) {
    for (int w = 0; w < count; ++w) {
      threads_.emplace_back([this, w, port_of, key] {
        for (int n = 0; !stop_; ++n) {
          const std::string keyword = "kw-w" + std::to_string(w) + "-" + std::to_string(n);
          const std::string url = "http://example.com/" + keyword;
          bool failed = false;
          const Reply reply = Send(port_of(w), {"GET", Query(ShortenParams(keyword, url, "tester", key)), {}, ""},
                                   std::chrono::seconds(30), 1, &failed);
          const std::lock_guard lock(mutex_);
          if (!failed && reply.status == 200 && Verdict(reply.body) == "Success") {
            made_.emplace_back(keyword, url);
          } else if (!failed && reply.status != 503) {
            unexpected_.push_back(std::to_string(reply.status) + " " + reply.body);
          } else {
            ++refused_;
          }
          if (failed || reply.status == 503) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      });
    }
  }
  ~Writers() { Stop(); }

  void Stop() {
    stop_ = true;
    threads_.clear();
  }
  std::size_t Made() {
    const std::lock_guard lock(mutex_);
    return made_.size();
  }
  int Refused() {
    const std::lock_guard lock(mutex_);
    return refused_;
  }
  // Waits until `count` links have been made, at most a minute (a hang).
  bool WaitForMade(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (Made() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // After Stop.
  const std::vector<std::pair<std::string, std::string>>& made() const { return made_; }
  const std::vector<std::string>& unexpected() const { return unexpected_; }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> made_;
  std::vector<std::string> unexpected_;
  int refused_ = 0;
  std::vector<std::jthread> threads_;
};

// That every link made is in the PostgreSQL database at `url`, with its long URL.
void ExpectEveryLinkStored(const std::string& url, const std::vector<std::pair<std::string, std::string>>& made) {
  for (const auto& [keyword, long_url] : made) {
    ASSERT_EQ(PgCluster::Sql(url, "SELECT convert_from(long_url, 'UTF8') FROM links WHERE keyword = '\\x" +
                                      Hex(keyword) + "'::bytea"),
              long_url)
        << keyword;
  }
}

TEST_P(StoreTest, EveryAcknowledgedLinkSurvivesTheKillOfAnInstanceMidBurst) {
  const std::vector<std::string> where = FreshStore(GetParam(), "burst-data");
  const std::string key = NewKey(where, "tester");
  CheckedService survivor(SNIBO_SHORT_SERVICE, where);
  CheckedService victim(SNIBO_SHORT_SERVICE, where);
  const int ports[] = {survivor.port(), victim.port()};
  Writers writers(8, [&ports](int w) { return ports[w % 2]; }, key);
  ASSERT_TRUE(writers.WaitForMade(100));
  EXPECT_EQ(victim.Stop(SIGKILL), -1);
  const std::size_t at_kill = writers.Made();
  ASSERT_TRUE(writers.WaitForMade(at_kill + 100));
  writers.Stop();
  EXPECT_THAT(writers.unexpected(), testing::IsEmpty());
  EXPECT_GT(writers.Refused(), 0) << "no request went to the killed instance";
  for (const auto& [keyword, url] : writers.made()) {
    ASSERT_EQ(Fetch(survivor.port(), "/" + keyword).location, url) << keyword;
  }
}

// Faults of PostgreSQL itself: a database out of reach at start, or lost while the
// service runs.
TEST(ShortServicePostgres, ADatabaseOutOfReachAtStartGivesOneLineAndStatus1) {
  fs::create_directories("no-server");
  // (A password in the URL is refused before anything is tried: see
  // RefusesADatabaseUrlWithAPasswordAndNeverShowsOne.)
  const std::string url = "postgresql://snibo@/links?host=" + fs::absolute("no-server").string() + "&port=5432";
  const std::vector<std::vector<std::string>> rows = {
      {"--port", "0", "--database", url},
      {"--database", url, "--new-key", "someone"},
  };
  for (const auto& args : rows) {
    SCOPED_TRACE(testing::PrintToString(args));
    const Finished run = RunToEnd(SNIBO_SHORT_SERVICE, args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, testing::MatchesRegex("snibo-short-service: cannot reach the database: [^\n]+\n"));
  }
}

TEST(ShortServicePostgres, CopyToTakesEveryLinkAndAccountAndRefusesADatabaseWithLinks) {
  fs::remove_all("copy-data");
  std::string key;
  {
    const std::string made = NewKey("copy-data", "mover");
    short_service::LinkStore from("copy-data/links.db");
    ASSERT_TRUE(from.Add("kw-one", "http://example.com/1", "mover"));
    ASSERT_TRUE(from.Add("bytes \xff", "http://example.com/\xc3\xbc", "mover"));
    ASSERT_TRUE(from.Add("kw-three", "http://example.com/3", "mover"));
    key = made;
  }
  NewKey("copy-data", "second");
  const std::string url = Postgres().NewDatabase();
  const Finished copied = RunToEnd(SNIBO_SHORT_SERVICE, {"--data", "copy-data", "--copy-to", url});
  EXPECT_EQ(copied.exit_code, 0) << copied.err;
  EXPECT_EQ(copied.out, "copied 3 links and 2 accounts\n");

  {
    CheckedService service(SNIBO_SHORT_SERVICE, {"--database", url});
    EXPECT_EQ(Fetch(service.port(), "/kw-one").location, "http://example.com/1");
    EXPECT_EQ(Fetch(service.port(), "/bytes%20%FF").location, "http://example.com/%C3%BC");
    EXPECT_EQ(Fetch(service.port(), "/kw-three").location, "http://example.com/3");
    const auto shorten = [&](const std::string& keyword) {
      return Verdict(Fetch(service.port(), Query(ShortenParams(keyword, "http://example.com/", "mover", key))).body);
    };
    EXPECT_EQ(shorten("kw-one"), "ShortURL Exists");
    EXPECT_EQ(shorten("kw-four"), "Success");
  }
  const Finished again = RunToEnd(SNIBO_SHORT_SERVICE, {"--data", "copy-data", "--copy-to", url});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_THAT(again.err, HasSubstr("already holds 4 links"));
  EXPECT_EQ(PgCluster::Sql(url, "SELECT count(*) FROM links"), "4");
}

TEST(ShortServicePostgres, AnImmediateStopOfPostgresGives503ThenTheServiceReconnectsAndLosesNoLink) {
  const std::string url = Postgres().NewDatabase();
  const std::string key = NewKey({"--database", url}, "tester");
  CheckedService service(SNIBO_SHORT_SERVICE, {"--database", url});
  const auto shorten = [&](const std::string& keyword) {
    return Fetch(service.port(), Query(ShortenParams(keyword, "http://example.com/" + keyword, "tester", key)));
  };
  ASSERT_EQ(Verdict(shorten("kw-served").body), "Success");
  ASSERT_EQ(Verdict(shorten("kw-made").body), "Success");
  EXPECT_EQ(Fetch(service.port(), "/kw-served").status, 301);

  Writers writers(4, [&service](int) { return service.port(); }, key);
  ASSERT_TRUE(writers.WaitForMade(50));
  Postgres().Stop("immediate");
  const int refused_at_stop = writers.Refused();
  // Redirects it has served come from memory; what needs the database gets 503.
  EXPECT_EQ(Fetch(service.port(), "/kw-served").location, "http://example.com/kw-served");
  const Reply lost = Fetch(service.port(), "/kw-never-made");
  EXPECT_EQ(lost.status, 503);
  EXPECT_EQ(lost.retry_after, "1");
  EXPECT_EQ(shorten("kw-while-down").status, 503);
  Postgres().Start();
  // Back within the backoff's longest interval and a few tries; a minute is a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (shorten("kw-back").status != 200 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Fetch(service.port(), "/kw-back").location, "http://example.com/kw-back");
  const std::size_t made = writers.Made();
  ASSERT_TRUE(writers.WaitForMade(made + 20));
  writers.Stop();
  EXPECT_GT(writers.Refused(), refused_at_stop) << "no writer met the stopped database";
  EXPECT_THAT(writers.unexpected(), testing::IsEmpty());
  ExpectEveryLinkStored(url, writers.made());
}

TEST(ShortServicePostgres, AHungDatabaseHoldsUpNeitherKeptRedirectsNorTheKeyPageAndShorteningsGet503UntilItAnswers) {
  const std::string url = Postgres().NewDatabase();
  const std::string key = NewKey({"--database", url}, "tester");
  ServiceProcess service(SNIBO_SHORT_SERVICE, {"--database", url});
  // Nothing here waits for the stopped database: a reply that did would not come
  // while it stays stopped, and the receive timeout ends the wait.
  const auto get = [&](const std::string& target) { return Fetch(service.port(), target, std::chrono::seconds(30)); };
  const auto shorten = [&](const std::string& keyword, const std::string& with_key) {
    return get(Query(ShortenParams(keyword, "http://example.com/" + keyword, "tester", with_key)));
  };
  ASSERT_EQ(Verdict(shorten("kw-kept", key).body), "Success");
  ASSERT_EQ(Verdict(shorten("kw-followed", key).body), "Success");
  const Reply never_kept = shorten("kw-never-followed", key);
  ASSERT_EQ(Verdict(never_kept.body), "Success");
  EXPECT_EQ(get("/kw-followed").status, 301);
  EXPECT_EQ(get("/healthz").status, 200);

  // Writers busy on every server thread, then the database stops under them.
  Writers writers(8, [&service](int) { return service.port(); }, key);
  ASSERT_TRUE(writers.WaitForMade(50));
  {
    PausedCluster paused;
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(get("/kw-kept").location, "http://example.com/kw-kept");
      EXPECT_EQ(get("/kw-followed").location, "http://example.com/kw-followed");
      EXPECT_EQ(get("/api-docs").status, 200);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const Reply refused = shorten("kw-while-hung", key);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.retry_after, "1");
    writers.Stop();
    // The health address says so, which is no error of the service's.
    const std::size_t said = service.output().size();
    const Reply health = get("/healthz");
    EXPECT_EQ(health.status, 503);
    EXPECT_EQ(health.retry_after, "1");
    EXPECT_THAT(service.output().substr(said), Not(HasSubstr("snibo-short-service:")));
    EXPECT_THAT(service.output().substr(said), HasSubstr("GET /healthz 503"));
  }
  // Answering again, it is used again within seconds.
  EXPECT_TRUE(BeforeLong([&] { return shorten("kw-back", key).status == 200; }));
  EXPECT_EQ(get("/healthz").status, 200);
  EXPECT_EQ(get("/kw-never-followed").location, "http://example.com/kw-never-followed");
  EXPECT_GT(writers.Refused(), 0) << "no writer met the stopped database";
  EXPECT_THAT(writers.unexpected(), testing::IsEmpty());
  ExpectEveryLinkStored(url, writers.made());
}

TEST(ShortServicePostgres, AReKeyedOrRemovedAccountStopsWorkingOnEveryInstance) {
  const std::string url = Postgres().NewDatabase();
  const std::string key = NewKey({"--database", url}, "tester");
  ServiceProcess first(SNIBO_SHORT_SERVICE, {"--database", url});
  ServiceProcess second(SNIBO_SHORT_SERVICE, {"--database", url});
  int made = 0;
  const auto shorten = [&](const ServiceProcess& service, const std::string& with_key) {
    const std::string keyword = "kw-" + std::to_string(++made);
    return Fetch(service.port(), Query(ShortenParams(keyword, "http://example.com/" + keyword, "tester", with_key)));
  };
  for (const ServiceProcess* service : {&first, &second}) {
    ASSERT_EQ(Verdict(shorten(*service, key).body), "Success");
  }
  // A new key from another process works at once on both; the old one stops.
  const std::string replaced = NewKey({"--database", url}, "tester");
  for (const ServiceProcess* service : {&first, &second}) {
    EXPECT_EQ(Verdict(shorten(*service, replaced).body), "Success");
    EXPECT_TRUE(BeforeLong([&] { return shorten(*service, key).status == 401; }));
  }
  // Removed while every session of the database is cut off, the instances' own
  // watching connections among them: what they missed meanwhile is not kept.
  PgCluster::Sql(url,
                 "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                 "WHERE datname = current_database() AND pid <> pg_backend_pid()");
  PgCluster::Sql(url, "DELETE FROM accounts WHERE login = convert_to('tester', 'UTF8')");
  for (const ServiceProcess* service : {&first, &second}) {
    EXPECT_TRUE(BeforeLong([&] { return shorten(*service, replaced).status == 401; }));
  }
}

TEST_P(ShortServiceTest, TheHealthAddressAnswers200WhileTheStoreAnswers) {
  EXPECT_EQ(Get("/healthz").status, 200);
  EXPECT_EQ(Send(service_->port(), {"HEAD", "/healthz", {}, ""}).status, 200);
  EXPECT_EQ(Send(service_->port(), {"POST", "/healthz", {}, ""}).status, 405);
}

TEST(FailureLimit, CountsInWindowsOfAMinutePerAddressAndPerLogin) {
  using short_service::FailureLimit;
  FailureLimit limit;
  const FailureLimit::Clock::time_point start{};
  const auto at = [&](int seconds) { return start + std::chrono::seconds(seconds); };
  for (int i = 0; i < FailureLimit::kFailures; ++i) {
    EXPECT_EQ(limit.AddressWait("2001:db8:1:2::7", at(i)), 0);
    limit.Failed("2001:db8:1:2::7", "login-" + std::to_string(i % 2), at(i));
  }
  // The window started with the first failure, at 0 s.
  EXPECT_EQ(limit.AddressWait("2001:db8:1:2::7", at(15)), 45);
  // An IPv6 client counts by its /64; other networks and addresses do not.
  EXPECT_EQ(limit.AddressWait("2001:db8:1:2:ffff::1", at(15)), 45);
  EXPECT_EQ(limit.AddressWait("2001:db8:1:3::7", at(15)), 0);
  EXPECT_EQ(limit.AddressWait("127.0.0.1", at(15)), 0);
  // Each login had five failures of the ten.
  EXPECT_EQ(limit.LoginWait("login-0", at(15)), 0);
  // When the minute is over, the address starts afresh.
  EXPECT_EQ(limit.AddressWait("2001:db8:1:2::7", at(60)), 0);
  limit.Failed("2001:db8:1:2::7", "login-0", at(60));
  EXPECT_EQ(limit.AddressWait("2001:db8:1:2::7", at(61)), 0);
  // So does login-0, whose failures from many addresses add up.
  for (int i = 0; i < FailureLimit::kFailures - 1; ++i) limit.Failed("10.0.0." + std::to_string(i), "login-0", at(61));
  EXPECT_EQ(limit.LoginWait("login-0", at(61)), 59);
  EXPECT_EQ(limit.AddressWait("10.0.0.1", at(61)), 0);
}

TEST(FailureLimit, AnIpv4ClientOfADualStackSocketCountsAsItsIpv4Address) {
  using short_service::FailureLimit;
  // Each row: the address failures come from, and addresses that share its count
  // or do not.
  struct Row {
    std::string failing;
    std::vector<std::string> same;
    std::vector<std::string> other;
  };
  const Row rows[] = {
      {"::ffff:192.0.2.7", {"192.0.2.7", "::FFFF:192.0.2.7", "::ffff:c000:207"}, {"192.0.2.8", "::ffff:192.0.2.8", "::1"}},
      {"192.0.2.7", {"::ffff:192.0.2.7"}, {"::ffff:192.0.2.6", "::192.0.2.7"}},
      {"2001:db8::1", {"2001:db8::ffff:1"}, {"::ffff:32.1.13.184", "2001:db8:0:1::1"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.failing);
    FailureLimit limit;
    const FailureLimit::Clock::time_point now{};
    for (int i = 0; i < FailureLimit::kFailures; ++i) limit.Failed(row.failing, "login-" + std::to_string(i), now);
    EXPECT_EQ(limit.AddressWait(row.failing, now), 60);
    for (const std::string& address : row.same) EXPECT_EQ(limit.AddressWait(address, now), 60) << address;
    for (const std::string& address : row.other) EXPECT_EQ(limit.AddressWait(address, now), 0) << address;
  }
}

TEST(RateLimit, AdmitsABurstOfTheRateThenOneEachIntervalPerLogin) {
  using short_service::RateLimit;
  // Each step: `times` shortenings for the login at `at_ms` after the start, each
  // getting `wait` (0: admitted).
  struct Step {
    std::string login;
    int at_ms;
    int times;
    int wait;
  };
  struct Row {
    std::string name;
    int per_second;
    std::vector<Step> steps;
  };
  const Row rows[] = {
      {"five a second",
       5,
       {{"a", 0, 5, 0},
        {"a", 0, 2, 1},
        {"b", 0, 5, 0},  // another login has its own bucket
        {"a", 199, 1, 1},
        {"a", 200, 1, 0},  // a fifth of a second gives one back
        {"a", 200, 1, 1},
        {"a", 1200, 5, 0},  // a second of quiet fills the bucket, no more
        {"a", 1200, 1, 1}}},
      {"one a second", 1, {{"a", 0, 1, 0}, {"a", 999, 1, 1}, {"a", 1000, 1, 0}, {"a", 5000, 1, 0}, {"a", 5000, 1, 1}}},
      {"refused ones are not counted", 2, {{"a", 0, 2, 0}, {"a", 100, 50, 1}, {"a", 500, 1, 0}, {"a", 500, 1, 1}}},
      {"no limit", 0, {{"a", 0, 1000, 0}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RateLimit limit(row.per_second);
    const RateLimit::Clock::time_point start{};
    for (const Step& step : row.steps) {
      for (int i = 0; i < step.times; ++i) {
        EXPECT_EQ(limit.Admit(step.login, start + std::chrono::milliseconds(step.at_ms)), step.wait)
            << step.login << " at " << step.at_ms << " ms, #" << i;
      }
    }
  }
}

TEST(RateLimit, KeepsAtMostItsLoginsAndForgetsThoseWhoseBucketIsFull) {
  using short_service::RateLimit;
  RateLimit limit(1);
  const RateLimit::Clock::time_point start{};
  for (std::size_t i = 0; i < RateLimit::kTracked; ++i) ASSERT_EQ(limit.Admit("login-" + std::to_string(i), start), 0);
  // Every kept login is busy for a second: a new one waits for room.
  EXPECT_EQ(limit.Admit("one-more", start), 1);
  EXPECT_EQ(limit.Admit("login-0", start), 1);
  // A second on, every bucket is full again; forgetting them lets the new one in,
  // and a forgotten login starts afresh.
  const auto later = start + std::chrono::seconds(1);
  EXPECT_EQ(limit.Admit("one-more", later), 0);
  EXPECT_EQ(limit.Admit("one-more", later), 1);
  EXPECT_EQ(limit.Admit("login-0", later), 0);
}

TEST(ShortServiceRate, ALoginPastItsRateIsToldToWaitMakesNothingAndOthersGoOn) {
  const std::string data = "rate-data";
  fs::remove_all(data);
  const std::string busy_key = NewKey(data, "busy");
  const std::string calm_key = NewKey(data, "calm");
  CheckedService service(SNIBO_SHORT_SERVICE, {"--data", data, "--rate-per-key", "5"});
  const auto shorten = [&](const std::string& keyword, const std::string& login, const std::string& key) {
    return Fetch(service.port(), Query(ShortenParams(keyword, "http://example.com/" + keyword, login, key)));
  };
  // Wrong keys get their own reply and take nothing from the login's rate.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(shorten("kw-wrong-" + std::to_string(i), "busy", "nope").status, 401);

  // 20 shortenings of "busy" and 5 of "calm" at once.
  struct Sent {
    std::string keyword;
    std::string login;
    Reply reply;
  };
  std::vector<Sent> sent;
  for (int i = 0; i < 20; ++i) sent.push_back({"kw-busy-" + std::to_string(i), "busy", {}});
  for (int i = 0; i < 5; ++i) sent.push_back({"kw-calm-" + std::to_string(i), "calm", {}});
  std::latch start(static_cast<std::ptrdiff_t>(sent.size()));
  std::vector<std::thread> clients;
  const auto began = std::chrono::steady_clock::now();
  for (Sent& one : sent) {
    clients.emplace_back([&] {
      start.arrive_and_wait();
      one.reply = shorten(one.keyword, one.login, one.login == "busy" ? busy_key : calm_key);
    });
  }
  for (std::thread& client : clients) client.join();
  const auto took = std::chrono::steady_clock::now() - began;

  int made = 0;
  int longest_wait = 0;
  for (const Sent& one : sent) {
    SCOPED_TRACE(one.keyword);
    const Reply& reply = one.reply;
    if (one.login == "calm") {
      EXPECT_EQ(Verdict(reply.body), "Success") << reply.status << " " << reply.body;
      continue;
    }
    if (reply.status == 200) {
      EXPECT_EQ(Verdict(reply.body), "Success") << reply.body;
      EXPECT_EQ(Fetch(service.port(), "/" + one.keyword).status, 301);
      ++made;
      continue;
    }
    ASSERT_EQ(reply.status, 429) << reply.body;
    EXPECT_THAT(reply.body, testing::StartsWith("{\"status\":{\"code\":429,")) << reply.body;
    EXPECT_THAT(reply.content_type, HasSubstr("application/json"));
    ASSERT_FALSE(reply.retry_after.empty()) << reply.head;
    const int wait = std::stoi(reply.retry_after);
    EXPECT_GE(wait, 1);
    longest_wait = std::max(longest_wait, wait);
    EXPECT_EQ(Fetch(service.port(), "/" + one.keyword).status, 404);
  }
  // The bucket holds 5 and gains 5 a second back while the burst is under way.
  const auto refilled = 5 * std::chrono::ceil<std::chrono::milliseconds>(took).count() / 1000;
  EXPECT_GE(made, 5);
  EXPECT_LE(made, 5 + refilled) << "the burst took " << std::chrono::duration<double>(took).count() << " s";

  // Told to wait, and having waited that long, the login goes on.
  ASSERT_GE(longest_wait, 1) << "no shortening of the burst was refused";
  std::this_thread::sleep_for(std::chrono::seconds(longest_wait));
  EXPECT_EQ(Verdict(shorten("kw-busy-after", "busy", busy_key).body), "Success");
}

TEST(ShortServiceProcess, RefusesBadCommandLines) {
  const std::vector<std::vector<std::string>> rows = {
      {"--new-key", "somebody"},
      {"--data", "cli-data", "--new-key", ""},
      {"--data", "cli-data", "--new-key", "bad\nlogin"},
      {"--port", "70000"},
      {"--base", "ftp://x/"},
      {"--frobnicate"},
      {"--tls-cert", "cert.pem"},
      {"--tls-key", "key.pem"},
      {"--public-name", "links.example/path"},
      {"--public-name", "links.example:99999"},
      {"--public-name", ""},
      {"--rate-per-key", "0"},
      {"--rate-per-key", "1000001"},
      {"--rate-per-key", "-5"},
      {"--rate-per-key", "+5"},
      {"--rate-per-key", "5/s"},
      {"--rate-per-key", ""},
      {"--access-log", ""},
      {"--trusted-proxy", "10.0.0.5/8"},
      {"--trusted-proxy", "links.example"},
      {"--trusted-proxy", "10.0.0.0/33"},
  };
  for (const auto& args : rows) {
    SCOPED_TRACE(testing::PrintToString(args));
    const Finished run = RunToEnd(SNIBO_SHORT_SERVICE, args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_FALSE(fs::exists("cli-data"));
}

// A password on the command line is readable by every user of the machine for as
// long as the service runs: a URL that holds one is refused, with libpq's own ways
// named, and no message shows it, not even libpq's reasons for a URL it cannot
// read (they quote the URL).
TEST(ShortServiceProcess, RefusesADatabaseUrlWithAPasswordAndNeverShowsOne) {
  const std::string url = Postgres().NewDatabase();
  struct Row {
    std::vector<std::string> args;
    bool names_the_ways;
  };
  const std::vector<Row> rows = {
      {{"--database", "postgresql://snibo:s3cretPW@localhost/links"}, true},
      {{"--database", "postgres://snibo:s3cretPW@/links?host=/tmp"}, true},
      {{"--database", "postgresql://snibo@localhost/links?password=s3cretPW"}, true},
      {{"--database", "postgresql://snibo@localhost/links?sslmode=disable&password=s3cretPW"}, true},
      {{"--data", "pw-data", "--copy-to", "postgresql://snibo:s3cretPW@localhost/links"}, true},
      {{"--database", "postgresql://snibo:s3cretPW@localhost/links", "--new-key", "someone"}, true},
      // URLs libpq cannot read, whose reasons would quote the password.
      {{"--database", "postgresql://snibo:s3cret%zzPW@localhost/links"}, false},
      {{"--database", "postgresql://snibo:s3cretPW@[::1/links"}, false},
      {{"--database", "postgresql://snibo:s3cretPW@localhost/links?x"}, false},
      {{"--database", "postgresql://snibo:s3cretPW@localhost/links?s3cretPW=1"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.args));
    const Finished run = RunToEnd(SNIBO_SHORT_SERVICE, row.args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, Not(HasSubstr("s3cret"))) << run.err;
    if (row.names_the_ways) {
      for (const char* way : {"~/.pgpass", "PGPASSFILE", "PGPASSWORD", "service"}) EXPECT_THAT(run.err, HasSubstr(way));
    }
  }
  EXPECT_FALSE(fs::exists("pw-data"));
  // Without one, the URL is taken; the password would come from libpq's own places.
  const CheckedService service(SNIBO_SHORT_SERVICE, {"--database", url});
  EXPECT_EQ(Fetch(service.port(), "/nothing-here").status, 404);
  // An empty password is no secret.
  const std::string empty_password = "postgresql://snibo:@/" + url.substr(url.find("@/") + 2);
  const CheckedService also(SNIBO_SHORT_SERVICE, {"--database", empty_password});
  EXPECT_EQ(Fetch(also.port(), "/nothing-here").status, 404);
}

// Each request is a line on stderr by default; --access-log sends the lines to a
// file (appended to) or nowhere, with the query, which holds the key, never written.
TEST(ShortServiceProcess, TheAccessLogGoesToStderrToAFileOrNowhereAndNeverHoldsTheKey) {
  fs::remove_all("log-data");
  const std::string key = NewKey("log-data", "logger");
  const std::string shorten = Query(ShortenParams("kw-logged", "http://example.com/logged", "logger", key));
  const auto serve = [&](const std::vector<std::string>& log_option) {
    std::vector<std::string> args = {"--data", "log-data"};
    args.insert(args.end(), log_option.begin(), log_option.end());
    CheckedService service(SNIBO_SHORT_SERVICE, args);
    EXPECT_EQ(Fetch(service.port(), shorten).status, 200);
    EXPECT_EQ(Fetch(service.port(), "/kw-logged").status, 301);
    EXPECT_EQ(Fetch(service.port(), "/nothing-here").status, 404);
    EXPECT_EQ(service.Stop(), 0);
    return service.output();
  };
  for (const std::vector<std::string>& option : {std::vector<std::string>{}, {"--access-log", "-"}}) {
    const std::string said = serve(option);
    EXPECT_THAT(said, HasSubstr("GET /?... 200\nGET /kw-logged 301\nGET /nothing-here 404\n"));
    EXPECT_THAT(said, Not(HasSubstr(key)));
  }
  EXPECT_THAT(serve({"--access-log", "off"}), Not(HasSubstr("GET /")));
  {
    std::ofstream("access.log") << "kept line\n";
  }
  EXPECT_THAT(serve({"--access-log", "access.log"}), Not(HasSubstr("GET /")));
  std::ifstream in("access.log");
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, "kept line\nGET /?... 200\nGET /kw-logged 301\nGET /nothing-here 404\n");
  // A log that cannot be opened ends the service before it serves.
  fs::create_directories("log-folder");
  const Finished refused = RunToEnd(SNIBO_SHORT_SERVICE, {"--port", "0", "--data", "log-data", "--access-log", "log-folder"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err, HasSubstr("--access-log log-folder"));
  EXPECT_THAT(refused.out, Not(HasSubstr("listening")));
}

}  // namespace
}  // namespace snibo
