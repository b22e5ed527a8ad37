// A batch through a real nginx in front of a server of the test's own: nginx's own
// rate limit (limit_req, with its 429 and with its default 503), and HTTP/2 with
// connections that nginx closes after a few requests (keepalive_requests), which
// ends streams with GOAWAY.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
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

// nginx on its port in front of `upstream`, with `server_lines` in its server block
// and `http_lines` in its http block; over https with HTTP/2 when `certificates`.
std::string Configuration(const NginxFront& front, int upstream, const std::string& http_lines,
                          const std::string& server_lines, const testing::TestCertificates* certificates) {
  const std::string folder = front.folder().string();
  std::ostringstream conf;
  conf << "worker_processes 1;\npid " << folder << "/nginx.pid;\nevents { worker_connections 256; }\n"
       << "http {\n  access_log " << folder << "/access.log;\n  client_body_temp_path " << folder << "/body;\n"
       << "  proxy_temp_path " << folder << "/proxy;\n  fastcgi_temp_path " << folder << "/fastcgi;\n"
       << "  uwsgi_temp_path " << folder << "/uwsgi;\n  scgi_temp_path " << folder << "/scgi;\n"
       << "  upstream backend { server 127.0.0.1:" << upstream << "; keepalive 16; }\n" << http_lines << "\n"
       << "  server {\n    listen 127.0.0.1:" << front.port();
  if (certificates != nullptr) {
    conf << " ssl http2;\n    ssl_certificate " << certificates->server_cert.string() << ";\n    ssl_certificate_key "
         << certificates->server_key.string() << ";\n";
  } else {
    conf << ";\n";
  }
  conf << server_lines << "\n    location / {\n      proxy_pass http://backend;\n      proxy_http_version 1.1;\n"
       << "      proxy_set_header Connection \"\";\n    }\n  }\n}\n";
  return conf.str();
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

// The count of replies of that status in nginx's access log (combined format).
int Replies(const NginxFront& front, int status) {
  std::istringstream log(front.AccessLog());
  int count = 0;
  const std::string mark = "\" " + std::to_string(status) + " ";
  for (std::string line; std::getline(log, line);) count += line.find(mark) != std::string::npos ? 1 : 0;
  return count;
}

TEST_F(NginxBatch, KeepsToNginxsRateLimitWhetherItAnswers429Or503) {
  constexpr int kCount = 300;
  for (const int status : {429, 503}) {
    SCOPED_TRACE(status);
    NginxFront front;
    front.Run(Configuration(front, backend_.Port(),
                            "  limit_req_zone $binary_remote_addr zone=shorten:1m rate=40r/s;\n"
                            "  limit_req_status " + std::to_string(status) + ";",
                            "    limit_req zone=shorten burst=10 nodelay;", nullptr));
    RunBatch("http://127.0.0.1:" + std::to_string(front.port()) + "/", kCount);
    EXPECT_EQ(Replies(front, 200), kCount);
    EXPECT_LT(Replies(front, status), kCount / 10);
  }
}

TEST_F(NginxBatch, HTTP2ConnectionsClosedEveryFewRequestsLoseNoItem) {
  const testing::TestCertificates certificates = testing::MakeTestCertificates((dir_ / "certs").string());
  transfers_.ca_file = certificates.ca_cert.string();
  NginxFront front;
  front.Run(Configuration(front, backend_.Port(), "", "    keepalive_requests 5;", &certificates));
  RunBatch("https://127.0.0.1:" + std::to_string(front.port()) + "/", 1000);
  EXPECT_EQ(Replies(front, 200), 1000);
  EXPECT_NE(front.AccessLog().find("HTTP/2.0\" 200"), std::string::npos);
}

}  // namespace
}  // namespace snibo
