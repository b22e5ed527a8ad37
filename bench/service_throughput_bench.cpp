// How many links a second the shortening service on SQLite stores, against the
// commits SQLite itself allows, in the same run (bench/README.md), on this build's
// binary and on an earlier build's (SNIBO_BEFORE_SHORT_SERVICE).
//  - BM_Throughput/short/BUILD: 8 clients on kept-alive connections make shortenings
//    (fresh keywords, good key): shorten_per_s, beside sqlite_commits_per_s, one thread
//    committing one-row INSERTs (autocommit) into a table like the service's with its
//    journal settings (WAL, synchronous at SQLite's default) in a folder beside the
//    service's, the two taking turns in five slices so that the disk's swings weigh on
//    both; x_sqlite = shorten_per_s / sqlite_commits_per_s (target at least 0.5). Then
//    8 clients follow short links: redirect_per_s. With a "before" build in the run,
//    "now" also reports shorten_x_before (target at least 3) and redirect_x_before
//    (target at least 1), which other work on the machine weighs on, unlike x_sqlite.
// SNIBO_BENCH_SECONDS sets each phase (default 10).
#include <sqlite3.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "service_load.h"
#include "service_process.h"

namespace {

namespace fs = std::filesystem;
using namespace snibo::bench;

void Check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE) throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// One-row INSERTs committed one after the other into a table shaped like the
// service's links, for `duration`: how many.
class SqliteReference {
 public:
  explicit SqliteReference(const fs::path& file) {
    sqlite3* db = nullptr;
    const int opened = sqlite3_open(file.c_str(), &db);
    db_.reset(db);
    Check(db, opened, "open the reference database");
    Check(db,
          sqlite3_exec(db,
                       "PRAGMA journal_mode=WAL; CREATE TABLE links(id INTEGER PRIMARY KEY, keyword BLOB NOT NULL "
                       "UNIQUE, long_url BLOB NOT NULL, login BLOB NOT NULL, created INTEGER NOT NULL)",
                       nullptr, nullptr, nullptr),
          "create");
    sqlite3_stmt* insert = nullptr;
    Check(db, sqlite3_prepare_v2(db, "INSERT INTO links(keyword, long_url, login, created) VALUES(?1, ?2, ?3, ?4)",
                                 -1, &insert, nullptr),
          "prepare");
    insert_.reset(insert);
  }

  long Commit(Clock::duration duration) {
    const auto end = Clock::now() + duration;
    long commits = 0;
    for (; Clock::now() < end; ++commits) {
      const std::string keyword = "ref" + std::to_string(next_++);
      sqlite3_bind_blob(insert_.get(), 1, keyword.data(), static_cast<int>(keyword.size()), SQLITE_TRANSIENT);
      sqlite3_bind_blob(insert_.get(), 2, kLongUrl, sizeof kLongUrl - 1, SQLITE_STATIC);
      sqlite3_bind_blob(insert_.get(), 3, kLogin, sizeof kLogin - 1, SQLITE_STATIC);
      sqlite3_bind_int64(insert_.get(), 4, static_cast<sqlite3_int64>(std::time(nullptr)));
      Check(db_.get(), sqlite3_step(insert_.get()), "insert");
      sqlite3_reset(insert_.get());
    }
    return commits;
  }

 private:
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db_{nullptr, &sqlite3_close};
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> insert_{nullptr, &sqlite3_finalize};
  long next_ = 0;
};

void Throughput(benchmark::State& state, const std::string& program, const std::string& build) {
  const ScratchDir scratch;
  const std::string data = (scratch.path() / "data").string();
  const std::string key = snibo::NewServiceKey(program, {"--data", data}, kLogin);
  snibo::ServiceProcess service(program, {"--data", data});
  const std::string base = service.base();
  SqliteReference reference(scratch.path() / "reference.db");

  constexpr int kSlices = 5;
  constexpr int kLinks = 200;
  double shorten_per_s = 0, sqlite_per_s = 0;
  Rate redirects;
  for (auto _ : state) {
    long commits = 0;
    for (int slice = 0; slice < kSlices; ++slice) {
      shorten_per_s += MeasureRate(8, Phase(10) / kSlices, [&](HttpClient& client, int c, long i) {
                         const std::string keyword = build + std::to_string(slice) + "-" + std::to_string(c) + "-" +
                                                     std::to_string(i);
                         client.Get(ShortenUrl(base, key, keyword));
                         return client.LinkMade();
                       }).per_s / kSlices;
      commits += reference.Commit(Phase(10) / kSlices);
    }
    sqlite_per_s = static_cast<double>(commits) / Seconds(Phase(10));
    HttpClient seeder;
    for (int i = 0; i < kLinks; ++i) {
      seeder.Get(ShortenUrl(base, key, "link" + std::to_string(i)));
      if (!seeder.LinkMade()) throw std::runtime_error("cannot make the links to follow: " + seeder.body());
    }
    redirects = MeasureRate(8, Phase(10), [&](HttpClient& client, int c, long i) {
      return client.Get(base + "/link" + std::to_string((c * 131 + i) % kLinks)) == 301;
    });
  }
  state.counters["shorten_per_s"] = shorten_per_s;
  state.counters["sqlite_commits_per_s"] = sqlite_per_s;
  state.counters["x_sqlite"] = sqlite_per_s > 0 ? shorten_per_s / sqlite_per_s : 0;
  state.counters["redirect_per_s"] = redirects.per_s;
  state.counters["redirect_timeouts"] = static_cast<double>(redirects.timed_out);
  CompareWithBefore(state, "Throughput", "shorten", build, shorten_per_s);
  CompareWithBefore(state, "Throughput", "redirect", build, redirects.per_s);
  if (!service.Running()) state.SkipWithError(("the service died; it printed: " + service.output()).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // "before" first, so that "now" can be compared with it.
  for (const Build& b : Builds()) {
    if (b.short_service.empty()) continue;
    RegisterScenario("BM_Throughput/short/" + b.name,
                     [p = b.short_service, n = b.name](auto& s) { Throughput(s, p, n); });
  }
  return RunServiceBenchmarks(argc, argv);
}
