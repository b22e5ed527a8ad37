// The deployment of "Several instances" in the shortening service's README, as it
// stands: a real nginx with services/short_service/deploy/nginx.conf (https,
// HTTP/2, a keepalive upstream) in front of two instances of the real program on
// one database of the test's PostgreSQL cluster, spoken to with libcurl.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "before_long.h"
#include "curl_client.h"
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

}  // namespace
}  // namespace snibo
