// Harvesting a results page from a loopback site on a shown window: the time from a
// click on "Get Tweets/Quotes" until the grid has been repainted, beside a reference
// in the same run: a plain libcurl easy download of the same page into a file, on a
// connection kept from one download to the next, then a repaint of the grid and the
// counter label with nothing changed, timed as the click is (until the repaint has
// reached the grid). Before each is timed, the window's queued work (the grid
// model's deferred update, the repaint) is done, so that neither is charged with what
// the other left behind. Counters: the click's time, the reference's (reference_ms)
// and its download alone, click_ratio (click-to-repainted over the reference), the
// click's repaint alone and the reference's, the paints seen per click and per
// reference, the heap that malloc holds after the run (arena + mmapped blocks, and
// what of it is in use) and the process's resident memory (rss_MB). The site runs in a child process, so that its threads'
// heaps (each reply is a copy of the page) are not counted as the program's.
//
// BM_Parse* show what of a click the parse is: ParseQuotes and CleanQuotes of the same
// page from memory, on the window thread, beside the plain download of it (parse_ms,
// download_ms, parse_ratio). They run after the harvests, so that the harvests' heap
// figures do not count the parses' blocks.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <curl/curl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/unit1.h"
#include "form_access.h"
#include "grid/string_grid_view.h"
#include "quotes/quote_parser.h"
#include "results_page.h"
#include "test_http_server.h"
#include "window_bench_main.h"

namespace {

using Access = snibo::TForm1::TestAccess;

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

// Serves both pages with the site's settings: no Nagle delay, connections kept open,
// and pages sent as they are, as the project's quotation site sends them. Left to
// itself cpp-httplib compresses a page for a client that accepts gzip, as the
// program's transfers do and the reference's need not, which would charge the click
// with the site's compression and time a different reply for each.
class Site {
 public:
  std::string Base() const { return server_.Url("/search/"); }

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
      {.keep_alive = true, .compress = false}};
};

// The site in a child process, started before the program makes any thread: the
// child serves until the benchmark's end closes the pipe.
struct SiteProcess {
  pid_t pid = -1;
  std::string base;

  static SiteProcess& Get() {
    static SiteProcess site;
    return site;
  }

  void Start() {
    int to_parent[2], to_child[2];
    if (::pipe(to_parent) != 0 || ::pipe(to_child) != 0) std::abort();
    pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
      ::close(to_parent[0]);
      ::close(to_child[1]);
      {
        const Site site;
        const std::string url = site.Base();
        if (::write(to_parent[1], url.data(), url.size()) != static_cast<ssize_t>(url.size())) std::_Exit(1);
        ::close(to_parent[1]);
        char byte;
        while (::read(to_child[0], &byte, 1) > 0) {
        }
      }
      std::_Exit(0);
    }
    ::close(to_parent[1]);
    ::close(to_child[0]);
    keep_alive_ = to_child[1];
    char buffer[256];
    ssize_t n = 0;
    while ((n = ::read(to_parent[0], buffer, sizeof buffer)) > 0) base.append(buffer, static_cast<std::size_t>(n));
    ::close(to_parent[0]);
    if (base.empty()) std::abort();
  }

  ~SiteProcess() {
    if (pid <= 0) return;
    ::close(keep_alive_);
    ::waitpid(pid, nullptr, 0);
  }

 private:
  int keep_alive_ = -1;
};

std::string Page(const std::string& keyword) {
  return snibo::quote_site::ResultsPage("love", 1, Hits(keyword == "love" ? 20 : 5000), true);
}

// The reference's transfer: libcurl's easy interface as its own documentation
// shows it, the body written by libcurl's default writer into a file, one handle
// for every download so that its connection is kept.
class PlainDownload {
 public:
  PlainDownload() {
    if (handle_ == nullptr) std::abort();
  }
  ~PlainDownload() { curl_easy_cleanup(handle_); }
  PlainDownload(const PlainDownload&) = delete;
  PlainDownload& operator=(const PlainDownload&) = delete;

  // Whether the page came with status 200 and is in the file whole.
  bool Get(const std::string& url, const char* path) {
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) return false;
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, file);
    const CURLcode code = curl_easy_perform(handle_);
    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    return std::fclose(file) == 0 && code == CURLE_OK && status == 200;
  }

 private:
  CURL* handle_ = curl_easy_init();
};

// The reference's file, beside the window's scratch file in the current directory.
constexpr char kReferenceFile[] = "quote_harvest_bench.page";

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

// DrainEvents until the grid has been painted since it counted `paints_before`;
// false if it was not within a second.
bool DrainUntilRepainted(const PaintCounter& counter, int paints_before) {
  const auto give_up = Clock::now() + std::chrono::seconds(1);
  do {
    DrainEvents();
  } while (counter.paints == paints_before && Clock::now() < give_up);
  return counter.paints != paints_before;
}

