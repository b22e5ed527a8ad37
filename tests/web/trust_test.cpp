// What a transfer trusts: certificates checked against the system's store and the
// trusted CA file, never a step from https down to http, and never a loopback port
// that another user listens on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "other_users_listener.h"
#include "poll_loop.h"
#include "queue_of.h"
#include "test_certificates.h"
#include "test_http_server.h"
#include "web/download.h"
#include "web/listener_owner.h"

namespace snibo {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void ServePage(httplib::Server& server) {
  server.Get("/page", [](const httplib::Request&, httplib::Response& res) { res.set_content("page", "text/html"); });
}

class Trust : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certificates = testing::MakeTestCertificates("trust-certificates"); }
  void SetUp() override { fs::remove("reply"); }

  static TestHttpServer::Options Tls(bool signed_by_ca) {
    TestHttpServer::Options options;
    options.tls_cert = (signed_by_ca ? certificates.server_cert : certificates.self_signed_cert).string();
    options.tls_key = (signed_by_ca ? certificates.server_key : certificates.self_signed_key).string();
    return options;
  }

  static testing::TestCertificates certificates;
  PollLoop loop;
  Transfers transfers{loop};
};
testing::TestCertificates Trust::certificates;

// One fetch and a queue of two, each verifying the server's certificate: only a
// chain to a trusted CA passes, and a refused one sends no request at all.
TEST_F(Trust, CertificatesAreVerifiedAgainstTheTrustedCaFile) {
  const struct Row {
    const char* name;
    bool signed_by_ca;
    bool trust_ca;
    bool ok;
  } rows[] = {
      {"signed by the trusted CA", true, true, true},
      {"signed by a CA nobody trusts", true, false, false},
      {"self-signed", false, true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove("reply");
    TestHttpServer server(ServePage, Tls(r.signed_by_ca));
    transfers.ca_file = r.trust_ca ? certificates.ca_cert.string() : "";
    ASSERT_EQ(server.Url("/page").rfind("https://", 0), 0u);
    const TransferResult one = transfers.DownloadToFile(server.Url("/page"), "reply");
    EXPECT_EQ(one.ok, r.ok);
    if (r.ok) {
      EXPECT_EQ(ReadFile("reply"), "page");
    } else {
      EXPECT_FALSE(fs::exists("reply"));
      const TransferFailure failure = one.failure.value_or(TransferFailure{});
      EXPECT_NE(failure.reason.find("certificate"), std::string::npos) << failure.reason;
      EXPECT_EQ(failure.address, server.Url("/page"));
    }
    DownloadQueue queue = QueueOf(transfers, {server.Url("/page"), server.Url("/page")}, {}, "reply", 2);
    for (int n = 0; n < 2; ++n) {
      const TransferResult result = queue.TakeNext();
      EXPECT_EQ(result.ok, r.ok);
      const std::string reason = result.failure.value_or(TransferFailure{}).reason;
      if (!r.ok) {
        EXPECT_NE(reason.find("certificate"), std::string::npos) << reason;
      }
    }
    EXPECT_EQ(fs::exists("reply"), r.ok);
    EXPECT_EQ(server.Targets().size(), r.ok ? 3u : 0u);
  }
}

// A redirect may go up from http to https, never down: the plain server hears nothing.
TEST_F(Trust, ARedirectFromHttpsToHttpIsNotFollowed) {
  transfers.ca_file = certificates.ca_cert.string();
  TestHttpServer plain(ServePage);
  TestHttpServer secure(
      [&plain](httplib::Server& server) {
        ServePage(server);
        server.Get("/down", [&plain](const httplib::Request&, httplib::Response& res) {
          res.set_redirect(plain.Url("/page"));
        });
      },
      Tls(true));
  TestHttpServer up([&secure](httplib::Server& server) {
    server.Get("/up", [&secure](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(secure.Url("/page"));
    });
  });

  const std::string refused = "a redirect from https to another scheme is not followed";
  const std::string reason = transfers.DownloadToFile(secure.Url("/down"), "reply").failure.value_or(TransferFailure{}).reason;
  EXPECT_EQ(reason.rfind(refused, 0), 0u) << reason;
  EXPECT_TRUE(plain.Targets().empty());
  {
    DownloadQueue queue = QueueOf(transfers, {secure.Url("/down")}, {}, "reply", 1);
    const std::string queued = queue.TakeNext().failure.value_or(TransferFailure{}).reason;
    EXPECT_EQ(queued.rfind(refused, 0), 0u) << queued;
  }
  EXPECT_TRUE(plain.Targets().empty());
  EXPECT_FALSE(fs::exists("reply"));

  EXPECT_TRUE(transfers.DownloadToFile(up.Url("/up"), "reply"));
  EXPECT_EQ(ReadFile("reply"), "page");
}

// Nothing goes to a loopback port that another user's process listens on: not one
// connection, whichever name reaches it, and the failure says whose port it is.
TEST_F(Trust, APortOfAnotherUserGetsNoConnection) {
  testing::OtherUsersListener listener;
  const std::string port = std::to_string(listener.port());
  const std::string reason =
      "127.0.0.1:" + port + " is served by another user (uid 65534); nothing was sent there";
  const auto foreign_at = [](const char* address, int at) {
    return ForeignLoopbackListener(ParseSocketAddress(address, at)->get());
  };
  EXPECT_EQ(foreign_at("127.0.0.1", listener.port())->listening, "127.0.0.1:" + port);
  EXPECT_EQ(foreign_at("127.0.0.1", listener.port())->uid, testing::OtherUsersListener::kUid);
  for (const std::string& url : {"http://127.0.0.1:" + port + "/?apiKey=secret", "http://localhost:" + port + "/"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(transfers.DownloadToFile(url, "reply").failure.value_or(TransferFailure{}).reason, reason);
  }
  {
    DownloadQueue queue = QueueOf(transfers, {"http://127.0.0.1:" + port + "/a", "http://127.0.0.1:" + port + "/b"}, {},
                                  "reply", 2);
    EXPECT_EQ(queue.TakeNext().failure.value_or(TransferFailure{}).reason, reason);
    EXPECT_EQ(queue.TakeNext().failure.value_or(TransferFailure{}).reason, reason);
  }
  EXPECT_EQ(listener.Stop(), 0);

  // This user's own listener, and addresses that are not loopback, are no one else's.
  TestHttpServer own(ServePage);
  EXPECT_FALSE(foreign_at("127.0.0.1", own.Port()).has_value());
  EXPECT_TRUE(transfers.DownloadToFile(own.Url("/page"), "reply"));
  EXPECT_FALSE(foreign_at("192.0.2.1", listener.port()).has_value());
}

TEST(ParseSocketAddress, TakesIpv4AndIpv6TextsOnly) {
  const struct Row {
    const char* text;
    int family;  // 0: no address
  } rows[] = {
      {"127.0.0.1", AF_INET}, {"::1", AF_INET6},       {"::ffff:127.0.0.1", AF_INET6},
      {"[::1]", 0},           {"localhost", 0},        {"not an address", 0},
      {"", 0},                {"127.0.0.1:80", 0},     {"256.0.0.1", 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    const std::optional<SocketAddress> parsed = ParseSocketAddress(r.text, 8702);
    ASSERT_EQ(parsed.has_value(), r.family != 0);
    if (!parsed) continue;
    EXPECT_EQ(parsed->get()->sa_family, r.family);
    if (r.family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(parsed->get());
      EXPECT_EQ(parsed->length, sizeof(sockaddr_in));
      EXPECT_EQ(ntohs(v4->sin_port), 8702);
      EXPECT_EQ(ntohl(v4->sin_addr.s_addr), 0x7F000001u);
    } else {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(parsed->get());
      EXPECT_EQ(parsed->length, sizeof(sockaddr_in6));
      EXPECT_EQ(ntohs(v6->sin6_port), 8702);
    }
  }
}

}  // namespace
}  // namespace snibo
