// How many links a second two instances of the shortening service on one PostgreSQL
// database store, against pgbench's one-row commits on the same cluster in the same
// run (bench/README.md). The cluster is the bench's own (tests/support/pg_cluster.h)
// with durable commits (fsync and synchronous_commit on), reached over its Unix
// socket; needs postgresql-15.
//  - BM_ShortenTwoInstances: 8 clients on kept-alive connections, spread over both
//    instances, make shortenings (fresh keywords): shorten_per_s, against pgbench_tps:
//    pgbench (-c 8 -j 2 -n) committing one INSERT a transaction into a table like the
//    links table, in another database; the two take turns in three slices, so that a
//    disk whose commit rate swings weighs on both alike. x_pgbench = shorten_per_s /
//    pgbench_tps (target at least 0.8). SNIBO_BENCH_SECONDS sets the time (default 6).
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>

#include "pg_cluster.h"
#include "service_load.h"
#include "service_process.h"

namespace {

namespace fs = std::filesystem;
using namespace snibo::bench;
constexpr int kSlices = 3;

// pgbench's tps over `duration` for the script, on the database of the URL.
double PgbenchTps(const std::string& url, const fs::path& script, Clock::duration duration) {
  const int seconds = std::max(1, static_cast<int>(Seconds(duration) + 0.5));
  const snibo::Finished run =
      snibo::RunToEnd(std::string(snibo::kPostgresBin) + "/pgbench",
                      {"-c", "8", "-j", "2", "-T", std::to_string(seconds), "-n", "-f", script.string(), url});
  std::smatch tps;
  if (run.exit_code != 0 || !std::regex_search(run.out, tps, std::regex(R"(tps = ([0-9.]+))"))) {
    throw std::runtime_error("pgbench failed: " + run.out + run.err);
  }
  return std::stod(tps[1]);
}

void BM_ShortenTwoInstances(benchmark::State& state) {
  snibo::PgCluster cluster(snibo::PgCluster::Commits::kDurable);
  const std::string url = cluster.NewDatabase();
  const std::string key = snibo::NewServiceKey(SNIBO_SHORT_SERVICE, {"--database", url}, kLogin);
  snibo::ServiceProcess first(SNIBO_SHORT_SERVICE, {"--database", url});
  snibo::ServiceProcess second(SNIBO_SHORT_SERVICE, {"--database", url});
  const std::string bases[] = {first.base(), second.base()};
  const std::string reference = cluster.NewDatabase();
  snibo::PgCluster::Sql(reference,
                        "CREATE TABLE rows (id bigserial PRIMARY KEY, keyword bytea NOT NULL UNIQUE, "
                        "long_url bytea NOT NULL, login bytea NOT NULL, created bigint NOT NULL)");
  const ScratchDir scratch;
  const fs::path script = scratch.path() / "insert.sql";
  std::ofstream(script) << "INSERT INTO rows(keyword, long_url, login, created) VALUES "
                           "(convert_to(gen_random_uuid()::text, 'UTF8'), '\\x68747470', '\\x62656e6368', "
                           "extract(epoch from now())::bigint);\n";
  std::atomic<long> next{0};
  double shortenings = 0, commits = 0;
  for (auto _ : state) {
    for (int slice = 0; slice < kSlices; ++slice) {
      shortenings += MeasureRate(8, Phase(6) / kSlices, [&](HttpClient& client, int c, long) {
                       client.Get(ShortenUrl(bases[c % 2], key, "k" + std::to_string(next++)));
                       return client.LinkMade();
                     }).per_s;
      commits += PgbenchTps(reference, script, Phase(6) / kSlices);
    }
  }
  state.counters["shorten_per_s"] = shortenings / kSlices;
  state.counters["pgbench_tps"] = commits / kSlices;
  state.counters["x_pgbench"] = shortenings / commits;
}

}  // namespace

int main(int argc, char** argv) {
  RegisterScenario("BM_ShortenTwoInstances", BM_ShortenTwoInstances);
  return RunServiceBenchmarks(argc, argv);
}
