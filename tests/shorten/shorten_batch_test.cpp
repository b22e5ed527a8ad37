// "Shorten All" with requests under way at once records exactly what the batch one
// request at a time records, and a close during it ends every request at once.
#include <gtest/gtest.h>
#include <httplib.h>

#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/boxes.h"
#include "app/file_dialogs.h"
#include "app/unit1.h"
#include "form_access.h"
#include "decoded_query.h"
#include "loopback_server.h"
#include "test_http_server.h"
#include "web/download.h"

namespace snibo {
namespace {

using Access = TForm1::TestAccess;

using namespace std::chrono_literals;

std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string KeywordOf(const std::string& target) {
  for (const auto& [key, value] : DecodedQuery(target.substr(target.find('?') + 1))) {
    if (key == "shortUrl") return value;
  }
  return "?";
}

// A shortening service that folds case, as services may, holds the early requests
// longest (the n-th request that arrives waits (12 - n) x 15 ms), so that replies
// come back in reverse order, and decides only once the wait is over: a keyword sent
// while an equal one is still under way would take the link from it. "boom" gets a
// 500. Each reply names its keyword after the verdict's braced span.
class FoldingService {
 public:
  explicit FoldingService(std::set<std::string> taken) : taken_(std::move(taken)) {}

  std::string Base() const { return server_.Url("/"); }
  int MostAtOnce() const { return most_at_once_; }
  // Keywords in the order the service decided on them.
  std::vector<std::string> Decided() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return decided_;
  }

 private:
  void Answer(const httplib::Request& request, httplib::Response& response) {
    const std::string keyword = KeywordOf(request.target);
    int arrival = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      arrival = ++arrived_;
      most_at_once_ = std::max(most_at_once_, ++at_once_);
    }
    std::this_thread::sleep_for(std::max(0, 12 - arrival) * 15ms);
    std::lock_guard<std::mutex> lock(mutex_);
    --at_once_;
    decided_.push_back(keyword);
    if (keyword == "boom") {
      response.status = 500;
      response.set_content("<html>Internal Server Error</html>", "text/html");
      return;
    }
    const bool created = keyword.empty() || taken_.insert(AsciiLower(keyword)).second;
    response.set_content(created ? R"({"status":{"code":200,"text":"OK"},"keyword":")" + keyword + "\"}"
                                 : R"({"status":{"code":1215,"text":"keyword exists"},"keyword":")" + keyword + "\"}",
                         "application/json");
  }

  mutable std::mutex mutex_;
  std::set<std::string> taken_;
  int arrived_ = 0;
  int at_once_ = 0;
  int most_at_once_ = 0;
  std::vector<std::string> decided_;
  TestHttpServer server_{[this](httplib::Server& http) {
    http.Get(".*", [this](const httplib::Request& request, httplib::Response& response) { Answer(request, response); });
  }};
};

// What a batch left behind, in the order it happened: each row written (its number
// and "Bxae" then) and each box (its text, the next row and "Bxae" then); then the
// cells of columns 2 and 3 (the service's base written "<base>/") and LinkRow.
struct Record {
  std::vector<std::string> events;
  std::vector<std::string> cells;
  int link_row = 0;
  bool operator==(const Record&) const = default;
};

void PrintTo(const Record& record, std::ostream* out) {
  for (const std::string& event : record.events) *out << "\n  " << event;
  for (const std::string& cell : record.cells) *out << "\n  " << cell;
  *out << "\n  LinkRow " << record.link_row;
}

// Closes the window, as its close box would, once `ready` holds (looked at every 5 ms
// while its event loop runs); `shown` tells whether it was still shown then.
void CloseWhen(TForm1& form, std::function<bool()> ready, bool& shown) {
  auto* watch = new QTimer(&form);
  QObject::connect(watch, &QTimer::timeout, &form, [&form, ready = std::move(ready), &shown, watch] {
    if (!ready()) return;
    watch->stop();
    shown = form.isVisible();
    form.close();
  });
  watch->start(5);
}

