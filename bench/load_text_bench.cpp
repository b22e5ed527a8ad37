// Reading a saved page back as text, against a plain read of the same file plus one
// memchr pass over its bytes, in the same run (bench/README.md).
//  - BM_LoadWholeTextVsReadAndMemchr: LoadWholeText of a 200 MB file. Counters: both
//    rates in MB/s and their ratio (target: ratio >= 0.25).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "files/load_whole_text.h"
#include "page_bytes.h"

namespace {

using Clock = std::chrono::steady_clock;
using snibo::bench::PageBytes;
constexpr std::size_t kBodyBytes = 200u << 20;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The reference: the file's bytes read in one go, then one memchr pass over them.
std::size_t ReadAndScan(const char* name) {
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  struct stat info {};
  ::fstat(fd, &info);
  const auto size = static_cast<std::size_t>(info.st_size);
  auto bytes = std::make_unique_for_overwrite<char[]>(size);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, bytes.get() + got, size - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  const void* nul = std::memchr(bytes.get(), '\0', got);
  benchmark::DoNotOptimize(nul);
  return got;
}

void BM_LoadWholeTextVsReadAndMemchr(benchmark::State& state) {
  const char* name = "load_text_bench.page";
  {
    const std::string bytes = PageBytes(kBodyBytes);
    std::ofstream(name, std::ios::binary | std::ios::trunc) << bytes;
  }
  double load_s = 0, read_s = 0;
  std::size_t text_size = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::string text = snibo::LoadWholeText(name);
    const auto t1 = Clock::now();
    const std::size_t read = ReadAndScan(name);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(read);
    text_size = text.size();
    load_s += Seconds(t1 - t0);
    read_s += Seconds(t2 - t1);
    state.SetIterationTime(Seconds(t1 - t0));
  }
  std::filesystem::remove(name);
  const double mb = static_cast<double>(kBodyBytes) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["load_MBps"] = mb / load_s;
  state.counters["read_memchr_MBps"] = mb / read_s;
  state.counters["ratio"] = read_s / load_s;
  state.counters["text_MB"] = static_cast<double>(text_size) / 1e6;
}

BENCHMARK(BM_LoadWholeTextVsReadAndMemchr)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
