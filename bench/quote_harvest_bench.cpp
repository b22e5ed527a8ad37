// Harvesting a results page from a loopback site on a shown window: the time from a
// click on "Get Tweets/Quotes" until the grid has been repainted, beside the bare
// DownloadToFile of the same page in the same run. Before either is timed, the
// window's queued work (the grid model's deferred update, the repaint) is done, so
// that neither is charged with what the other left behind. Counters: both times,
// click_ratio (click-to-repainted over download; target: at most 1.5 for the 5 000-quote
// page, 1.2 for the 20-quote one), the repaint alone, the paints seen per click, and
// the heap that malloc holds after the run (arena + mmapped blocks, and what of it is
// in use).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <malloc.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/command_runner.h"
#include "app/transfer_waiter.h"
#include "app/unit1.h"
#include "grid/string_grid_view.h"
#include "results_page.h"
#include "test_http_server.h"
#include "web/download.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<snibo::quote_site::Hit> Hits(int count) {
  const std::string words =
      "Love is patient and kind; it does not envy or boast, it is not arrogant or rude, and it keeps no record of "
      "wrongs but rejoices with the truth, bears all things, believes all things, hopes all things.";
  std::vector<snibo::quote_site::Hit> hits;
  for (int i = 0; i < count; ++i) {
    // A mix of short quotes and long ones with a hidden continuation.
    const std::size_t length = i % 4 == 0 ? words.size() : 40 + static_cast<std::size_t>(i % 60);
    hits.push_back({i + 1, words.substr(0, length) + "\n(" + std::to_string(i) + ")", "Author " + std::to_string(i)});
  }
  return hits;
}

// Serves both pages with the site's settings: no Nagle delay, connections kept open.
class Site {
 public:
  std::string Base() const { return server_.Url("/search/"); }
  std::size_t Bytes(const std::string& keyword) const { return keyword == "love" ? page20_.size() : page5000_.size(); }

 private:
  const std::string page20_ = snibo::quote_site::ResultsPage("love", 1, Hits(20), true);
  const std::string page5000_ = snibo::quote_site::ResultsPage("love", 1, Hits(5000), true);
  // Last, so that it stops before the pages it serves go.
  snibo::TestHttpServer server_{
      [this](httplib::Server& http) {
        http.Get("/search/love", [this](const httplib::Request&, httplib::Response& response) {
          response.set_content(page20_, "text/html");
        });
        http.Get("/search/many", [this](const httplib::Request&, httplib::Response& response) {
          response.set_content(page5000_, "text/html");
        });
        http.set_tcp_nodelay(true);
      },
      {.keep_alive = true}};
};

// Counts the paint events that reach a widget.
class PaintCounter : public QObject {
 public:
  int paints = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// Delivers everything that is queued: posted events first (the model's deferred
// update posts the repaint request), then a pass for the window system.
void DrainEvents() {
  for (int pass = 0; pass < 3; ++pass) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

void Harvest(benchmark::State& state, const std::string& keyword) {
  static Site site;
  snibo::TForm1 form;
  form.QuoteSearchBase = site.Base();
  form.Edit1->setText(QString::fromStdString(keyword));
  form.show();
  DrainEvents();
  PaintCounter counter;
  form.XStringGrid1->viewport()->installEventFilter(&counter);
  const std::string url = site.Base() + keyword + "?page=1";
  double download_s = 0, harvest_s = 0, repaint_s = 0;
  int paints = 0;
  for (auto _ : state) {
    DrainEvents();
    const auto t0 = Clock::now();
    if (!snibo::DownloadToFile(url, "Mxae")) state.SkipWithError("download failed");
    const auto t1 = Clock::now();
    DrainEvents();
    const int paints_before = counter.paints;
    const auto t2 = Clock::now();
    form.Button1->click();
    const auto t3 = Clock::now();
    DrainEvents();
    const auto t4 = Clock::now();
    paints += counter.paints - paints_before;
    download_s += std::chrono::duration<double>(t1 - t0).count();
    harvest_s += std::chrono::duration<double>(t4 - t2).count();
    repaint_s += std::chrono::duration<double>(t4 - t3).count();
    state.SetIterationTime(std::chrono::duration<double>(t4 - t2).count());
  }
  const double n = static_cast<double>(state.iterations());
  const struct mallinfo2 heap = mallinfo2();
  state.counters["quotes"] = std::stod(form.Label10->text().toStdString());
  state.counters["page_bytes"] = static_cast<double>(site.Bytes(keyword));
  state.counters["download_ms"] = download_s * 1e3 / n;
  state.counters["click_to_repainted_ms"] = harvest_s * 1e3 / n;
  state.counters["repaint_ms"] = repaint_s * 1e3 / n;
  state.counters["paints_per_click"] = paints / n;
  state.counters["click_ratio"] = harvest_s / download_s;
  state.counters["heap_MB"] = static_cast<double>(heap.arena + heap.hblkhd) / 1e6;
  state.counters["heap_used_MB"] = static_cast<double>(heap.uordblks + heap.hblkhd) / 1e6;
}

void BM_Harvest20(benchmark::State& state) { Harvest(state, "love"); }
void BM_Harvest5000(benchmark::State& state) { Harvest(state, "many"); }

BENCHMARK(BM_Harvest20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Harvest5000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  snibo::InstallWindowPump();
  snibo::InstallWindowTransferWaiter();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
