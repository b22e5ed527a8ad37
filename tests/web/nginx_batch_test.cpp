// A batch through a real nginx in front of a server of the test's own: nginx's own
// rate limit (limit_req, with its 429 and with its default 503), and HTTP/2 with
// connections that nginx closes after a few requests (keepalive_requests), which
// ends streams with GOAWAY.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "nginx_front.h"
#include "poll_loop.h"
#include "test_certificates.h"
#include "test_http_server.h"
#include "web/download.h"

namespace snibo {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class NginxBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::current_path() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs a batch of `count` through `base` + index, 8 in flight, waiting out what
  // asks to be waited out: every item must come through, in order.
  void RunBatch(const std::string& base, int count) {
    DownloadQueue queue(
        transfers_, static_cast<std::size_t>(count),
        [&](std::size_t i) { return QueuedRequest{base + std::to_string(i), {}}; }, Scratch(), 8, kShortReplyCap,
        WhenBusy::kWait);
    for (int n = 0; n < count; ++n) {
      const TransferResult result = queue.TakeNext();
      ASSERT_TRUE(result.ok) << n << ": " << result.failure.value_or(TransferFailure{}).reason;
      ASSERT_EQ(ReadFile(Scratch()), std::to_string(n));
    }
  }

  std::string Scratch() const { return (dir_ / "Bxae").string(); }

  fs::path dir_;
  PollLoop loop_;
  Transfers transfers_{loop_};
  TestHttpServer backend_{[](httplib::Server& server) {
    server.Get(R"(/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(request.matches[1], "text/plain");
    });
  }};
};

TEST_F(NginxBatch, KeepsToNginxsRateLimitWhetherItAnswers429Or503) {
  constexpr int kCount = 300;
  for (const int status : {429, 503}) {
    SCOPED_TRACE(status);
    NginxFront front;
    front.Run(ProxyConfiguration(front, backend_.Port(),
                            "  limit_req_zone $binary_remote_addr zone=shorten:1m rate=40r/s;\n"
                            "  limit_req_status " + std::to_string(status) + ";",
                            "    limit_req zone=shorten burst=10 nodelay;"));
    RunBatch("http://127.0.0.1:" + std::to_string(front.port()) + "/", kCount);
    EXPECT_EQ(RepliesOfStatus(front, 200), kCount);
    EXPECT_LT(RepliesOfStatus(front, status), kCount / 10);
  }
}

TEST_F(NginxBatch, HTTP2ConnectionsClosedEveryFewRequestsLoseNoItem) {
  const testing::TestCertificates certificates = testing::MakeTestCertificates((dir_ / "certs").string());
  transfers_.ca_file = certificates.ca_cert.string();
  NginxFront front;
  front.Run(ProxyConfiguration(front, backend_.Port(), "", "    keepalive_requests 5;", certificates.server_cert,
                               certificates.server_key));
  RunBatch("https://127.0.0.1:" + std::to_string(front.port()) + "/", 1000);
  EXPECT_EQ(RepliesOfStatus(front, 200), 1000);
  EXPECT_NE(front.AccessLog().find("HTTP/2.0\" 200"), std::string::npos);
}

}  // namespace
}  // namespace snibo
