// Whether the shortening service on SQLite keeps every link it acknowledged through
// kill -9 under load, on this build's binary and on an earlier build's
// (SNIBO_BEFORE_SHORT_SERVICE); bench/README.md.
//  - BM_CrashRound/short/BUILD: 5 rounds on one data folder of: start the service,
//    8 clients make shortenings, SIGKILL after a moment (later each round). Then
//    links.db must pass `PRAGMA integrity_check` and hold every keyword whose reply
//    said success. Counters rounds, successes, lost, integrity_failures; an error is
//    reported when a link is lost or the database is damaged.
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "service_load.h"
#include "service_process.h"

namespace {

namespace fs = std::filesystem;
using namespace snibo::bench;

struct RoundCheck {
  bool intact = false;
  long lost = 0;
};

// Opens links.db as the service left it (its journal replayed) and looks for the keywords.
RoundCheck CheckLinks(const fs::path& db_path, const std::vector<std::string>& keywords) {
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> owner(db, &sqlite3_close);
  if (opened != SQLITE_OK) throw std::runtime_error("cannot open links.db: " + std::string(sqlite3_errmsg(db)));
  sqlite3_busy_timeout(db, 10000);
  std::string verdict;
  sqlite3_exec(
      db, "PRAGMA integrity_check",
      +[](void* out, int, char** values, char**) {
        *static_cast<std::string*>(out) += std::string(values[0] != nullptr ? values[0] : "") + ";";
        return 0;
      },
      &verdict, nullptr);
  RoundCheck result{verdict == "ok;", 0};
  sqlite3_stmt* raw = nullptr;
  sqlite3_prepare_v2(db, "SELECT 1 FROM links WHERE keyword = ?1", -1, &raw, nullptr);
  const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> select(raw, &sqlite3_finalize);
  for (const std::string& keyword : keywords) {
    sqlite3_bind_blob(raw, 1, keyword.data(), static_cast<int>(keyword.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(raw) != SQLITE_ROW) ++result.lost;
    sqlite3_reset(raw);
  }
  return result;
}

void CrashRound(benchmark::State& state, const std::string& program, const std::string& build) {
  const ScratchDir scratch;
  const fs::path data = scratch.path() / "data";
  const std::string key = snibo::NewServiceKey(program, {"--data", data.string()}, kLogin);
  constexpr int kRounds = 5;
  constexpr int kClients = 8;
  long successes = 0, lost = 0, integrity_failures = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      snibo::ServiceProcess service(program, {"--data", data.string()});
      std::mutex mutex;
      std::vector<std::string> made;
      {
        std::vector<std::jthread> clients;
        for (int c = 0; c < kClients; ++c) {
          clients.emplace_back([&, c](std::stop_token stop) {
            HttpClient client;
            for (long i = 0; !stop.stop_requested(); ++i) {
              const std::string keyword = build + std::to_string(round) + "-" + std::to_string(c) + "-" +
                                          std::to_string(i);
              client.Get(ShortenUrl(service.base(), key, keyword));
              if (client.LinkMade()) {
                const std::lock_guard lock(mutex);
                made.push_back(keyword);
              } else if (client.status() == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
            }
          });
        }
        // The kill comes at a different point of the writing each round.
        std::this_thread::sleep_for(std::chrono::milliseconds(400 + 230 * round));
        service.Stop(SIGKILL);
      }
      successes += static_cast<long>(made.size());
      const RoundCheck check = CheckLinks(data / "links.db", made);
      integrity_failures += check.intact ? 0 : 1;
      lost += check.lost;
    }
  }
  state.counters["rounds"] = kRounds;
  state.counters["successes"] = static_cast<double>(successes);
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["integrity_failures"] = static_cast<double>(integrity_failures);
  if (lost > 0 || integrity_failures > 0) {
    state.SkipWithError((std::to_string(lost) + " acknowledged links lost, " + std::to_string(integrity_failures) +
                         " damaged databases")
                            .c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (const Build& b : Builds()) {
    if (b.short_service.empty()) continue;
    RegisterScenario("BM_CrashRound/short/" + b.name,
                     [p = b.short_service, n = b.name](auto& s) { CrashRound(s, p, n); });
  }
  return RunServiceBenchmarks(argc, argv);
}
