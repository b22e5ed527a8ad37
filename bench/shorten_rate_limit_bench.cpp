// "Shorten All" against a shortening service that paces a login, beside the time
// that pace itself takes (bench/README.md).
//  - BM_ShortenAllRateLimited: 300 keywords, 8 in flight, on the real window against
//    the stand-in service started with --rate-per-key 40 (past 40 shortenings a
//    second, 429 with Retry-After), through a forwarder in this program that counts
//    its replies. Counters: x_service_pace, the batch's time over the 7.5 s the pace
//    takes for 300 (target at most 1.5 plus 2 s, so 1.77); replies_429 (target: fewer
//    than the 300 items); requests_per_item. Every row must be Success and the only
//    box "done".
//  - BM_ShortenAllThroughSpellsOf502: the same batch and service, the forwarder
//    answering 502 for every request 1 to 3 s and 5 to 7 s after the click (two
//    2-second spells of a balancer without upstreams). Counters: over_pace_s, the
//    batch's time less the 7.5 s pace (target at most 6); replies_502.
//  - BM_ShortenAllThroughNginx/S: the same batch against the stand-in without a limit
//    of its own, through a real nginx (nginx-light) whose limit_req admits 40 a second
//    with a burst of 10 and answers the rest with S (429, or nginx's default 503).
//    Counters: x_service_pace as above; refused, the replies of S in nginx's log.
#include <httplib.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include "nginx_front.h"
#include "shorten_batch.h"
#include "window_bench_main.h"

namespace {

using namespace snibo::bench;
using snibo::NginxFront;
using snibo::ProxyConfiguration;
using snibo::RepliesOfStatus;

constexpr int kRatePerSecond = 40;
constexpr int kItems = 300;

// An HTTP forwarder on loopback in front of the service, counting the replies that
// were 429. Each of its threads keeps one connection to the service.
class CountingForwarder {
 public:
  explicit CountingForwarder(int target_port) {
    server_.Get(".*", [this, target_port](const httplib::Request& request, httplib::Response& response) {
      thread_local std::unique_ptr<httplib::Client> client;
      if (!client) {
        client = std::make_unique<httplib::Client>("127.0.0.1", target_port);
        client->set_keep_alive(true);
      }
      ++requests_;
      // A balancer that has lost its upstreams: 502 during the spells.
      if (const auto since = std::chrono::steady_clock::now() - spells_from_.load();
          spells_from_.load() != std::chrono::steady_clock::time_point{} &&
          ((since >= std::chrono::seconds(1) && since < std::chrono::seconds(3)) ||
           (since >= std::chrono::seconds(5) && since < std::chrono::seconds(7)))) {
        ++bad_gateway_;
        response.status = 502;
        return;
      }
      const httplib::Result result = client->Get(request.target);
      if (!result) {
        response.status = 502;
        return;
      }
      if (result->status == 429) ++too_many_;
      response.status = result->status;
      if (result->has_header("Retry-After")) response.set_header("Retry-After", result->get_header_value("Retry-After"));
      response.set_content(result->body, result->get_header_value("Content-Type"));
    });
    const int port = server_.bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("the forwarder cannot listen");
    base_ = "http://127.0.0.1:" + std::to_string(port) + "/";
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
  }
  ~CountingForwarder() { server_.stop(); }

  const std::string& Base() const { return base_; }
  // Counted since the last call.
  std::pair<int, int> TakeRequestsAnd429s() { return {requests_.exchange(0), too_many_.exchange(0)}; }
  // From now on, 502 for every request 1 to 3 s and 5 to 7 s from now.
  void SpellsFromNow() { spells_from_ = std::chrono::steady_clock::now(); }
  int TakeBadGateways() { return bad_gateway_.exchange(0); }

 private:
  std::string base_;
  std::atomic<int> requests_{0};
  std::atomic<int> too_many_{0};
  std::atomic<int> bad_gateway_{0};
  std::atomic<std::chrono::steady_clock::time_point> spells_from_{};
  httplib::Server server_;
  std::jthread thread_;
};

void BM_ShortenAllRateLimited(benchmark::State& state) {
  static ShortenService service({"--rate-per-key", std::to_string(kRatePerSecond)});
  static CountingForwarder forwarder(service.port());
  // A second of quiet first, so that each batch starts with the login's whole burst.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  forwarder.TakeRequestsAnd429s();
  const double seconds = ShortenAllBatches(state, service, 8, forwarder.Base(), kItems);
  const auto [requests, too_many] = forwarder.TakeRequestsAnd429s();
  const double batches = static_cast<double>(state.iterations());
  state.counters["x_service_pace"] = seconds / (static_cast<double>(kItems) / kRatePerSecond);
  state.counters["replies_429"] = too_many / batches;
  state.counters["requests_per_item"] = requests / (batches * kItems);
}

BENCHMARK(BM_ShortenAllRateLimited)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ShortenAllThroughSpellsOf502(benchmark::State& state) {
  static ShortenService service({"--rate-per-key", std::to_string(kRatePerSecond)});
  static CountingForwarder forwarder(service.port());
  const double seconds = ShortenAllBatches(state, service, 8, forwarder.Base(), kItems, [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    forwarder.TakeBadGateways();
    forwarder.SpellsFromNow();
    return true;
  });
  const double pace = static_cast<double>(kItems) / kRatePerSecond;
  state.counters["over_pace_s"] = seconds - pace;
  state.counters["replies_502"] = forwarder.TakeBadGateways() / static_cast<double>(state.iterations());
}

BENCHMARK(BM_ShortenAllThroughSpellsOf502)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ShortenAllThroughNginx(benchmark::State& state) {
  static ShortenService service;
  const int status = static_cast<int>(state.range(0));
  NginxFront nginx;
  nginx.Run(ProxyConfiguration(nginx, service.port(),
                               "  limit_req_zone $binary_remote_addr zone=shorten:1m rate=" +
                                   std::to_string(kRatePerSecond) + "r/s;\n  limit_req_status " +
                                   std::to_string(status) + ";",
                               "    limit_req zone=shorten burst=10 nodelay;"));
  const double seconds =
      ShortenAllBatches(state, service, 8, "http://127.0.0.1:" + std::to_string(nginx.port()) + "/", kItems, [] {
        // A second of quiet, so that each batch starts with the zone's whole burst.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        return true;
      });
  state.counters["x_service_pace"] = seconds / (static_cast<double>(kItems) / kRatePerSecond);
  state.counters["refused"] = RepliesOfStatus(nginx, status) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_ShortenAllThroughNginx)->Arg(429)->Arg(503)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return snibo::RunWindowBenchmarks(argc, argv); }
