// The shortening service on PostgreSQL against the work it cannot avoid, in one run,
// on a cluster of this program's own (tests/support/pg_cluster.h) with durable
// commits (fsync and synchronous_commit on), reached over its Unix socket. 8 clients
// on kept-alive libcurl connections to 127.0.0.1, each request after the last reply.
//   SNIBO_BENCH_SECONDS  length of each measured phase, default 6; each is split in
//                        three slices taken in turn with its reference, so that a
//                        disk whose commit rate swings weighs on both alike
//
//  - BM_ShortenTwoInstances: two instances with `--database` on one database, the
//    clients spread over both, make shortenings (fresh keywords): shorten_per_s,
//    against pgbench_tps: pgbench (-c 8 -j 2 -n) committing one INSERT a transaction
//    into a one-table schema like the links table, in another database of the same
//    cluster; x_pgbench = shorten_per_s / pgbench_tps (target >= 0.5).
//  - BM_RedirectPg: one instance with `--database` follows short links it has served
//    once (so from its cache): redirect_pg_per_s, against the same links and clients
//    on the service with `--data` (SQLite): redirect_sqlite_per_s; x_sqlite = their
//    ratio (target >= 0.8).
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pg_cluster.h"
#include "service_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kClients = 8;
constexpr int kSlices = 3;
constexpr int kLinks = 2000;
const std::string kProgram = SNIBO_SHORT_SERVICE;

double SliceSeconds() {
  const char* value = std::getenv("SNIBO_BENCH_SECONDS");
  const double seconds = value ? std::atof(value) : 0;
  return (seconds > 0 ? seconds : 6) / kSlices;
}

snibo::PgCluster& Cluster() {
  static snibo::PgCluster cluster(snibo::PgCluster::Commits::kDurable);
  return cluster;
}

