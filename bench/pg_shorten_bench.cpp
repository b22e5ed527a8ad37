// How many links a second two instances of the shortening service on one PostgreSQL
// database store, against pgbench's one-row commits on the same cluster in the same
// run (bench/README.md). The cluster is the bench's own (tests/support/pg_cluster.h)
// with durable commits (fsync and synchronous_commit on), reached over its Unix
// socket; needs postgresql-15 and wrk.
//  - BM_ShortenTwoInstances/CONNECTIONS: 8 kept-alive connections (one for each
//    commit the instances keep under way) or 32 (more than that, so that commits
//    take several links each), half on each instance (run as the README deploys
//    them, without an access log), make shortenings of fresh keywords. The clients
//    are built as pgbench's (-c 8 -j 2 -n): two threads, one wrk of one thread for
//    each instance, each connection with one request under way. shorten_per_s,
//    against pgbench_tps: pgbench committing one INSERT a transaction into a table
//    like the links table, in another database; the two take turns in three
//    slices, so that a disk whose commit rate swings weighs on both alike.
//    x_pgbench = shorten_per_s / pgbench_tps (target at least 0.8). The same
//    clients' redirects of a kept link on 8 connections (redirect_per_s, no
//    database) size their own and HTTP's part: floor_x_pgbench is x_pgbench if a
//    shortening cost one such reply plus one pgbench commit.
//    SNIBO_BEFORE_SHORT_SERVICE names an earlier build, whose pair takes its turns
//    too: before_x_pgbench, x_before. SNIBO_BENCH_SECONDS sets the time (default 6).
#include <unistd.h>

#include <fstream>
#include <future>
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

// What a reply must be: its status, and the start of its body.
struct Wanted {
  int status;
  std::string body;
};

// A wrk script that asks for `target`, its requests numbered into it where it says
// KEYWORD (after `prefix`), and at the end prints how many replies were not as
// wanted. Each wrk thread runs a copy of its own.
std::string WrkScript(const std::string& target, const std::string& prefix, const Wanted& wanted) {
  const std::size_t at = target.find("KEYWORD");
  const auto quoted = [](std::string_view text) {
    std::string lua = "\"";
    for (const char c : text) lua += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    return lua + "\"";
  };
  return "threads = {}\n"
         "function setup(thread) table.insert(threads, thread) end\n"
         "sent, failed = 0, 0\n"
         "function request()\n"
         "  sent = sent + 1\n"
         "  return wrk.format(\"GET\", " +
         (at == std::string::npos
              ? quoted(target)
              : quoted(target.substr(0, at)) + " .. " + quoted(prefix) + " .. sent .. " + quoted(target.substr(at + 7))) +
         ")\n"
         "end\n"
         "function response(status, headers, body)\n"
         "  if status ~= " +
         std::to_string(wanted.status) + " or string.sub(body, 1, " + std::to_string(wanted.body.size()) +
         ") ~= " + quoted(wanted.body) +
         " then failed = failed + 1 end\n"
         "end\n"
         "function done()\n"
         "  local f = 0\n"
         "  for _, t in ipairs(threads) do f = f + t:get(\"failed\") end\n"
         "  io.write(\"unwanted \" .. f .. \"\\n\")\n"
         "end\n";
}

// Requests a second of one wrk thread with `connections` connections on each base
// at once, all with `target` (see WrkScript); throws when a reply was not the one
// wanted.
double WrkRate(const std::string (&bases)[2], int connections, const std::string& target, const Wanted& wanted,
               Clock::duration duration, const std::filesystem::path& folder) {
  static int runs = 0;
  const int seconds = std::max(1, static_cast<int>(Seconds(duration) + 0.5));
  std::vector<std::future<snibo::Finished>> runs_at;
  for (int i = 0; i < 2; ++i) {
    const std::string prefix = "r" + std::to_string(++runs) + "n";
    const std::filesystem::path script = folder / (prefix + "load.lua");
    std::ofstream(script) << WrkScript(target, prefix, wanted);
    runs_at.push_back(std::async(std::launch::async, [&bases, i, connections, seconds, script] {
      return snibo::RunToEnd("/usr/bin/wrk", {"-t1", "-c" + std::to_string(connections), "-d" + std::to_string(seconds) + "s",
                                              "-s", script.string(), bases[i] + "/"});
    }));
  }
  double rate = 0;
  for (auto& run_at : runs_at) {
    const snibo::Finished run = run_at.get();
    std::smatch per_s;
    if (run.exit_code != 0 || !std::regex_search(run.out, per_s, std::regex(R"(Requests/sec:\s+([0-9.]+))")) ||
        run.out.find("unwanted 0\n") == std::string::npos || run.out.find("Socket errors") != std::string::npos) {
      throw std::runtime_error("wrk: " + run.out + run.err);
    }
    rate += std::stod(per_s[1]);
  }
  return rate;
}

void ShortenTwoInstances(benchmark::State& state, int connections) {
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
  const std::string shorten = ShortenUrl("", key, "KEYWORD");
  std::vector<double> shortenings(pairs.size());
  double commits = 0, replies = 0;
  for (auto _ : state) {
    for (int slice = 0; slice < kSlices; ++slice) {
      for (std::size_t p = 0; p < pairs.size(); ++p) {
        shortenings[p] += WrkRate(pairs[p]->bases, connections / 2, shorten, {200, "{\"status\":{\"code\":200"},
                                  Phase(6) / kSlices, scratch.path());
      }
      commits += PgbenchTps(reference, script, Phase(6) / kSlices);
      replies += WrkRate(pairs.back()->bases, 4, "/kept", {301, ""}, Phase(6) / kSlices / 4, scratch.path());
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
