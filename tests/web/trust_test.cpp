// What a transfer trusts: certificates checked against the system's store and the
// trusted CA file, never a step from https down to http, and never a port of this
// machine that another user listens on, unless that user is trusted.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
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

// Whose listener a connection to `address` at `port` would reach: "127.0.0.1:80 of
// uid 65534", or "" when no other user's.
std::string ForeignAt(const std::string& address, int port, std::span<const unsigned> trusted = {}) {
  const std::optional<SocketAddress> parsed = ParseSocketAddress(address, port);
  if (!parsed) return "(no address)";
  const std::optional<ForeignListener> foreign = ForeignLocalListener(parsed->get(), trusted);
  return foreign ? foreign->listening + " of uid " + std::to_string(foreign->uid) : "";
}

std::string Refused(const std::string& listening) {
  return listening + " is served by another user (uid 65534); nothing was sent there";
}

// Nothing goes to a loopback port that another user's process listens on: not one
// connection, whichever name reaches it, and the failure says whose port it is.
TEST_F(Trust, APortOfAnotherUserGetsNoConnection) {
  testing::OtherUsersListener listener;
  const std::string port = std::to_string(listener.port());
  const std::string reason = Refused("127.0.0.1:" + port);
  EXPECT_EQ(ForeignAt("127.0.0.1", listener.port()), "127.0.0.1:" + port + " of uid 65534");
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

  // This user's own listener is no one else's.
  TestHttpServer own(ServePage);
  EXPECT_EQ(ForeignAt("127.0.0.1", own.Port()), "");
  EXPECT_TRUE(transfers.DownloadToFile(own.Url("/page"), "reply"));
}

// Every way of writing an address of this machine finds another user's listener
// where the kernel would connect it: the loopback range, the wildcards (which the
// kernel connects to loopback), IPv4 mapped into IPv6, and an IPv6 wildcard
// listener that also takes IPv4 unless it is IPv6 only.
TEST_F(Trust, EveryFormOfALocalAddressFindsAnotherUsersListener) {
  using Stack = testing::OtherUsersListener::Stack;
  testing::OtherUsersListener v4_loopback("127.0.0.1"), v4_any("0.0.0.0"), dual_any("::"),
      v6_only_any("::", Stack::kV6Only), v6_loopback("::1");
  const struct Row {
    const testing::OtherUsersListener& listener;
    const char* listening;  // as the failure names it, before ":port"
    std::vector<const char*> reaching, missing;
  } rows[] = {
      {v4_loopback, "127.0.0.1", {"127.0.0.1", "0.0.0.0", "::ffff:127.0.0.1", "::ffff:0.0.0.0"},
       {"127.0.0.2", "::1", "::"}},
      {v4_any, "0.0.0.0", {"127.0.0.1", "127.0.0.2", "127.255.255.254", "0.0.0.0", "::ffff:127.0.0.1"}, {"::1", "::"}},
      {dual_any, "[::]", {"127.0.0.1", "127.0.0.2", "0.0.0.0", "::ffff:127.0.0.1", "::1", "::"}, {}},
      {v6_only_any, "[::]", {"::1", "::"}, {"127.0.0.1", "0.0.0.0", "::ffff:127.0.0.1"}},
      {v6_loopback, "[::1]", {"::1", "::"}, {"127.0.0.1", "0.0.0.0"}},
  };
  const std::vector<unsigned> nobody = {testing::OtherUsersListener::kUid};
  for (const Row& r : rows) {
    const int port = r.listener.port();
    const std::string found = std::string(r.listening) + ":" + std::to_string(port) + " of uid 65534";
    for (const char* address : r.reaching) {
      SCOPED_TRACE(std::string(address) + " to " + r.listening);
      EXPECT_EQ(ForeignAt(address, port), found);
      // A trusted user's listener is as this user's own.
      EXPECT_EQ(ForeignAt(address, port, nobody), "");
    }
    for (const char* address : r.missing) {
      SCOPED_TRACE(std::string(address) + " not to " + r.listening);
      EXPECT_EQ(ForeignAt(address, port), "");
    }
    // Addresses of other machines are nobody's here, whatever listens at the port.
    for (const char* away : {"203.0.113.9", "2001:db8:77::9", "::ffff:203.0.113.9"}) {
      EXPECT_EQ(ForeignAt(away, port), "") << away;
    }
  }
}

