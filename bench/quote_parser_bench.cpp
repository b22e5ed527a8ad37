// ParseQuotes on a realistic results page and on two hostile ones, each beside a
// memmem pass over the same bytes in the same run. Counters: parse and memmem
// throughput in MB/s and their ratio, plus the time per byte so that the pages of 10
// to 80 MB can be compared (target: at most 2.2 times the time per doubling).
//
// The rate targets are against an earlier parser: build this benchmark from the
// earlier commit in a worktree of its own and run the two binaries in turn; this
// parser should reach at least 2/3 of the earlier one's parse_MBps on the realistic
// page and 1/2 on each hostile page. Run it also with
// GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072, where every large block is fresh.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>

#include "quotes/quote_parser.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string RealisticPage(std::size_t bytes) {
  std::string page = "<html><head><title>Quotes</title></head><body><ul class=\"results\">\r\n";
  const std::string words = "the quick brown fox jumps over the lazy dog while stars are far and we go on ";
  for (int k = 1; page.size() < bytes; ++k) {
    const std::string id = std::to_string(k);
    page += "<li class=\"r\"> <span class=\"q\"><span id=\"text" + id + "\">" + words.substr(0, 40 + k % 37) +
            "</span>";
    if (k % 3 == 0) {
      page += "<span id=\"fulltext" + id + "\" class=\"full\">" + words + "<br />\r\n" + words.substr(k % 20) +
              "</span><span class=\"more\">more</span>";
    }
    page += "\r\n<span class=\"qc\"><a href=\"/author/" + id + "\">Author " + id + "</a></span>" +
            " <span class=\"tags\">love, life, hope</span></li>\r\n";
  }
  return page + "</ul></body></html>\r\n";
}

std::string StartMarkers(std::size_t bytes) {
  std::string page;
  while (page.size() < bytes) page += snibo::QuoteStartMarker;
  return page;
}

std::string HostilePage(char kind, std::size_t bytes) {
  std::string page = StartMarkers(bytes);
  if (kind == 'b') page += snibo::QuoteEndMarker;
  return page;
}

void Run(benchmark::State& state, const std::string& page) {
  const std::string absent = "<span class=\"zz\">";
  double parse_s = 0, memmem_s = 0;
  std::size_t quotes = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const snibo::QuoteList list =
        snibo::ParseQuotes(page, snibo::QuoteStartMarker, snibo::QuoteEndMarker);
    const auto t1 = Clock::now();
    const void* hit = memmem(page.data(), page.size(), absent.data(), absent.size());
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(hit);
    quotes = list.size();
    parse_s += std::chrono::duration<double>(t1 - t0).count();
    memmem_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  const double mb = static_cast<double>(page.size()) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["parse_MBps"] = mb / parse_s;
  state.counters["memmem_MBps"] = mb / memmem_s;
  state.counters["ratio"] = memmem_s / parse_s;
  state.counters["ns_per_byte"] = parse_s * 1e9 / (mb * 1e6);
  state.counters["quotes"] = static_cast<double>(quotes);
  state.SetBytesProcessed(static_cast<int64_t>(page.size()) * state.iterations());
}

void BM_RealisticPage(benchmark::State& state) {
  static const std::string page = RealisticPage(10'000'000);
  Run(state, page);
}

void BM_StartMarkersNoEnd(benchmark::State& state) {
  const std::string page = HostilePage('a', static_cast<std::size_t>(state.range(0)) * 1'000'000);
  Run(state, page);
}

void BM_StartMarkersOneEnd(benchmark::State& state) {
  const std::string page = HostilePage('b', static_cast<std::size_t>(state.range(0)) * 1'000'000);
  Run(state, page);
}

BENCHMARK(BM_RealisticPage)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartMarkersNoEnd)->Arg(10)->Arg(20)->Arg(40)->Arg(80)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartMarkersOneEnd)->Arg(10)->Arg(20)->Arg(40)->Arg(80)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
