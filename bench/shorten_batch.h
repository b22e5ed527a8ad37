#pragma once

// What the benchmarks of "Shorten All" share: the built shortening service with an
// account of the run's own, and batches clicked on the real window against it.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "service_process.h"

namespace snibo::bench {

inline constexpr int kBatch = 1000;
inline constexpr char kLogin[] = "bench";
inline constexpr char kLongUrl[] = "http://127.0.0.1/quotes/love?page=1";

// snibo-short-service on a free loopback port with an account made for this run, in a
// temporary folder removed at the end. The folder holds the service's data in "data"
// and the window's working folder "window", kept apart so that the database's own
// file changes do not reach the window's file dialogs.
class ShortenService {
 public:
  // `options` go to the service after its data folder.
  explicit ShortenService(const std::vector<std::string>& options = {});
  ~ShortenService();
  ShortenService(const ShortenService&) = delete;
  ShortenService& operator=(const ShortenService&) = delete;

  // "http://127.0.0.1:PORT/", as the window's ShortLinkBase takes it.
  std::string Base() const { return process_->base() + "/"; }
  const std::string& Key() const { return key_; }
  const std::filesystem::path& Folder() const { return root_; }
  std::filesystem::path WindowFolder() const { return root_ / "window"; }
  int port() const { return process_->port(); }

 private:
  std::filesystem::path root_;
  std::string key_;
  std::unique_ptr<ServiceProcess> process_;
};

// `count` keywords that no batch of this run has sent (a taken keyword gets a shorter
// reply and no insert): a letter for the side, the batch number, the item number.
std::vector<std::string> FreshKeywords(char side, int count = kBatch);

double Seconds(std::chrono::steady_clock::duration d);

// One batch each iteration of "Shorten All" of `count` fresh keywords on a window
// with BatchInFlight `in_flight` whose requests go to `base` (the service or
// something in front of it), from the click to the "done" box, every row checked.
// `before_each` runs after the keywords are loaded and before the click (false:
// stop, it has said why). Sets requests_per_s and connects_per_request; gives the
// mean seconds of a batch.
double ShortenAllBatches(benchmark::State& state, ShortenService& service, int in_flight, const std::string& base,
                         int count = kBatch, const std::function<bool()>& before_each = {});

}  // namespace snibo::bench