// The dual-stack listener of another user takes a connection to 127.0.0.1 on its
// port: none is made, by a fetch or a queue; once that user is trusted, it is.
TEST_F(Trust, AnotherUsersDualStackListenerGetsNoConnectionToIpv4LoopbackUnlessTrusted) {
  testing::OtherUsersListener listener("::");
  const std::string port = std::to_string(listener.port());
  const std::string reason = Refused("[::]:" + port);
  for (const std::string& url : {"http://127.0.0.1:" + port + "/?apiKey=secret", "http://[::1]:" + port + "/",
                                 "http://[::ffff:127.0.0.1]:" + port + "/", "http://0.0.0.0:" + port + "/"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(transfers.DownloadToFile(url, "reply").failure.value_or(TransferFailure{}).reason, reason);
    DownloadQueue queue = QueueOf(transfers, {url}, {}, "reply", 1);
    EXPECT_EQ(queue.TakeNext().failure.value_or(TransferFailure{}).reason, reason);
  }
  transfers.trusted_uids = {testing::OtherUsersListener::kUid};
  const TransferResult trusted = transfers.DownloadToFile("http://127.0.0.1:" + port + "/", "reply");
  transfers.trusted_uids.clear();
  EXPECT_NE(trusted.failure.value_or(TransferFailure{}).reason, reason);
  EXPECT_EQ(listener.Stop(), 1);
}

// The addresses of this machine's interfaces besides loopback, each as written and,
// for IPv4, mapped into IPv6.
std::vector<std::string> InterfaceAddresses() {
  std::vector<std::string> found;
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) != 0) return found;
  for (const ifaddrs* each = interfaces; each != nullptr; each = each->ifa_next) {
    if (each->ifa_addr == nullptr || (each->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (each->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(each->ifa_addr)->sin_addr, text, sizeof text);
      found.push_back(text);
      found.push_back("::ffff:" + std::string(text));
    } else if (each->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(each->ifa_addr)->sin6_addr, text, sizeof text);
      found.push_back(text);
    }
  }
  ::freeifaddrs(interfaces);
  return found;
}

// Listeners on the wildcards are reached through every address of every interface
// of this machine, not only through loopback. Only asked, never connected to.
TEST_F(Trust, AListenerOnTheWildcardsIsFoundThroughEveryInterfaceAddress) {
  const std::vector<std::string> addresses = InterfaceAddresses();
  if (addresses.empty()) GTEST_SKIP() << "no interface here but loopback (the private network case covers it)";
  testing::OtherUsersListener v4_any("0.0.0.0"), dual_any("::");
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    const bool v4 = address.find('.') != std::string::npos;
    if (v4) {
      EXPECT_EQ(ForeignAt(address, v4_any.port()), "0.0.0.0:" + std::to_string(v4_any.port()) + " of uid 65534");
    }
    EXPECT_EQ(ForeignAt(address, dual_any.port()), "[::]:" + std::to_string(dual_any.port()) + " of uid 65534");
  }
}

// The test's name as --gtest_filter takes it.
std::string CurrentTest() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

constexpr const char* kPrivateNetwork = "SNIBO_TEST_PRIVATE_NETWORK";

// Runs the current test again in a network namespace of its own, where the
// interface snibo0 (one end of a veth pair) has 198.51.100.7/24 and 2001:db8:5::7/64:
// the outcome, or nullopt (with why) where no such namespace can be made here.
std::optional<int> RunInPrivateNetwork(std::string& output) {
  const std::string program = fs::read_symlink("/proc/self/exe");
  const std::string command =
      std::string(kPrivateNetwork) + "=1 unshare -n sh -c '"
      "{ ip link set lo up && ip link add snibo0 type veth peer name snibo1 && "
      "ip addr add 198.51.100.7/24 dev snibo0 && ip -6 addr add 2001:db8:5::7/64 dev snibo0 nodad && "
      "ip link set snibo1 up && ip link set snibo0 up; } >/dev/null 2>&1 || exit 77; exec \"$0\" \"$@\"' " +
      program + " --gtest_filter=" + CurrentTest() + " 2>&1";
  FILE* run = ::popen(command.c_str(), "r");
  if (run == nullptr) return std::nullopt;
  char block[4096];
  for (std::size_t got; (got = std::fread(block, 1, sizeof block, run)) > 0;) output.append(block, got);
  const int status = ::pclose(run);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 77) return std::nullopt;
  return WEXITSTATUS(status);
}

// Through an address of an interface that is not loopback, another user's listener
// on a wildcard gets no connection, and the key goes nowhere. This runs in a network
// of the test's own, so the connections it would make never leave it.
TEST_F(Trust, AnInterfaceAddressReachesNoListenerOfAnotherUser) {
  if (std::getenv(kPrivateNetwork) == nullptr) {
    std::string output;
    const std::optional<int> status = RunInPrivateNetwork(output);
    if (!status) GTEST_SKIP() << "no private network namespace with a veth pair here: " << output;
    EXPECT_EQ(*status, 0) << output;
    return;
  }
  testing::OtherUsersListener v4_any("0.0.0.0"), dual_any("::");
  const struct Row {
    std::string url;
    std::string listening;
  } rows[] = {
      {"http://198.51.100.7:" + std::to_string(v4_any.port()) + "/?apiKey=secret",
       "0.0.0.0:" + std::to_string(v4_any.port())},
      {"http://[::ffff:198.51.100.7]:" + std::to_string(v4_any.port()) + "/", "0.0.0.0:" + std::to_string(v4_any.port())},
      {"http://198.51.100.7:" + std::to_string(dual_any.port()) + "/", "[::]:" + std::to_string(dual_any.port())},
      {"http://[2001:db8:5::7]:" + std::to_string(dual_any.port()) + "/", "[::]:" + std::to_string(dual_any.port())},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.url);
    EXPECT_EQ(transfers.DownloadToFile(r.url, "reply").failure.value_or(TransferFailure{}).reason, Refused(r.listening));
  }
  // A neighbour on the same network is another machine.
  EXPECT_EQ(ForeignAt("198.51.100.8", v4_any.port()), "");
  EXPECT_EQ(ForeignAt("2001:db8:5::8", dual_any.port()), "");
  EXPECT_EQ(v4_any.Stop(), 0);
  EXPECT_EQ(dual_any.Stop(), 0);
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
