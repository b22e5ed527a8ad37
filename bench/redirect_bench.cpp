// How many redirects a second the shortening service answers for a stored keyword,
// on each store, against nginx answering `return 301` from a configuration of its own
// (worker_processes auto), in the same run (bench/README.md). wrk -t2 -c8 drives
// each, on this machine, in rounds taken in turn, so that other work on the machine
// weighs on all alike. The service writes a line per request to its stderr (its
// default), as nginx does to its access log (its default). The PostgreSQL cluster
// is the bench's own (tests/support/pg_cluster.h); needs postgresql-15, nginx-light
// and wrk.
//  - BM_Redirect/sqlite, BM_Redirect/postgresql: redirect_per_s of one instance on
//    that store, nginx_per_s, x_nginx = their ratio (target at least 0.8), and
//    x_nginx_quiet against nginx with no access log and no limit of requests a
//    connection. SNIBO_BENCH_SECONDS sets each one's time (default 6).
#include <unistd.h>

#include <memory>
#include <regex>

#include "nginx_front.h"
#include "pg_cluster.h"
#include "service_load.h"
#include "service_process.h"

namespace {

using namespace snibo::bench;
constexpr int kRounds = 3;

// wrk's requests a second for the URL; throws when a reply was not a redirect.
double WrkRate(const std::string& url, Clock::duration duration) {
  const int seconds = std::max(1, static_cast<int>(Seconds(duration) + 0.5));
  const snibo::Finished run = snibo::RunToEnd("/usr/bin/wrk", {"-t2", "-c8", "-d" + std::to_string(seconds) + "s", url});
  std::smatch rate;
  if (run.exit_code != 0 || !std::regex_search(run.out, rate, std::regex(R"(Requests/sec:\s+([0-9.]+))")) ||
      run.out.find("Non-2xx or 3xx") != std::string::npos || run.out.find("Socket errors") != std::string::npos) {
    throw std::runtime_error("wrk on " + url + ": " + run.out + run.err);
  }
  return std::stod(rate[1]);
}

// nginx that answers every request with the redirect the service gives, with its
// defaults (an access log, 1 000 requests a connection) or, `quiet`, with neither.
std::unique_ptr<snibo::NginxFront> BareNginx(bool quiet) {
  auto nginx = std::make_unique<snibo::NginxFront>();
  const std::string here = nginx->folder().string();
  std::string conf = geteuid() == 0 ? "user nobody nogroup;\n" : "";
  conf += "worker_processes auto;\npid " + here + "/nginx.pid;\nerror_log " + here +
          "/error.log warn;\nevents { worker_connections 1024; }\nhttp {\n";
  conf += quiet ? "  access_log off;\n  keepalive_requests 100000000;\n" : "  access_log " + here + "/access.log;\n";
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf += "  " + std::string(temp) + "_temp_path " + here + "/" + temp + ";\n";
  }
  conf += "  server {\n    listen 127.0.0.1:" + std::to_string(nginx->port()) + ";\n    location / { return 301 " +
          kLongUrl + "; }\n  }\n}\n";
  nginx->Run(conf);
  return nginx;
}

void Redirects(benchmark::State& state, const std::vector<std::string>& store) {
  const std::string key = snibo::NewServiceKey(SNIBO_SHORT_SERVICE, store, kLogin);
  snibo::ServiceProcess service(SNIBO_SHORT_SERVICE, store);
  HttpClient client;
  client.Get(ShortenUrl(service.base(), key, "r"));
  if (!client.LinkMade()) throw std::runtime_error("could not make the link: " + client.body());
  const auto nginx = BareNginx(false);
  const auto quiet = BareNginx(true);
  const auto url = [](const snibo::NginxFront& front) { return "http://127.0.0.1:" + std::to_string(front.port()) + "/r"; };
  double served = 0, bare = 0, bare_quiet = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      served += WrkRate(service.base() + "/r", Phase(6) / kRounds);
      bare += WrkRate(url(*nginx), Phase(6) / kRounds);
      bare_quiet += WrkRate(url(*quiet), Phase(6) / kRounds);
    }
  }
  state.counters["redirect_per_s"] = served / kRounds;
  state.counters["nginx_per_s"] = bare / kRounds;
  state.counters["x_nginx"] = served / bare;
  state.counters["x_nginx_quiet"] = served / bare_quiet;
}

}  // namespace

int main(int argc, char** argv) {
  RegisterScenario("BM_Redirect/sqlite", [](benchmark::State& state) {
    const ScratchDir data;
    Redirects(state, {"--data", data.path().string()});
  });
  RegisterScenario("BM_Redirect/postgresql", [](benchmark::State& state) {
    snibo::PgCluster cluster(snibo::PgCluster::Commits::kDurable);
    Redirects(state, {"--database", cluster.NewDatabase()});
  });
  return RunServiceBenchmarks(argc, argv);
}
