// What TLS handshakes that never complete make each service hold, against the
// service idle in the same run (bench/README.md), on this build's binaries and on an
// earlier build's (SNIBO_BEFORE_SHORT_SERVICE, SNIBO_BEFORE_QUOTE_SITE).
//  - BM_Handshakes/SERVICE/BUILD/ADDRESSES: from each of ADDRESSES loopback source
//    addresses, 32 connections (a client's whole share) each send a ClientHello that
//    claims 16 MiB, then 16 KiB records of it as fast as the socket takes them, for
//    SNIBO_BENCH_SECONDS (default 6). peak_above_idle_mb (targets: at most 64 from one
//    address, 128 from 64) from VmRSS polled every 5 ms; connections_closed counts
//    those the service ended. SNIBO_BENCH_RSS_CAP_MB (default 2048) stops the sending
//    once the service holds that much above idle, so that a service that keeps what it
//    is sent cannot take the machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "service_load.h"
#include "service_process.h"
#include "test_certificates.h"

namespace {

using namespace snibo::bench;
using std::chrono::milliseconds;

constexpr int kPerAddress = 32;
constexpr std::size_t kRecord = 16 * 1024;

std::string HandshakeRecord(const std::string& body) {
  return std::string{'\x16', '\x03', '\x01', static_cast<char>(body.size() >> 8), static_cast<char>(body.size() & 0xff)} +
         body;
}

// The `address`-th source address of the flood, 127.1.X.Y.
std::uint32_t Source(int address) {
  return (127u << 24) | (1u << 16) | static_cast<unsigned>(address / 250) << 8 | static_cast<unsigned>(1 + address % 250);
}

void Handshakes(benchmark::State& state, const std::string& program, bool short_service, int addresses) {
  const ScratchDir scratch;
  const snibo::testing::TestCertificates certificates = snibo::testing::MakeTestCertificates(scratch.path() / "tls");
  std::vector<std::string> options = {"--tls-cert", certificates.server_cert.string(), "--tls-key",
                                      certificates.server_key.string()};
  if (short_service) {
    options.insert(options.end(), {"--data", (scratch.path() / "data").string()});
  } else {
    std::ofstream(scratch.path() / "corpus.txt") << "one quote\n%\nanother quote\n%\n";
    options.insert(options.end(), {"--corpus", (scratch.path() / "corpus.txt").string()});
  }
  snibo::ServiceProcess service(program, options);
  const pid_t pid = service.pid();
  const char* cap = std::getenv("SNIBO_BENCH_RSS_CAP_MB");
  const double cap_kb = (cap != nullptr && std::atof(cap) > 0 ? std::atof(cap) : 2048) * 1024;
  std::this_thread::sleep_for(milliseconds(300));
  const double idle_rss = ProcStatus(pid, "VmRSS");

  std::string hello = "\x01\xff\xff\xff\x03\x03";
  hello.resize(kRecord - 1, 'h');
  const std::string first = HandshakeRecord(hello);
  const std::string more = HandshakeRecord(std::string(kRecord - 1, 'm'));
  double peak_rss = idle_rss;
  int closed = 0;
  bool cap_hit = false;
  for (auto _ : state) {
    struct Sending {
      int fd;
      std::string_view left;
    };
    std::vector<Sending> sending;
    for (int a = 0; a < addresses; ++a) {
      for (int c = 0; c < kPerAddress; ++c) {
        if (const int fd = ConnectFrom(service.port(), Source(a)); fd >= 0) sending.push_back({fd, first});
      }
    }
    const auto end = Clock::now() + Phase(6);
    auto next_poll = Clock::now();
    while (Clock::now() < end && !cap_hit) {
      for (Sending& s : sending) {
        if (s.fd < 0) continue;
        if (s.left.empty()) s.left = more;
        const ssize_t n = ::send(s.fd, s.left.data(), s.left.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          s.left.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EINPROGRESS && errno != ENOTCONN) {
          ::close(s.fd);
          s.fd = -1;
          ++closed;
        }
      }
      if (Clock::now() >= next_poll) {
        const double rss = ProcStatus(pid, "VmRSS");
        peak_rss = std::max(peak_rss, rss);
        cap_hit = rss - idle_rss > cap_kb;
        next_poll = Clock::now() + milliseconds(5);
      }
    }
    for (const Sending& s : sending) {
      if (s.fd >= 0) ::close(s.fd);
    }
    state.counters["connections"] = static_cast<double>(sending.size());
  }
  state.counters["idle_rss_mb"] = idle_rss / 1024;
  state.counters["peak_above_idle_mb"] = (peak_rss - idle_rss) / 1024;
  state.counters["connections_closed"] = closed;
  state.counters["rss_cap_hit"] = cap_hit ? 1 : 0;
  if (!service.Running()) state.SkipWithError(("the service died; it printed: " + service.output()).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  for (const Build& b : Builds()) {
    for (const int addresses : {1, 64}) {
      const std::string tail = "/" + b.name + "/" + std::to_string(addresses);
      if (!b.short_service.empty()) {
        RegisterScenario("BM_Handshakes/short" + tail,
                         [p = b.short_service, addresses](auto& s) { Handshakes(s, p, true, addresses); });
      }
      if (!b.quote_site.empty()) {
        RegisterScenario("BM_Handshakes/quote" + tail,
                         [p = b.quote_site, addresses](auto& s) { Handshakes(s, p, false, addresses); });
      }
    }
  }
  return RunServiceBenchmarks(argc, argv);
}
