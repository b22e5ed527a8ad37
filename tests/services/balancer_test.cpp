// The deployment of "Several instances" in the shortening service's README, as it
// stands: a real nginx with services/short_service/deploy/nginx.conf (https,
// HTTP/2, a keepalive upstream) in front of two instances of the real program on
// one database of the test's PostgreSQL cluster, spoken to with libcurl.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "before_long.h"
#include "curl_client.h"
#include "key_form_page.h"
#include "nginx_front.h"
#include "percent_encoded.h"
#include "pg_cluster.h"
#include "service_process.h"
#include "test_certificates.h"

namespace snibo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const snibo::testing::TestCertificates& Certificates() {
  static const snibo::testing::TestCertificates made = snibo::testing::MakeTestCertificates("balancer-certs");
  return made;
}

// A fresh database with an account; its URL, and the account's key.
struct Database {
  std::string url = Postgres().NewDatabase();
  std::string key = NewKey("tester");

  std::string NewKey(const std::string& login) const {
    return NewServiceKey(SNIBO_SHORT_SERVICE, {"--database", url}, login);
  }
};

std::unique_ptr<BalancedInstances> Balanced(const Database& db, int instances = 2,
                                            std::vector<std::string> options = {}) {
  options.insert(options.begin(), {"--database", db.url});
  return std::make_unique<BalancedInstances>(SNIBO_SHORT_SERVICE, instances, options, SNIBO_NGINX_CONF,
                                             Certificates().server_cert, Certificates().server_key);
}

std::string ShortenTarget(std::string_view keyword, std::string_view long_url, std::string_view login,
                          std::string_view key) {
  return "/?c=rest_api&m=shorten&version=2.0.3&format=json&shortUrl=" + PercentEncoded(keyword) +
         "&longUrl=" + PercentEncoded(long_url) + "&login=" + PercentEncoded(login) + "&apiKey=" +
         PercentEncoded(key);
}

// The end of a log, for a failure's message.
std::string Tail(const std::string& log) { return log.substr(log.size() > 4000 ? log.size() - 4000 : 0); }

CurlReply Through(const BalancedInstances& front, const std::string& target, const std::string& source = {},
                  std::vector<std::string> headers = {}) {
  return Curl({front.nginx->Url(target), Certificates().ca_cert.string(), "GET", std::move(headers), {}, source});
}

TEST(Balancer, ShortensAndRedirectsThroughNginxOverBothInstances) {
  const Database db;
  const auto front = Balanced(db);
  for (int i = 0; i < 6; ++i) {
    const std::string keyword = "through-" + std::to_string(i);
    const CurlReply made = Through(*front, ShortenTarget(keyword, "http://example.com/" + keyword, "tester", db.key));
    ASSERT_EQ(made.status, 200) << made.error << made.body;
    EXPECT_THAT(made.body, HasSubstr("\"code\":200")) << made.body;
    // The same request again, as nginx retries one on the other instance, and as the
    // round robin sends this one there: the same link, not "keyword exists".
    const CurlReply again = Through(*front, ShortenTarget(keyword, "http://example.com/" + keyword, "tester", db.key));
    EXPECT_EQ(again.body, made.body);
    EXPECT_THAT(made.body, HasSubstr("\"shorturl\":\"" + front->nginx->Url("/" + keyword) + "\""));
    const CurlReply followed = Through(*front, "/" + keyword);
    EXPECT_EQ(followed.status, 301) << followed.error;
    EXPECT_EQ(followed.Header("Location"), "http://example.com/" + keyword);
  }
  // Both instances served: the round robin reached each.
  for (const auto& instance : front->running) EXPECT_THAT(instance->output(), HasSubstr("GET /"));
  EXPECT_THAT(front->nginx->AccessLog(), Not(HasSubstr(db.key)));
}