class ShortenBatch : public ::testing::Test {
 protected:
  void TearDown() override {
    SetBoxHandler(nullptr);
    SetFileDialogHandler(nullptr);
  }

  // Loads `keywords` into a new window with BatchInFlight `in_flight`, sets a
  // previous reply in "Bxae", clicks "Shorten All" and records what happened.
  // `during` runs before the click, `after` once it has returned.
  Record Run(const std::string& keywords, int in_flight, const std::string& base,
             const std::function<void(TForm1&)>& during = {}, const std::function<void(TForm1&)>& after = {}) {
    Settings settings = BuildSettings();
    settings.BatchInFlight = in_flight;
    TForm1 form(settings);
    Access::ShortLinkBase(form) = base;
    FindControl<QLineEdit>(form, "Edit2")->setText("me");
    FindControl<QLineEdit>(form, "Edit3")->setText("secret");
    FindControl<QLineEdit>(form, "Edit5")->setText("http://example.test/page");
    form.show();
    std::ofstream("keywords.txt", std::ios::binary) << keywords;
    SetFileDialogHandler([](QFileDialog&) -> std::optional<FileDialogAnswer> {
      return FileDialogAnswer{QString::fromStdString(std::filesystem::absolute("keywords.txt").string()), {}};
    });
    std::ofstream("Bxae", std::ios::binary | std::ios::trunc) << "before";
    FindControl<QPushButton>(form, "Button4")->click();

    Record record;
    SetBoxHandler([&](const ShownBox& box) {
      record.events.push_back("box " + std::string(box.is_error ? "error: " : "") + box.text + " before row " +
                              std::to_string(Access::LinkRow(form)) + ", Bxae " + ReadFile("Bxae"));
    });
    const int observer = Access::Grid(form).AddObserver([&](const GridChange& change) {
      if (change.kind == GridChange::Kind::kCells && change.column == 3) {
        record.events.push_back("row " + std::to_string(change.row) + ", Bxae " + ReadFile("Bxae"));
      }
    });
    if (during) during(form);
    FindControl<QPushButton>(form, "Button6")->click();
    if (after) after(form);
    Access::Grid(form).RemoveObserver(observer);
    SetBoxHandler(nullptr);
    for (int row = 1; row < Access::LinkRow(form) + 1; ++row) {
      std::string link = Access::Grid(form).GetCell(2, row);
      if (link.starts_with(base)) link.replace(0, base.size(), "<base>/");  // each run has a service of its own
      record.cells.push_back(std::to_string(row) + ": " + link + " | " + Access::Grid(form).GetCell(3, row));
    }
    record.link_row = Access::LinkRow(form);
    return record;
  }
};