// One client's kept-alive connection.
class Client {
 public:
  Client() {
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 5L);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body_);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t n, void* body) {
      static_cast<std::string*>(body)->append(data, n);
      return n;
    });
  }
  ~Client() { curl_easy_cleanup(curl_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The HTTP status of GET url (0: no reply); the body in body().
  long Get(const std::string& url) {
    body_.clear();
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    long status = 0;
    if (curl_easy_perform(curl_) == CURLE_OK) curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status;
  }
  const std::string& body() const { return body_; }

 private:
  CURL* curl_ = curl_easy_init();
  std::string body_;
};

std::string Base(const snibo::ServiceProcess& service) { return "http://127.0.0.1:" + std::to_string(service.port()); }

std::string ShortenUrl(const std::string& base, const std::string& key, const std::string& keyword) {
  return base + "/?c=rest_api&m=shorten&version=2.0.3&format=json&shortUrl=" + keyword +
         "&longUrl=http%3A%2F%2F127.0.0.1%2Fquotes%2Flove&login=bench&apiKey=" + key;
}

bool Made(Client& client, const std::string& url) {
  return client.Get(url) == 200 && client.body().starts_with("{\"status\":{\"code\":200");
}

// Wanted replies a second of kClients clients for `seconds`; client c asks the
// server at bases[c % size] for url(c, i) of its i-th request.
double Rate(const std::vector<std::string>& bases, double seconds,
            const std::function<bool(Client&, const std::string& base, int c, long i)>& request) {
  std::atomic<long> done{0};
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Client client;
      for (long i = 0; Clock::now() < end; ++i) {
        if (request(client, bases[c % bases.size()], c, i) && Clock::now() <= end) ++done;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  return static_cast<double>(done) / seconds;
}

std::string NewKey(const std::vector<std::string>& store) { return snibo::NewServiceKey(kProgram, store, "bench"); }

// pgbench's tps over `seconds` for the script, on the database of the URL.
double PgbenchTps(const std::string& url, const fs::path& script, double seconds) {
  const snibo::Finished run = snibo::RunToEnd(std::string(snibo::kPostgresBin) + "/pgbench",
                                              {"-c", std::to_string(kClients), "-j", "2", "-T",
                                               std::to_string(std::max(1, static_cast<int>(seconds + 0.5))), "-n",
                                               "-f", script.string(), url});
  std::smatch tps;
  if (run.exit_code != 0 || !std::regex_search(run.out, tps, std::regex(R"(tps = ([0-9.]+))"))) {
    throw std::runtime_error("pgbench failed: " + run.out + run.err);
  }
  return std::stod(tps[1]);
}

void BM_ShortenTwoInstances(benchmark::State& state) {
  try {
    const std::string url = Cluster().NewDatabase();
    const std::string key = NewKey({"--database", url});
    snibo::ServiceProcess first(kProgram, {"--database", url});
    snibo::ServiceProcess second(kProgram, {"--database", url});
    // The reference: one row a transaction into a table like the links table.
    const std::string reference = Cluster().NewDatabase();
    snibo::PgCluster::Sql(reference,
                          "CREATE TABLE rows (id bigserial PRIMARY KEY, keyword bytea NOT NULL UNIQUE, "
                          "long_url bytea NOT NULL, login bytea NOT NULL, created bigint NOT NULL)");
    const fs::path script = fs::temp_directory_path() / ("snibo-pgbench-" + std::to_string(getpid()) + ".sql");
    std::ofstream(script) << "INSERT INTO rows(keyword, long_url, login, created) VALUES "
                             "(convert_to(gen_random_uuid()::text, 'UTF8'), '\\x68747470', '\\x62656e6368', "
                             "extract(epoch from now())::bigint);\n";
    std::atomic<long> next{0};
    double shortenings = 0, commits = 0;
    for (auto _ : state) {
      for (int slice = 0; slice < kSlices; ++slice) {
        shortenings += Rate({Base(first), Base(second)}, SliceSeconds(),
                            [&](Client& client, const std::string& base, int, long) {
                              return Made(client, ShortenUrl(base, key, "k" + std::to_string(next++)));
                            });
        commits += PgbenchTps(reference, script, SliceSeconds());
      }
    }
    fs::remove(script);
    state.counters["shorten_per_s"] = shortenings / kSlices;
    state.counters["pgbench_tps"] = commits / kSlices;
    state.counters["x_pgbench"] = shortenings / commits;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void BM_RedirectPg(benchmark::State& state) {
  try {
    const std::string url = Cluster().NewDatabase();
    std::string data = (fs::temp_directory_path() / "snibo-pg-bench.XXXXXX").string();
    if (!mkdtemp(data.data())) throw std::runtime_error("cannot make a folder for SQLite");
    std::vector<std::string> bases;
    std::vector<std::unique_ptr<snibo::ServiceProcess>> services;
    for (const std::vector<std::string>& store : {std::vector<std::string>{"--database", url},
                                                  std::vector<std::string>{"--data", data}}) {
      const std::string key = NewKey(store);
      services.push_back(std::make_unique<snibo::ServiceProcess>(kProgram, store));
      bases.push_back(Base(*services.back()));
      // The same links on both, each followed once.
      Client client;
      for (int i = 0; i < kLinks; ++i) {
        if (!Made(client, ShortenUrl(bases.back(), key, "r" + std::to_string(i))) ||
            client.Get(bases.back() + "/r" + std::to_string(i)) != 301) {
          throw std::runtime_error("could not make the links: " + client.body());
        }
      }
    }
    const auto redirect = [](Client& client, const std::string& base, int c, long i) {
      return client.Get(base + "/r" + std::to_string((c * 7919 + i * 31) % kLinks)) == 301;
    };
    double pg = 0, sqlite = 0;
    for (auto _ : state) {
      for (int slice = 0; slice < kSlices; ++slice) {
        pg += Rate({bases[0]}, SliceSeconds(), redirect);
        sqlite += Rate({bases[1]}, SliceSeconds(), redirect);
      }
    }
    services.clear();
    fs::remove_all(data);
    state.counters["redirect_pg_per_s"] = pg / kSlices;
    state.counters["redirect_sqlite_per_s"] = sqlite / kSlices;
    state.counters["x_sqlite"] = pg / sqlite;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

BENCHMARK(BM_ShortenTwoInstances)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_RedirectPg)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
