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

#include "percent_encoded.h"
#include "service_process.h"
#include "shorten/shorten_request.h"
#include "stalled_clients.h"
#include "text/scan.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <map>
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

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

struct Finished {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the program to its end (as --new-key does).
Finished RunToEnd(const std::vector<std::string>& args) {
  int out[2];
  int err[2];
  if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
  const pid_t pid = SpawnProgram(SNIBO_SHORT_SERVICE, args, out[1], err[1]);
  close(out[1]);
  close(err[1]);
  Finished result;
  std::thread err_reader([&] { result.err = ReadAll(err[0]); });
  result.out = ReadAll(out[0]);
  err_reader.join();
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A fresh key for the login in the data folder; checks what --new-key prints.
std::string NewKey(const std::string& data, const std::string& login) {
  const Finished run = RunToEnd({"--data", data, "--new-key", login});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_THAT(run.out, testing::MatchesRegex("[0-9a-f]{64}\n"));
  EXPECT_THAT(run.err, Not(HasSubstr(run.out.substr(0, 64))));
  return run.out.substr(0, 64);
}

struct Reply {
  int status = 0;
  std::string body;
  std::string location;
  std::string content_type;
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

// One GET over a fresh loopback connection, read as sent: the headers exactly as
// the service wrote them (httplib's client would decode a Location header). With a
// receive timeout, a reply that stalls for that long is cut off there.
Reply Fetch(int port, const std::string& target, std::chrono::seconds receive_timeout = {}) {
  const int sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock >= 0 && receive_timeout.count() > 0) {
    const timeval tv{static_cast<time_t>(receive_timeout.count()), 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (sock < 0 || connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (sock >= 0) close(sock);
    ADD_FAILURE() << "cannot connect for " << target;
    return {};
  }
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (send(sock, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(sock);
    ADD_FAILURE() << "cannot send " << target;
    return {};
  }
  const std::string raw = ReadAll(sock);
  close(sock);
  const std::size_t end = raw.find("\r\n\r\n");
  if (!raw.starts_with("HTTP/1.1 ") || end == std::string::npos) {
    ADD_FAILURE() << "no reply for " << target << ": " << raw;
    return {};
  }
  const std::string_view head(raw.data(), end + 2);
  return {std::stoi(raw.substr(9, 3)), raw.substr(end + 4), HeaderValue(head, "Location"),
          HeaderValue(head, "Content-Type")};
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

class ShortServiceTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    fs::remove_all("data");
    key_ = NewKey("data", "tester");
    other_key_ = NewKey("data", "other");
    service_ = new ServiceProcess(SNIBO_SHORT_SERVICE, {"--data", "data"});
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(service_->Stop(), 0);
    delete service_;
    service_ = nullptr;
  }

  static Reply Get(const std::string& target) { return Fetch(service_->port(), target); }
  static Reply Shorten(std::string_view keyword, std::string_view long_url) {
    return Get(Query(ShortenParams(keyword, long_url, "tester", key_)));
  }

  static std::string key_;
  static std::string other_key_;
  static ServiceProcess* service_;
};

std::string ShortServiceTest::key_;
std::string ShortServiceTest::other_key_;
ServiceProcess* ShortServiceTest::service_ = nullptr;

TEST_F(ShortServiceTest, EachReplyGetsItsVerdictWhateverTheUserSent) {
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

TEST_F(ShortServiceTest, ShortLinksAreFoundByTheirDecodedKeyword) {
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

TEST_F(ShortServiceTest, EmptyKeywordGetsAFreshRandomOne) {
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

TEST_F(ShortServiceTest, BadCredentialsAndMissingParametersAreRefusedBeforeAnythingElse) {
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

TEST_F(ShortServiceTest, ApiDocsIsAnHtmlPage) {
  const Reply docs = Get("/api-docs");
  EXPECT_EQ(docs.status, 200);
  EXPECT_THAT(docs.content_type, HasSubstr("text/html"));
  EXPECT_THAT(docs.body, HasSubstr("c=rest_api&amp;m=shorten"));
}

TEST_F(ShortServiceTest, OfParallelRequestsForOneKeywordExactlyOneWins) {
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
    const std::string verdict = Verdict(replies[static_cast<std::size_t>(i)].body);
    EXPECT_THAT(verdict, testing::AnyOf("Success", "ShortURL Exists")) << replies[static_cast<std::size_t>(i)].body;
    if (verdict == "Success") winners.push_back(i);
  }
  ASSERT_EQ(winners.size(), 1u);
  EXPECT_EQ(Get("/kw-race").location, "http://example.com/racer/" + std::to_string(winners[0]));
}

TEST_F(ShortServiceTest, SixtyFourStalledClientsDoNotHoldUpOthers) {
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

TEST_F(ShortServiceTest, NewKeyReplacesTheOldOneWhileTheServiceRuns) {
  const std::string old_key = NewKey("data", "rekeyed");
  const auto shorten = [](const std::string& keyword, const std::string& key) {
    return Get(Query(ShortenParams(keyword, "http://example.com/", "rekeyed", key)));
  };
  EXPECT_EQ(shorten("kw-rekey-1", old_key).status, 200);
  const std::string new_key = NewKey("data", "rekeyed");
  EXPECT_NE(new_key, old_key);
  EXPECT_EQ(shorten("kw-rekey-2", old_key).status, 401);
  EXPECT_EQ(Verdict(shorten("kw-rekey-2", new_key).body), "Success");
}

TEST(ShortServiceSecrets, KeysAppearOnlyInTheNewKeyOutput) {
  fs::remove_all("secret-data");
  const std::string key = NewKey("secret-data", "keeper");
  std::string log;
  {
    ServiceProcess service(SNIBO_SHORT_SERVICE, {"--data", "secret-data"});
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
  fs::remove_all("tmp");
  fs::create_directory("tmp");
  const std::string tmpdir = "TMPDIR=" + fs::absolute("tmp").string();
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal_number));
    ServiceProcess service(SNIBO_SHORT_SERVICE, {}, {tmpdir});
    EXPECT_FALSE(fs::is_empty("tmp"));
    EXPECT_EQ(Fetch(service.port(), "/api-docs").status, 200);
    EXPECT_EQ(service.Stop(signal_number), 0);
    EXPECT_TRUE(fs::is_empty("tmp"));
  }
}

TEST(ShortServiceProcess, RefusesBadCommandLines) {
  const std::vector<std::vector<std::string>> rows = {
      {"--new-key", "somebody"},
      {"--data", "cli-data", "--new-key", ""},
      {"--data", "cli-data", "--new-key", "bad\nlogin"},
      {"--port", "70000"},
      {"--base", "ftp://x/"},
      {"--frobnicate"},
  };
  for (const auto& args : rows) {
    SCOPED_TRACE(testing::PrintToString(args));
    const Finished run = RunToEnd(args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_FALSE(fs::exists("cli-data"));
}

}  // namespace
}  // namespace snibo