void Harvest(benchmark::State& state, const std::string& keyword) {
  const std::string base = SiteProcess::Get().base;
  const double page_bytes = static_cast<double>(Page(keyword).size());
  snibo::TForm1 form;
  Access::QuoteSearchBase(form) = base;
  snibo::FindControl<QLineEdit>(form, "Edit1")->setText(QString::fromStdString(keyword));
  auto* harvest = snibo::FindControl<QPushButton>(form, "Button1");
  auto* results_view = snibo::FindControl<snibo::TXStringGrid>(form, "XStringGrid1");
  auto* quote_counter = snibo::FindControl<QLabel>(form, "Label10");
  form.show();
  DrainEvents();
  PaintCounter counter;
  results_view->viewport()->installEventFilter(&counter);
  const std::string url = base + keyword + "?page=1";
  double download_s = 0, reference_s = 0, still_repaint_s = 0, harvest_s = 0, repaint_s = 0;
  int paints = 0, reference_paints = 0;
  {
    PlainDownload plain;
    for (auto _ : state) {
      // The reference: the page's download, then the grid and the counter repainted as
      // they are.
      DrainEvents();
      const int reference_paints_before = counter.paints;
      const auto t0 = Clock::now();
      if (!plain.Get(url, kReferenceFile)) state.SkipWithError("download failed");
      const auto t1 = Clock::now();
      results_view->viewport()->update();
      quote_counter->update();
      if (!DrainUntilRepainted(counter, reference_paints_before)) state.SkipWithError("no repaint");
      const auto t2 = Clock::now();
      reference_paints += counter.paints - reference_paints_before;
      // The click.
      DrainEvents();
      const int paints_before = counter.paints;
      const auto t3 = Clock::now();
      harvest->click();
      const auto t4 = Clock::now();
      if (!DrainUntilRepainted(counter, paints_before)) state.SkipWithError("no repaint");
      const auto t5 = Clock::now();
      paints += counter.paints - paints_before;
      download_s += std::chrono::duration<double>(t1 - t0).count();
      still_repaint_s += std::chrono::duration<double>(t2 - t1).count();
      reference_s += std::chrono::duration<double>(t2 - t0).count();
      harvest_s += std::chrono::duration<double>(t5 - t3).count();
      repaint_s += std::chrono::duration<double>(t5 - t4).count();
      state.SetIterationTime(std::chrono::duration<double>(t5 - t3).count());
    }
  }
  std::remove(kReferenceFile);
  const double n = static_cast<double>(state.iterations());
  const struct mallinfo2 heap = mallinfo2();
  state.counters["quotes"] = std::stod(quote_counter->text().toStdString());
  state.counters["page_bytes"] = page_bytes;
  state.counters["download_ms"] = download_s * 1e3 / n;
  state.counters["reference_ms"] = reference_s * 1e3 / n;
  state.counters["still_repaint_ms"] = still_repaint_s * 1e3 / n;
  state.counters["click_to_repainted_ms"] = harvest_s * 1e3 / n;
  state.counters["repaint_ms"] = repaint_s * 1e3 / n;
  state.counters["paints_per_click"] = paints / n;
  state.counters["paints_per_reference"] = reference_paints / n;
  state.counters["click_ratio"] = harvest_s / reference_s;
  state.counters["heap_MB"] = static_cast<double>(heap.arena + heap.hblkhd) / 1e6;
  state.counters["heap_used_MB"] = static_cast<double>(heap.uordblks + heap.hblkhd) / 1e6;
  long size_pages = 0, resident_pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &size_pages, &resident_pages) != 2) resident_pages = 0;
    std::fclose(statm);
  }
  state.counters["rss_MB"] = static_cast<double>(resident_pages) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

void Parse(benchmark::State& state, const std::string& keyword) {
  const std::string url = SiteProcess::Get().base + keyword + "?page=1";
  const std::string page = Page(keyword);
  PlainDownload plain;
  double download_s = 0, parse_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!plain.Get(url, kReferenceFile)) state.SkipWithError("download failed");
    const auto t1 = Clock::now();
    const snibo::QuoteList raw = snibo::ParseQuotes(page, snibo::QuoteStartMarker, snibo::QuoteEndMarker);
    snibo::QuoteList clean;
    snibo::CleanQuotes(raw, clean);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(clean.size());
    download_s += std::chrono::duration<double>(t1 - t0).count();
    parse_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["download_ms"] = download_s * 1e3 / n;
  state.counters["parse_ms"] = parse_s * 1e3 / n;
  state.counters["parse_ratio"] = parse_s / download_s;
  std::remove(kReferenceFile);
}

void BM_Harvest20(benchmark::State& state) { Harvest(state, "love"); }
void BM_Harvest5000(benchmark::State& state) { Harvest(state, "many"); }
void BM_Parse20(benchmark::State& state) { Parse(state, "love"); }
void BM_Parse5000(benchmark::State& state) { Parse(state, "many"); }

BENCHMARK(BM_Harvest20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Harvest5000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse5000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  SiteProcess::Get().Start();
  return snibo::RunWindowBenchmarks(argc, argv);
}