TEST(Balancer, AHungDatabaseHoldsUpNeitherKeptRedirectsNorTheKeyPageAndShorteningsGet503UntilItAnswers) {
  const Database db;
  const auto front = Balanced(db);
  const auto shorten = [&](const std::string& keyword) {
    return Through(*front, ShortenTarget(keyword, "http://example.com/" + keyword, "tester", db.key));
  };
  ASSERT_EQ(shorten("kept").status, 200);
  // Followed on both instances (the round robin takes turns), so kept by both.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Through(*front, "/kept").status, 301);
  EXPECT_EQ(Through(*front, "/healthz").status, 200);
  {
    // Nothing here waits for the stopped database: a reply that did would not come
    // while it stays stopped.
    PausedCluster paused;
    const CurlReply refused = shorten("while-hung");
    EXPECT_EQ(refused.status, 503) << refused.error;
    EXPECT_EQ(refused.Header("Retry-After"), "1");
    for (int i = 0; i < 4; ++i) {
      const CurlReply followed = Through(*front, "/kept");
      EXPECT_EQ(followed.status, 301) << followed.error;
      EXPECT_EQ(followed.Header("Location"), "http://example.com/kept");
      EXPECT_EQ(Through(*front, "/api-docs").status, 200);
      EXPECT_EQ(Through(*front, "/healthz").status, 503);
    }
  }
  // Each instance is used again within seconds.
  EXPECT_TRUE(BeforeLong([&] { return shorten("back").status == 200; }));
  EXPECT_TRUE(BeforeLong([&] { return Through(*front, "/healthz").status == 200 && Through(*front, "/healthz").status == 200; }));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Through(*front, "/back").Header("Location"), "http://example.com/back");
}

// Everything through nginx comes from its one address: 64 clients at once must not
// meet a share of 32 connections meant for one client (502s, and nginx marking
// both instances down).
TEST(Balancer, SixtyFourClientsAtOnceGetNo502) {
  const Database db;
  const auto front = Balanced(db);
  ASSERT_EQ(Through(*front, ShortenTarget("many", "http://example.com/many", "tester", db.key)).status, 200);
  constexpr int kClients = 64;
  constexpr int kEach = 6;
  std::latch start(kClients);
  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      // Each client its own address, as clients of a balancer are.
      const std::string source = "127.0.1." + std::to_string(c + 1);
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        const std::string keyword = "many-" + std::to_string(c) + "-" + std::to_string(i);
        const CurlReply reply =
            i % 2 == 0 ? Through(*front, ShortenTarget(keyword, "http://example.com/" + keyword, "tester", db.key), source)
                       : Through(*front, "/many", source);
        const long wanted = i % 2 == 0 ? 200 : 301;
        if (reply.status != wanted || (wanted == 200 && reply.body.find("\"code\":200") == std::string::npos)) {
          const std::lock_guard lock(mutex);
          failures.push_back(std::to_string(reply.status) + " " + reply.error + " " + reply.body);
        }
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_THAT(failures, ::testing::IsEmpty()) << Tail(front->nginx->ErrorLog());
  EXPECT_THAT(front->nginx->ErrorLog(), Not(HasSubstr("no live upstreams")));
}

// nginx sends a GET that failed on one instance to the other, which may find the
// link the first made before it died: a shortening of this very batch must still
// be Success, with its own link, never "keyword exists".
TEST(Balancer, AnInstanceKilledAmidShorteningsCausesNoFalseKeywordExists) {
  const Database db;
  const auto front = Balanced(db);
  constexpr int kClients = 8;
  constexpr int kEach = 60;
  std::atomic<int> made{0};
  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      const std::string source = "127.0.2." + std::to_string(c + 1);
      for (int i = 0; i < kEach; ++i) {
        const std::string keyword = "kill-" + std::to_string(c) + "-" + std::to_string(i);
        const CurlReply reply =
            Through(*front, ShortenTarget(keyword, "http://example.com/" + keyword, "tester", db.key), source);
        if (reply.status != 200 || reply.body.find("\"code\":200") == std::string::npos ||
            reply.body.find("/" + keyword + "\"") == std::string::npos) {
          const std::lock_guard lock(mutex);
          failures.push_back(keyword + ": " + std::to_string(reply.status) + " " + reply.error + " " + reply.body);
        }
        ++made;
      }
    });
  }
  while (made < kClients * kEach / 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  front->running[0]->Stop(SIGKILL);
  for (std::thread& t : clients) t.join();
  EXPECT_THAT(failures, ::testing::IsEmpty()) << Tail(front->nginx->ErrorLog());
  // Every link made is there, once.
  EXPECT_EQ(PgCluster::Sql(db.url, "SELECT count(*) FROM links"), std::to_string(kClients * kEach));
  const CurlReply followed = Through(*front, "/kill-3-7");
  EXPECT_EQ(followed.status, 301);
  EXPECT_EQ(followed.Header("Location"), "http://example.com/kill-3-7");
}