TEST_F(ShortenBatch, EightAtOnceRecordExactlyWhatOneAtATimeRecords) {
  struct Case {
    const char* name;
    std::string keywords;
    std::set<std::string> taken;
  };
  const Case cases[] = {
      {"all new", "a1\na2\na3\na4\na5\na6\na7\na8\na9\na10\n", {}},
      {"some taken", "t1\nt2\nt3\nt4\nt5\nt6\nt7\nt8\nt9\n", {"t2", "t5", "t6"}},
      {"duplicates, also in another case", "dup\nx\nDup\ny\nDUP\nX\nz\ndUp\nx\n", {}},
      {"an empty line", "e1\n\ne2\n\ne3\n", {}},
      {"a failing download in the middle", "f1\nf2\nf3\nboom\nf4\nf5\nf6\n", {}},
      {"everything at once", "m1\nM1\n\nboom\nm2\nm3\nTaken\nm1\nm4\nboom\nm5\nm6\n", {"taken"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FoldingService one_service(c.taken), eight_service(c.taken);
    const Record one = Run(c.keywords, 1, one_service.Base());
    const Record eight = Run(c.keywords, 8, eight_service.Base());
    EXPECT_EQ(eight, one);
    // The batch is done, and the replies came in their own order.
    ASSERT_FALSE(one.events.empty());
    EXPECT_EQ(one.events.back().rfind("box done", 0), 0u) << one.events.back();
    EXPECT_EQ(one_service.MostAtOnce(), 1);
    EXPECT_GT(eight_service.MostAtOnce(), 1);
    const std::vector<std::string> decided = eight_service.Decided();
    EXPECT_FALSE(std::is_sorted(decided.begin(), decided.end(), [&](const std::string& a, const std::string& b) {
      return c.keywords.find(a + "\n") < c.keywords.find(b + "\n");
    })) << "replies came in file order";
  }
}

TEST_F(ShortenBatch, WhatOneAtATimeRecordsForEveryKindOfItem) {
  FoldingService service({"taken"});
  const Record record = Run("m1\nM1\n\nboom\nTaken\n", 8, service.Base());
  const std::string base = "<base>/";
  const std::string created = R"({"status":{"code":200,"text":"OK"},"keyword":")";
  const std::string exists = R"({"status":{"code":1215,"text":"keyword exists"},"keyword":")";
  EXPECT_EQ(record.events, (std::vector<std::string>{
                               "row 1, Bxae " + created + "m1\"}",
                               "row 2, Bxae " + exists + "M1\"}",
                               "row 3, Bxae " + created + "\"}",
                               "box nope before row 4, Bxae " + created + "\"}",
                               "row 4, Bxae " + exists + "Taken\"}",
                               "box done before row 5, Bxae " + exists + "Taken\"}",
                           }));
  EXPECT_EQ(record.cells, (std::vector<std::string>{
                              "1: " + base + "m1 | Success",
                              "2: " + base + "M1 | ShortURL Exists",
                              "3: " + base + " | Success",
                              "4: " + base + "Taken | ShortURL Exists",
                              "5:  | ",
                          }));
  EXPECT_EQ(record.link_row, 5);
}

TEST_F(ShortenBatch, ACloseEndsEveryRequestUnderWayAtOnceAndKeepsTheRowsRecorded) {
  // "ok" keywords are answered, every other one waits until the client goes.
  std::atomic<int> waiting{0};
  loopback::Server service([&](const loopback::Request& request, loopback::Connection& connection) {
    if (request.line.find("shortUrl=ok") != std::string::npos) {
      return connection.Send(loopback::Reply(200, R"({"status":{"code":200,"text":"OK"}})"));
    }
    ++waiting;
    connection.WaitUntilClosed();
    return false;
  });
  std::string keywords = "ok1\nok2\nok3\n";
  for (int i = 1; i <= 12; ++i) keywords += "stall" + std::to_string(i) + "\n";
  bool closed_during_batch = false;
  ::testing::internal::CaptureStderr();
  const Record record = Run(keywords, 8, service.Url("/"), [&](TForm1& form) {
    CloseWhen(form, [&] { return waiting.load() >= 8; }, closed_during_batch);
  });
  const std::string told = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(closed_during_batch);
  // 8 requests were under way, and none started after the close.
  EXPECT_EQ(waiting.load(), 8);
  EXPECT_EQ(service.request_lines().size(), 11u);
  // Each of the 12 stalled items failed as cancelled, not at the 60 s stall limit,
  // all told in one line; their boxes, and "done", were not shown to a window that
  // is going.
  EXPECT_NE(told.find("snibo: 12 requests cancelled\n"), std::string::npos) << told;
  EXPECT_EQ(told.find("failed"), std::string::npos) << told;
  EXPECT_EQ(record.events, (std::vector<std::string>{
                               "row 1, Bxae {\"status\":{\"code\":200,\"text\":\"OK\"}}",
                               "row 2, Bxae {\"status\":{\"code\":200,\"text\":\"OK\"}}",
                               "row 3, Bxae {\"status\":{\"code\":200,\"text\":\"OK\"}}",
                           }));
  EXPECT_EQ(record.link_row, 4);
}

