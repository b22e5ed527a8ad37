// How many short links a second the shortening service on PostgreSQL follows, against
// the same service on SQLite, same links and clients, in the same run
// (bench/README.md). The cluster is the bench's own (tests/support/pg_cluster.h) with
// durable commits, reached over its Unix socket; needs postgresql-15.
//  - BM_RedirectPg: one instance with `--database` follows links it has served once
//    (so from its cache), 8 clients on kept-alive connections: redirect_pg_per_s,
//    against redirect_sqlite_per_s of one with `--data`; the two take turns in three
//    slices. x_sqlite = their ratio (target at least 0.8). SNIBO_BENCH_SECONDS sets
//    the time (default 6).
#include <memory>

#include "pg_cluster.h"
#include "service_load.h"
#include "service_process.h"

namespace {

using namespace snibo::bench;
constexpr int kSlices = 3;
constexpr int kLinks = 2000;

void BM_RedirectPg(benchmark::State& state) {
  snibo::PgCluster cluster(snibo::PgCluster::Commits::kDurable);
  const ScratchDir scratch;
  std::vector<std::unique_ptr<snibo::ServiceProcess>> services;
  for (const std::vector<std::string>& store : {std::vector<std::string>{"--database", cluster.NewDatabase()},
                                                std::vector<std::string>{"--data", scratch.path().string()}}) {
    const std::string key = snibo::NewServiceKey(SNIBO_SHORT_SERVICE, store, kLogin);
    services.push_back(std::make_unique<snibo::ServiceProcess>(SNIBO_SHORT_SERVICE, store));
    // The same links on both, each followed once.
    HttpClient client;
    for (int i = 0; i < kLinks; ++i) {
      client.Get(ShortenUrl(services.back()->base(), key, "r" + std::to_string(i)));
      if (!client.LinkMade() || client.Get(services.back()->base() + "/r" + std::to_string(i)) != 301) {
        throw std::runtime_error("could not make the links: " + client.body());
      }
    }
  }
  const auto redirects = [&](const std::string& base) {
    return MeasureRate(8, Phase(6) / kSlices, [&](HttpClient& client, int c, long i) {
             return client.Get(base + "/r" + std::to_string((c * 7919 + i * 31) % kLinks)) == 301;
           }).per_s;
  };
  double pg = 0, sqlite = 0;
  for (auto _ : state) {
    for (int slice = 0; slice < kSlices; ++slice) {
      pg += redirects(services[0]->base());
      sqlite += redirects(services[1]->base());
    }
  }
  state.counters["redirect_pg_per_s"] = pg / kSlices;
  state.counters["redirect_sqlite_per_s"] = sqlite / kSlices;
  state.counters["x_sqlite"] = pg / sqlite;
}

}  // namespace

int main(int argc, char** argv) {
  RegisterScenario("BM_RedirectPg", BM_RedirectPg);
  return RunServiceBenchmarks(argc, argv);
}