// Through nginx each client is itself: its own wrong keys lock out only it, and a
// client on this machine gets the key form while one elsewhere does not. Straight
// to an instance, a peer that is no trusted proxy cannot pass for another client.
TEST(Balancer, EachClientIsItselfThroughNginxAndNoOneElseCanSayWhoItIs) {
  const Database db;
  // 127.0.0.2 stands for a proxy of the clients' own, trusted too: a client it
  // names is from elsewhere.
  const auto front = Balanced(db, 2, {"--trusted-proxy", "127.0.0.2"});
  const std::string wrong(64, '0');

  // A guesser at 127.0.3.1 is told to wait once each instance has counted its 10
  // failures; another client behind the same nginx still gets a plain 401.
  long got = 0;
  for (int i = 0; i < 2 * 10 + 2 && got != 429; ++i) {
    got = Through(*front, ShortenTarget("g", "http://example.com/", "guess-a", wrong), "127.0.3.1").status;
  }
  EXPECT_EQ(got, 429) << Tail(front->nginx->ErrorLog()) << front->running[0]->output();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Through(*front, ShortenTarget("g", "http://example.com/", "guess-b", wrong), "127.0.3.2").status, 401);
  }

  // The key form, for a client on this machine through nginx.
  const std::string origin = "Origin: https://127.0.0.1:" + std::to_string(front->nginx->port());
  const auto post = [&](const CurlReply& page, const std::string& login, const std::string& source,
                        std::vector<std::string> headers) {
    headers.push_back(origin);
    headers.push_back(FormCookie(page.Header("Set-Cookie")));
    const std::string token = FormToken(page.body);
    return Curl({front->nginx->Url("/api-docs"), Certificates().ca_cert.string(), "POST", headers,
                 "login=" + login + "&token=" + token, source});
  };
  const CurlReply page = Through(*front, "/api-docs", "127.0.3.3");
  ASSERT_EQ(page.status, 200) << page.error;
  const std::string token = FormToken(page.body);
  ASSERT_FALSE(token.empty()) << page.body;
  const CurlReply made = post(page, "through-form", "127.0.3.3", {});
  EXPECT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(ShownKey(made.body).size(), 64u);

  // A client elsewhere, named by the trusted 127.0.0.2, gets no form and makes nothing.
  const std::vector<std::string> elsewhere = {"X-Forwarded-For: 198.51.100.7"};
  const CurlReply stranger_page = Through(*front, "/api-docs", "127.0.0.2", elsewhere);
  EXPECT_EQ(stranger_page.status, 200);
  EXPECT_EQ(FormToken(stranger_page.body), "");
  const CurlReply other_page = Through(*front, "/api-docs", "127.0.0.2");
  const std::string other_token = FormToken(other_page.body);
  ASSERT_FALSE(other_token.empty()) << other_page.body;
  EXPECT_EQ(post(other_page, "stranger", "127.0.0.2", elsewhere).status, 403);
  EXPECT_EQ(PgCluster::Sql(db.url, "SELECT count(*) FROM accounts WHERE login = 'stranger'::bytea"), "0");

  // Straight to an instance from a peer it does not trust, the headers are words:
  // the guesser stays itself, and stays locked out whatever address it names.
  const ServiceProcess& instance = *front->running[1];
  const std::string direct = instance.base();
  long direct_got = 0;
  for (int i = 0; i < 12; ++i) {
    direct_got = Curl({direct + ShortenTarget("g", "http://example.com/", "guess-c-" + std::to_string(i), wrong), {},
                       "GET", {"X-Forwarded-For: 203.0.113." + std::to_string(i + 1), "X-Forwarded-Proto: https"},
                       {}, "127.0.3.4"})
                     .status;
  }
  EXPECT_EQ(direct_got, 429);
  // ... and a loopback peer naming a stranger is still this machine, over its own
  // scheme: its page has a form, and a post from its own http origin is taken.
  const CurlReply spoofed = Curl({direct + "/api-docs", {}, "GET", {"X-Forwarded-For: 198.51.100.7"}, {}, "127.0.3.5"});
  const std::string spoofed_token = FormToken(spoofed.body);
  ASSERT_FALSE(spoofed_token.empty()) << spoofed.body;
  EXPECT_EQ(Curl({direct + "/api-docs", {}, "POST",
                  {"X-Forwarded-For: 198.51.100.7", "X-Forwarded-Proto: https", "Origin: " + direct,
                   FormCookie(spoofed.Header("Set-Cookie"))},
                  "login=spoofer&token=" + spoofed_token, "127.0.3.5"})
                .status,
            200);
}

}  // namespace
}  // namespace snibo
