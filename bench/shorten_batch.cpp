/*
 * Runs batches of shortening through the real window against a private service process and
 * measures them. ShortenService sets up a temporary folder, a login key and the running service;
 * ShortenAllBatches then drives a TForm1 by setting its edits and clicking its buttons, with box
 * and file dialog handlers standing in for the user. Each iteration writes fresh keywords to a
 * file, loads them, times one click and checks the resulting grid before the next begins. The
 * working folder and both handlers are process-wide, so they are put back at the end.
 */
#include "shorten_batch.h"

#include <stdlib.h>

#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "app/boxes.h"
#include "app/file_dialogs.h"
#include "app/unit1.h"
#include "form_access.h"
#include "settings.h"

namespace snibo::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Access = TForm1::TestAccess;

ShortenService::ShortenService(const std::vector<std::string>& options) {
  std::string pattern = fs::temp_directory_path() / "snibo-shorten-bench.XXXXXX";
  // mkdtemp replaces the X's inside `pattern` itself, so the string holds the real folder name
  // only after this call.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  root_ = pattern;
  fs::create_directory(root_ / "data");
  fs::create_directory(WindowFolder());
  // The key is made on the same data folder that the service is then started with, so this comes
  // before the process.
  key_ = NewServiceKey(SNIBO_SHORT_SERVICE, {"--data", root_ / "data"}, kLogin);
  std::vector<std::string> serve = {"--data", root_ / "data"};
  serve.insert(serve.end(), options.begin(), options.end());
  process_ = std::make_unique<ServiceProcess>(SNIBO_SHORT_SERVICE, serve);
}

ShortenService::~ShortenService() {
  // Members would otherwise be destroyed only after this body, leaving the service running while
  // its folder is deleted.
  process_.reset();
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

// The batch number is shared by both sides and goes up on each call: a first call with 'w' gives
// w1k0, w1k1, and a following one with 'c' gives c2k0. The "k" keeps batch 1 item 11 (w1k11) apart
// from batch 11 item 1 (w11k1).
std::vector<std::string> FreshKeywords(char side, int count) {
  static int batch = 0;
  ++batch;
  std::vector<std::string> keywords;
  for (int i = 0; i < count; ++i) keywords.push_back(side + std::to_string(batch) + "k" + std::to_string(i));
  return keywords;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

namespace {

// TCP connections this network namespace has opened so far (ActiveOpens in
// /proc/net/snmp). It counts every process on the machine, so other work running
// at the same time shows up in it.
double ActiveOpens() {
  std::ifstream snmp("/proc/net/snmp");
  std::string header, values;
  // The file comes in pairs of lines, names and then values, so both are read together and matched
  // by position.
  while (std::getline(snmp, header) && std::getline(snmp, values)) {
    if (!header.starts_with("Tcp:")) continue;
    std::istringstream names(header), numbers(values);
    std::string name, number;
    while (names >> name && numbers >> number) {
      if (name == "ActiveOpens") return std::stod(number);
    }
  }
  return 0;
}

}  // namespace

double ShortenAllBatches(benchmark::State& state, ShortenService& service, int in_flight, const std::string& base,
                         int count, const std::function<bool()>& before_each) {
  const fs::path keyword_file = service.WindowFolder() / "keywords.txt";
  std::vector<std::string> boxes;
  SetBoxHandler([&](const ShownBox& box) {
    // The prefix and the detail keep an error box, or one with extra text, from comparing equal to
    // a plain "done".
    boxes.push_back(box.is_error ? "error: " + box.text : box.detail.empty() ? box.text : box.text + " (" + box.detail + ")");
  });
  SetFileDialogHandler([&](QFileDialog&) -> std::optional<FileDialogAnswer> {
    return FileDialogAnswer{QString::fromStdString(keyword_file.string()), {}};
  });
  // The window is made in the folder it works in, as the program is started in the
  // folder where its reply scratch file goes.
  const fs::path start_folder = fs::current_path();
  fs::current_path(service.WindowFolder());
  Settings settings = BuildSettings();
  settings.BatchInFlight = in_flight;
  // Its requests go to the bench's own service: no stand-in on the build's fixed ports.
  settings.NoStandIns = true;
  auto form_owner = std::make_unique<TForm1>(settings);
  TForm1& form = *form_owner;
  Access::ShortLinkBase(form) = base;
  FindControl<QLineEdit>(form, "Edit2")->setText(kLogin);
  FindControl<QLineEdit>(form, "Edit3")->setText(QString::fromStdString(service.Key()));
  FindControl<QLineEdit>(form, "Edit5")->setText(kLongUrl);
  auto* load_keywords = FindControl<QPushButton>(form, "Button4");
  auto* shorten_all = FindControl<QPushButton>(form, "Button6");
  const ResultsGrid& grid = Access::Grid(form);
  form.show();

  double batch_s = 0, connects = 0;
  for (auto _ : state) {
    const std::vector<std::string> keywords = FreshKeywords('w', count);
    {
      // The inner scope closes the file, and so flushes it, before the click that loads it.
      std::ofstream file(keyword_file, std::ios::binary);
      for (const std::string& keyword : keywords) file << keyword << "\r\n";
    }
    load_keywords->click();     // "Load from File "
    Access::LinkRow(form) = 1;  // each batch fills the same rows, as a first batch does
    boxes.clear();
    if (before_each && !before_each()) break;

    // Both counter readings lie outside t0 to t1, so parsing the file does not add to the batch
    // time.
    const double opens = ActiveOpens();
    const auto t0 = Clock::now();
    shorten_all->click();  // "Shorten All"
    const auto t1 = Clock::now();
    connects += ActiveOpens() - opens;
    state.SetIterationTime(Seconds(t1 - t0));
    batch_s += Seconds(t1 - t0);

    std::string wrong;
    if (boxes != std::vector<std::string>{"done"}) wrong = "boxes: " + (boxes.empty() ? "none" : boxes.front());
    for (int i = 0; i < count && wrong.empty(); ++i) {
      // Keyword i belongs in row i + 1, with its link in column 2 and its status in column 3.
      if (grid.GetCell(3, i + 1) != "Success" || grid.GetCell(2, i + 1) != base + keywords[i]) {
        wrong = "row " + std::to_string(i + 1) + ": " + grid.GetCell(3, i + 1);
      }
    }
    // Starting from row 1, a batch of 1000 must leave LinkRow at 1001.
    if (wrong.empty() && Access::LinkRow(form) != count + 1) wrong = "LinkRow " + std::to_string(Access::LinkRow(form));
    if (!wrong.empty()) {
      state.SkipWithError(wrong.c_str());
      break;
    }
  }
  // The window goes first, while the handlers and the locals they capture by reference still
  // exist.
  form_owner.reset();
  fs::current_path(start_folder);
  SetBoxHandler(nullptr);
  SetFileDialogHandler(nullptr);

  const double batches = static_cast<double>(state.iterations());
  state.counters["requests_per_s"] = benchmark::Counter(batches * count, benchmark::Counter::kIsRate);
  state.counters["connects_per_request"] = batches > 0 ? connects / (batches * count) : 0;
  return batches > 0 ? batch_s / batches : 0;
}

}  // namespace snibo::bench
