// How many links a second two instances of the shortening service on one PostgreSQL
// database store, against pgbench's one-row commits on the same cluster in the same
// run (bench/README.md). The cluster is the bench's own (tests/support/pg_cluster.h)
// with durable commits (fsync and synchronous_commit on), reached over its Unix
// socket; needs postgresql-15.
//  - BM_ShortenTwoInstances/CLIENTS: 8 clients (one for each commit the instances keep
//    under way) or 32 (more than that, so that commits take several links each), on
//    kept-alive connections, spread over both
//    instances (run as the README deploys them, without an access log), make
//    shortenings (fresh keywords): shorten_per_s, against pgbench_tps: pgbench
//    (-c 8 -j 2 -n) committing one INSERT a transaction into a table like the links
//    table, in another database; the two take turns in three slices, so that a disk
//    whose commit rate swings weighs on both alike. x_pgbench = shorten_per_s /
//    pgbench_tps (target at least 0.8). The same clients' redirects of a kept link
//    (redirect_per_s, no database) size their own and HTTP's part: floor_x_pgbench
//    is x_pgbench if a shortening cost one such reply plus one pgbench commit.
//    SNIBO_BEFORE_SHORT_SERVICE names an earlier build, whose pair takes its turns
//    too: before_x_pgbench, x_before. SNIBO_BENCH_SECONDS sets the time (default 6).
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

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

// Two instances of a build on the database, deployed as the service's README has it
// (no access log).
struct Pair {
  Pair(const std::string& program, const std::string& url)
      : first(program, {"--database", url, "--access-log", "off"}),
        second(program, {"--database", url, "--access-log", "off"}) {}
  snibo::ServiceProcess first, second;
  std::string bases[2] = {first.base(), second.base()};
};

void ShortenTwoInstances(benchmark::State& state, int clients) {
  snibo::PgCluster cluster(snibo::PgCluster::Commits::kDurable);
  const std::string url = cluster.NewDatabase();
  const std::string key = snibo::NewServiceKey(SNIBO_SHORT_SERVICE, {"--database", url}, kLogin);
  std::vector<std::unique_ptr<Pair>> pairs;
  for (const Build& b : Builds()) {
    if (!b.short_service.empty()) pairs.push_back(std::make_unique<Pair>(b.short_service, url));
  }
  const std::string reference = cluster.NewDatabase();
  snibo::PgCluster::Sql(reference,
                        "CREATE TABLE rows (id bigserial PRIMARY KEY, keyword bytea NOT NULL UNIQUE, "
                        "long_url bytea NOT NULL, login bytea NOT NULL, created bigint NOT NULL)");
  const ScratchDir scratch;
  const fs::path script = scratch.path() / "insert.sql";
  std::ofstream(script) << "INSERT INTO rows(keyword, long_url, login, created) VALUES "
                           "(convert_to(gen_random_uuid()::text, 'UTF8'), '\\x68747470', '\\x62656e6368', "
                           "extract(epoch from now())::bigint);\n";
  HttpClient seeder;
  seeder.Get(ShortenUrl(pairs.back()->bases[0], key, "kept"));
  if (!seeder.LinkMade()) throw std::runtime_error("cannot make a link: " + seeder.body());
  std::atomic<long> next{0};
  std::vector<double> shortenings(pairs.size());
  double commits = 0, replies = 0;
  for (auto _ : state) {
    for (int slice = 0; slice < kSlices; ++slice) {
      for (std::size_t p = 0; p < pairs.size(); ++p) {
        shortenings[p] += MeasureRate(clients, Phase(6) / kSlices, [&](HttpClient& client, int c, long) {
                            client.Get(ShortenUrl(pairs[p]->bases[c % 2], key, "k" + std::to_string(next++)));
                            return client.LinkMade();
                          }).per_s;
      }
      commits += PgbenchTps(reference, script, Phase(6) / kSlices);
      replies += MeasureRate(8, Phase(6) / kSlices / 4, [&](HttpClient& client, int c, long) {
                   return client.Get(pairs.back()->bases[c % 2] + "/kept") == 301;
                 }).per_s;
    }
  }
  state.counters["shorten_per_s"] = shortenings.back() / kSlices;
  state.counters["pgbench_tps"] = commits / kSlices;
  state.counters["x_pgbench"] = shortenings.back() / commits;
  state.counters["redirect_per_s"] = replies / kSlices;
  state.counters["floor_x_pgbench"] = replies / (replies + commits);
  if (pairs.size() == 2) {
    state.counters["before_x_pgbench"] = shortenings.front() / commits;
    state.counters["x_before"] = shortenings.back() / shortenings.front();
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (const int clients : {8, 32}) {
    RegisterScenario("BM_ShortenTwoInstances/" + std::to_string(clients),
                     [clients](benchmark::State& state) { ShortenTwoInstances(state, clients); });
  }
  return RunServiceBenchmarks(argc, argv);
}
