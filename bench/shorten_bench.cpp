// EncodeLongUrl on 1 000 000 realistic long URLs and on hostile ones (10 KB and
// 20 KB of "%" and bytes above 127), each beside a plain copy of the same texts into
// new strings in the same run. Counters: URLs/s, encode and copy throughput in MB/s
// of input and their ratio (target: at least 200 MB/s on both kinds), plus the time
// per input byte so that the 10 KB and 20 KB texts can be compared.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "shorten/encode_long_url.h"

namespace {

using Clock = std::chrono::steady_clock;

// Addresses of the kinds people shorten: shops, articles, searches, with ports,
// user information, blanks, bookmarks and UTF-8 text here and there.
std::vector<std::string> RealisticUrls(std::size_t count) {
  const char* hosts[] = {"shop.example.test", "www.news-site.test", "127.0.0.1:8080", "docs.test:80",
                         "user:pw@intranet.test", "[2001:db8::7]:8443"};
  const char* dirs[] = {"", "item/", "articles/2024/05/", "search/", "a/b/c/d/e/", "wiki/Caf\xC3\xA9/"};
  const char* docs[] = {"index.html", "view.php", "list.asp", "", "my page.html", "r\xC3\xA9sum\xC3\xA9.pdf"};
  const char* params[] = {"", "?id=5&color=red", "?q=long+url+shortener&lang=en&page=2",
                          "?utm_source=newsletter&utm_medium=email&utm_campaign=spring%20sale",
                          "?name=a b&x=<y>", "=1+2"};
  const char* marks[] = {"", "", "#top", "#section 2"};
  std::vector<std::string> urls;
  urls.reserve(count);
  std::uint32_t seed = 1;
  auto next = [&seed](std::uint32_t n) {
    seed = seed * 134775813u + 1;
    return static_cast<std::size_t>((static_cast<std::uint64_t>(seed) * n) >> 32);
  };
  for (std::size_t i = 0; i < count; ++i) {
    std::string url = next(4) == 0 ? "https://" : "http://";
    url += hosts[next(6)];
    url += '/';
    url += dirs[next(6)];
    url += docs[next(6)];
    url += params[next(6)];
    url += marks[next(4)];
    urls.push_back(std::move(url));
  }
  return urls;
}

std::string HostileUrl(char kind, std::size_t bytes) {
  std::string url = "http://h/";
  for (std::size_t i = 0; url.size() < bytes; ++i) {
    switch (kind) {
      case '%': url += '%'; break;
      case 'h': url += static_cast<char>(0x80 + i % 0x80); break;
      default: url += (i % 2 == 0) ? '%' : static_cast<char>(0xE9); break;  // in the parameters
    }
    if (kind == 'q' && i == 0) url += '?';
  }
  return url;
}

void Run(benchmark::State& state, const std::vector<std::string>& urls) {
  double encode_s = 0, copy_s = 0;
  std::size_t bytes = 0, out_bytes = 0;
  for (const std::string& url : urls) bytes += url.size();
  for (auto _ : state) {
    out_bytes = 0;
    const auto t0 = Clock::now();
    for (const std::string& url : urls) {
      const std::string encoded = snibo::EncodeLongUrl(url);
      out_bytes += encoded.size();
      benchmark::DoNotOptimize(encoded.data());
    }
    const auto t1 = Clock::now();
    for (const std::string& url : urls) {
      const std::string copy = url;
      benchmark::DoNotOptimize(copy.data());
    }
    const auto t2 = Clock::now();
    encode_s += std::chrono::duration<double>(t1 - t0).count();
    copy_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  const double runs = static_cast<double>(state.iterations());
  const double mb = static_cast<double>(bytes) * runs / 1e6;
  state.counters["urls_per_s"] = static_cast<double>(urls.size()) * runs / encode_s;
  state.counters["encode_MBps"] = mb / encode_s;
  state.counters["copy_MBps"] = mb / copy_s;
  state.counters["ratio"] = copy_s / encode_s;
  state.counters["ns_per_byte"] = encode_s * 1e9 / (mb * 1e6);
  state.counters["out_per_in"] = static_cast<double>(out_bytes) / static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}

void BM_RealisticUrls(benchmark::State& state) {
  static const std::vector<std::string> urls = RealisticUrls(1'000'000);
  Run(state, urls);
}

// One hostile URL per run of 1000, so that the time per URL is well above the clock's step.
void Hostile(benchmark::State& state, char kind) {
  const std::vector<std::string> urls(1000, HostileUrl(kind, static_cast<std::size_t>(state.range(0)) * 1000));
  Run(state, urls);
}

void BM_HostilePercents(benchmark::State& state) { Hostile(state, '%'); }
void BM_HostileHighBytes(benchmark::State& state) { Hostile(state, 'h'); }
void BM_HostileMixInParameters(benchmark::State& state) { Hostile(state, 'q'); }

BENCHMARK(BM_RealisticUrls)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostilePercents)->Arg(10)->Arg(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileHighBytes)->Arg(10)->Arg(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostileMixInParameters)->Arg(10)->Arg(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
