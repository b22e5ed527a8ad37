// "Load from File " of 1 000 000 keywords on the real window, beside reading the same
// file with a plain read loop in the same run.
//  - BM_ReadFile: the reference, the file's bytes read into memory.
//  - BM_LoadKeywords: the click to the list box holding every keyword. Counters:
//    longest_gap_ms, the longest time the window did not answer (between two ticks of
//    a 5 ms timer, and from the click to the first), x_read = that over the read's time,
//    and peak_rss_mb of the process so far.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QListView>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/boxes.h"
#include "app/file_dialogs.h"
#include "app/unit1.h"
#include "form_access.h"
#include "window_bench_main.h"

namespace {

constexpr int kKeywords = 1'000'000;
// Made once and kept for later runs, in the temporary folder rather than where the
// bench is run.
const std::string kFile = (std::filesystem::temp_directory_path() / "snibo-keyword_load_bench.txt").string();
double g_read_ms = 0;

void WriteKeywords() {
  if (std::filesystem::exists(kFile)) return;
  std::ofstream out(kFile, std::ios::binary);
  for (int i = 0; i < kKeywords; ++i) out << "keyword" << i << "\r\n";
}

void BM_ReadFile(benchmark::State& state) {
  WriteKeywords();
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    QElapsedTimer timer;
    timer.start();
    const int fd = ::open(kFile.c_str(), O_RDONLY | O_CLOEXEC);
    std::string bytes;
    for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) bytes.append(buffer.data(), got);
    ::close(fd);
    benchmark::DoNotOptimize(bytes.data());
    g_read_ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    state.SetIterationTime(g_read_ms / 1e3);
  }
}
BENCHMARK(BM_ReadFile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadKeywords(benchmark::State& state) {
  WriteKeywords();
  snibo::SetFileDialogHandler([](QFileDialog&) -> std::optional<snibo::FileDialogAnswer> {
    return snibo::FileDialogAnswer{QString::fromStdString(std::filesystem::absolute(kFile).string()), {}};
  });
  double longest = 0;
  // One window for every load: from the second on, the load replaces a list box that
  // holds a million keywords already.
  snibo::TForm1 form;
  form.show();
  auto* load_keywords = snibo::FindControl<QPushButton>(form, "Button4");
  const QAbstractItemModel& keyword_list = *snibo::FindControl<QListView>(form, "ListBox3")->model();
  for (auto _ : state) {
    QElapsedTimer timer;
    qint64 last = 0;
    double gap = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
      const qint64 now = timer.nsecsElapsed();
      gap = std::max(gap, static_cast<double>(now - last) / 1e6);
      last = now;
    });
    tick.start(5);
    timer.start();
    bool clicked = false;
    QTimer::singleShot(0, &form, [&] {
      load_keywords->click();
      clicked = true;
    });
    while (!clicked || keyword_list.rowCount() < kKeywords) {
      QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    state.SetIterationTime(static_cast<double>(timer.nsecsElapsed()) / 1e9);
    longest = std::max(longest, gap);
  }
  snibo::SetFileDialogHandler(nullptr);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["longest_gap_ms"] = longest;
  state.counters["x_read"] = g_read_ms > 0 ? longest / g_read_ms : 0;
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024;
}
BENCHMARK(BM_LoadKeywords)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) { return snibo::RunWindowBenchmarks(argc, argv); }