// A service that creates every keyword, as FoldingService words its replies, but
// is busy for some: a keyword starting "busy" gets 429 with "Retry-After: 1" the
// first time, one starting "down" 503 with no Retry-After the first time, and one
// starting "never" 429 with "Retry-After: 100" every time.
class BusyService {
 public:
  std::string Base() const { return server_.Url("/"); }
  std::size_t Requests() const { return server_.Targets().size(); }

 private:
  void Answer(const httplib::Request& request, httplib::Response& response) {
    const std::string keyword = KeywordOf(request.target);
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      first = tried_.insert(keyword).second;
    }
    if ((first && keyword.starts_with("busy")) || keyword.starts_with("never")) {
      response.status = 429;
      response.set_header("Retry-After", keyword.starts_with("busy") ? "1" : "100");
      return;
    }
    if (first && keyword.starts_with("down")) {
      response.status = 503;
      return;
    }
    response.set_content(R"({"status":{"code":200,"text":"OK"},"keyword":")" + keyword + "\"}", "application/json");
  }

  std::mutex mutex_;
  std::set<std::string> tried_;
  TestHttpServer server_{[this](httplib::Server& http) {
    http.Get(".*", [this](const httplib::Request& request, httplib::Response& response) { Answer(request, response); });
  }};
};

TEST_F(ShortenBatch, ABusyServiceIsWaitedOutAndTheTitleTellsTheWait) {
  const std::string keywords = "a1\nbusy1\na2\ndown1\na3\nbusy2\na4\n";
  FoldingService calm({});
  BusyService busy;
  const Record patient = Run(keywords, 1, calm.Base());
  std::set<std::string> titles;
  std::string title_after;
  const Record waited = Run(
      keywords, 8, busy.Base(),
      [&](TForm1& form) {
        auto* watch = new QTimer(&form);
        QObject::connect(watch, &QTimer::timeout, &form, [&] { titles.insert(form.windowTitle().toStdString()); });
        watch->start(20);
      },
      [&](TForm1& form) { title_after = form.windowTitle().toStdString(); });
  // Every item succeeded at its turn, with no "nope": what a service that never
  // was busy gives one request at a time.
  EXPECT_EQ(waited, patient);
  EXPECT_EQ(busy.Requests(), 10u);
  // The wait is joined to the batch's count of rows recorded ("K of 7").
  // Read without std::regex, which GCC 12 under -O1 and the sanitizers warns of
  // (a false -Wmaybe-uninitialized inside libstdc++).
  const auto waiting_title = [](const std::string& title) {
    constexpr std::string_view kStart = "Warbix.Snibo - ", kEnd = " of 7, waiting 1 s for the service";
    return title.size() == kStart.size() + 1 + kEnd.size() && title.starts_with(kStart) && title.ends_with(kEnd) &&
           title[kStart.size()] >= '0' && title[kStart.size()] <= '7';
  };
  EXPECT_TRUE(std::any_of(titles.begin(), titles.end(), waiting_title));
  for (const std::string& title : titles) {
    EXPECT_TRUE(title == "Warbix.Snibo" || title.starts_with("Warbix.Snibo - ")) << title;
  }
  EXPECT_EQ(title_after, "Warbix.Snibo");
}

TEST_F(ShortenBatch, ACloseEndsAWaitForTheServiceAtOnce) {
  BusyService busy;
  bool closed_while_waiting = false;
  ::testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  const Record record = Run("a1\nnever1\na2\n", 8, busy.Base(), [&](TForm1& form) {
    CloseWhen(form, [&form] { return form.windowTitle().contains("waiting"); }, closed_while_waiting);
  });
  const std::string told = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(closed_while_waiting);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);  // not the 100 s asked for
  EXPECT_NE(told.find("snibo: 1 requests cancelled\n"), std::string::npos) << told;
  ASSERT_EQ(record.events.size(), 1u);
  EXPECT_EQ(record.events[0].rfind("row 1, ", 0), 0u) << record.events[0];
  EXPECT_EQ(record.link_row, 2);
}

}  // namespace
}  // namespace snibo
