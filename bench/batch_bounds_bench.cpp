// "Shorten All" of 1 000 000 keywords on the real window against a service on
// loopback that answers at once, the batch closed by the user after 15 s
// ($SNIBO_BATCH_SECONDS: long enough, e.g. 900, and the whole batch runs).
// Counters:
//  - rows: the rows recorded before the close;
//  - longest_gap_ms: the longest time the window did not answer during the batch
//    (between two ticks of a 5 ms timer), which should stay under 200 ms;
//  - close_ms: from the close to the click's handler having returned (what then
//    keeps the program from ending), which should stay under 1 000 ms;
//  - peak_rss_mb: the process's peak resident memory, the loaded list and its list
//    box included, which should stay under 500 MB.
// The reference for the time a row takes is the service's own: shorten_batch_bench.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app/boxes.h"
#include "app/file_dialogs.h"
#include "app/unit1.h"
#include "form_access.h"
#include "test_http_server.h"
#include "window_bench_main.h"

namespace {

using Access = snibo::TForm1::TestAccess;

constexpr int kKeywords = 1'000'000;
int BatchSeconds() {
  const char* given = std::getenv("SNIBO_BATCH_SECONDS");
  return given != nullptr && std::atoi(given) > 0 ? std::atoi(given) : 15;
}
// Made once and kept for later runs, in the temporary folder rather than where the
// bench is run.
const std::string kFile = (std::filesystem::temp_directory_path() / "snibo-batch_bounds_bench.txt").string();

void BM_ShortenAllOfAMillion(benchmark::State& state) {
  if (!std::filesystem::exists(kFile)) {
    std::ofstream out(kFile, std::ios::binary);
    for (int i = 0; i < kKeywords; ++i) out << "batch" << i << "\r\n";
  }
  snibo::TestHttpServer service(
      [](httplib::Server& http) {
        http.set_tcp_nodelay(true);
        http.Get("/", [](const httplib::Request&, httplib::Response& response) {
          response.set_content(R"({"status":{"code":200,"text":"OK"}})", "application/json");
        });
      },
      snibo::TestHttpServer::Options{.keep_alive = true});
  snibo::SetFileDialogHandler([](QFileDialog&) -> std::optional<snibo::FileDialogAnswer> {
    return snibo::FileDialogAnswer{QString::fromStdString(std::filesystem::absolute(kFile).string()), {}};
  });
  snibo::SetBoxHandler([](const snibo::ShownBox&) {});
  for (auto _ : state) {
    snibo::TForm1 form;
    Access::ShortLinkBase(form) = service.Url("/");
    snibo::FindControl<QLineEdit>(form, "Edit2")->setText(QStringLiteral("me"));
    snibo::FindControl<QLineEdit>(form, "Edit3")->setText(QStringLiteral("key"));
    form.show();
    snibo::FindControl<QPushButton>(form, "Button4")->click();  // "Load from File "
    const QAbstractItemModel& keyword_list = *snibo::FindControl<QListView>(form, "ListBox3")->model();
    while (keyword_list.rowCount() < kKeywords) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);

    QElapsedTimer timer;
    qint64 last = 0;
    double gap = 0;
    bool closing = false;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
      const qint64 now = timer.nsecsElapsed();
      if (!closing) gap = std::max(gap, static_cast<double>(now - last) / 1e6);
      last = now;
    });
    qint64 closed_at = 0, returned_at = 0;
    QTimer::singleShot(BatchSeconds() * 1000, &form, [&] {
      closing = true;
      closed_at = timer.nsecsElapsed();
      form.close();
    });
    tick.start(5);
    timer.start();
    bool returned = false;
    auto* shorten_all = snibo::FindControl<QPushButton>(form, "Button6");
    QTimer::singleShot(0, &form, [&] {
      shorten_all->click();
      returned_at = timer.nsecsElapsed();
      returned = true;
    });
    while (!returned) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    state.SetIterationTime(static_cast<double>(returned_at) / 1e9);
    state.counters["rows"] = Access::LinkRow(form) - 1;
    state.counters["longest_gap_ms"] = gap;
    state.counters["close_ms"] = static_cast<double>(returned_at - closed_at) / 1e6;
  }
  snibo::SetBoxHandler(nullptr);
  snibo::SetFileDialogHandler(nullptr);
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mb"] = static_cast<double>(usage.ru_maxrss) / 1024;
}
BENCHMARK(BM_ShortenAllOfAMillion)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) { return snibo::RunWindowBenchmarks(argc, argv); }
