// The two quote commands, clicked on a real window, against a quotation site that
// the test runs on a loopback port.
#include <gtest/gtest.h>
#include <httplib.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/boxes.h"
#include "app/command_runner.h"
#include "app/unit1.h"
#include "form_access.h"
#include "test_http_server.h"
#include "web/download.h"

namespace snibo {
namespace {

using Access = TForm1::TestAccess;

// Serves /search/<keyword>?page=N from pages the test sets, and records every
// request target as it arrived.
class QuoteSite {
 public:
  std::string base() const { return server_.Url("/search/"); }

  // A page of `count` quotes "<prefix> 1", "<prefix> 2", ...
  void SetPage(int page, const std::string& prefix, int count) {
    std::string html = "<html><body><ul>\r\n";
    // The blank before the quote's span is part of what the parser matches. A count of 0 gives a
    // page without quotes.
    for (int i = 1; i <= count; ++i) {
      html += "<li> <span class=\"q\"><span id=\"text" + std::to_string(i) + "\">" + prefix + " " +
              std::to_string(i) + "</span></span>\r\n<span class=\"qc\">Someone</span></li>\r\n";
    }
    std::lock_guard lock(mutex_);
    pages_[page] = html + "</ul></body></html>\r\n";
  }

  std::vector<std::string> targets() const { return server_.Targets(); }

 private:
  std::mutex mutex_;
  std::map<int, std::string> pages_;
  // Last, so that it stops before the pages it serves go.
  TestHttpServer server_{[this](httplib::Server& http) {
    http.Get(R"(/search/.*)", [this](const httplib::Request& request, httplib::Response& response) {
      // A page the test never set still gets a normal answer, only without quotes, so a test that
      // wants a failed fetch has to change the base address instead.
      const int page = request.has_param("page") ? std::stoi(request.get_param_value("page")) : 0;
      std::lock_guard lock(mutex_);
      const auto found = pages_.find(page);
      response.set_content(found == pages_.end() ? "<html>no such page</html>" : found->second, "text/html");
    });
  }};
};

// Members are destroyed in reverse order, so the form goes while the site is still there to answer
// it.
class QuoteCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Error boxes get a prefix, so that a plain "nope" also proves the kind of box. The lambda
    // holds this fixture, hence the reset in TearDown before boxes is destroyed.
    SetBoxHandler([this](const ShownBox& box) {
      boxes.push_back(box.is_error ? "error: " + box.text : box.text);
    });
    Access::QuoteSearchBase(form) = site.base();
    form.show();
  }
  void TearDown() override { SetBoxHandler(nullptr); }

  // The tests read the grid straight after this, so they rely on the command being finished when
  // click() returns.
  void Get(const std::string& keyword = "love") {
    FindControl<QLineEdit>(form, "Edit1")->setText(QString::fromStdString(keyword));
    FindControl<QPushButton>(form, "Button1")->click();
  }
  void More() { FindControl<QPushButton>(form, "Button5")->click(); }
  std::string Counter() const { return FindControl<QLabel>(form, "Label10")->text().toStdString(); }
  std::string Cell(int column, int row) const { return Access::Grid(form).GetCell(column, row); }

  QuoteSite site;
  TForm1 form;
  std::vector<std::string> boxes;
};

TEST_F(QuoteCommands, GetFillsColumnOneFromPageOne) {
  site.SetPage(1, "first", 3);
  Get("love");
  EXPECT_EQ(site.targets(), std::vector<std::string>{"/search/love?page=1"});
  EXPECT_EQ(Cell(1, 1), "first 1");
  EXPECT_EQ(Cell(1, 3), "first 3");
  EXPECT_EQ(Cell(1, 4), "");
  EXPECT_EQ(Counter(), "3");
  EXPECT_EQ(Access::QuotePage(form), 1);
  EXPECT_TRUE(boxes.empty());
}

TEST_F(QuoteCommands, MoreBeforeAnyGetAsksForPageTwoAndFillsFromRowOne) {
  site.SetPage(2, "second", 2);
  More();
  // More raises the page number before it fetches, here from 1 to 2. The keyword is the text the
  // form starts with, its blanks sent as %20.
  EXPECT_EQ(site.targets(), std::vector<std::string>{"/search/aluminum%20bog%20boxes?page=2"});
  EXPECT_EQ(Cell(1, 1), "second 1");
  EXPECT_EQ(Cell(1, 2), "second 2");
  EXPECT_EQ(Counter(), "2");
  EXPECT_EQ(Access::QuotePage(form), 2);
}

TEST_F(QuoteCommands, MoreAppendsBelowTheCountedQuotes) {
  site.SetPage(1, "first", 12);
  site.SetPage(2, "second", 15);
  Get();
  More();
  EXPECT_EQ(Cell(1, 12), "first 12");
  // New quotes start at the counter plus one: 12 are counted, so "second 1" goes to row 13 and the
  // last to 12 + 15 = 27.
  EXPECT_EQ(Cell(1, 13), "second 1");
  EXPECT_EQ(Cell(1, 27), "second 15");
  EXPECT_EQ(Counter(), "27");
}

TEST_F(QuoteCommands, GetAfterMoreStartsOverAndEmptiesShownRowsOnly) {
  site.SetPage(1, "first", 2);
  site.SetPage(2, "second", 3);
  site.SetPage(3, "third", 1);
  Access::Grid(form).SetCell(2, 4, "http://short/x");
  Access::Grid(form).SetCell(3, 4, "Success");
  // Row 520 lies beyond the grid's 500 rows. A cell there can hold text, and emptying the shown
  // rows must leave it alone.
  Access::Grid(form).SetCell(1, 520, "kept out of sight");
  Access::LinkRow(form) = 5;
  More();
  More();
  // The two More clicks have filled rows 1 to 3 from page 2 and row 4 from page 3. Get writes only
  // two quotes, so row 3 shows whether the old ones were emptied, and row 4 shows it for the other
  // columns.
  Get();
  EXPECT_EQ(site.targets().back(), "/search/love?page=1");
  EXPECT_EQ(Cell(1, 1), "first 1");
  EXPECT_EQ(Cell(1, 3), "");  // the longer listing is gone
  EXPECT_EQ(Cell(2, 4), "");
  EXPECT_EQ(Cell(3, 4), "");
  EXPECT_EQ(Cell(1, 520), "kept out of sight");
  EXPECT_EQ(Cell(1, 0), "Quotes/Tweets");
  EXPECT_EQ(Counter(), "2");
  EXPECT_EQ(Access::QuotePage(form), 1);
  EXPECT_EQ(Access::LinkRow(form), 5);
}

TEST_F(QuoteCommands, AFailedFetchSaysNopeAndChangesNothingElse) {
  site.SetPage(1, "first", 2);
  Get();
  // Point at a port where nothing listens.
  Access::QuoteSearchBase(form) = "http://127.0.0.1:1/search/";
  More();
  EXPECT_EQ(boxes, std::vector<std::string>{"nope"});
  EXPECT_EQ(Access::QuotePage(form), 2);  // not taken back
  EXPECT_EQ(Counter(), "2");
  EXPECT_EQ(Cell(1, 1), "first 1");
  // Get sets the page number back to 1 before fetching but empties the grid only once the fetch
  // has succeeded, which is why "first 2" is still there.
  Get();
  EXPECT_EQ(boxes, (std::vector<std::string>{"nope", "nope"}));
  EXPECT_EQ(Access::QuotePage(form), 1);
  EXPECT_EQ(Cell(1, 2), "first 2");
}

TEST_F(QuoteCommands, APageWithoutQuotes) {
  site.SetPage(1, "first", 2);
  site.SetPage(2, "second", 0);
  Get();
  More();  // changes nothing but the page number
  EXPECT_EQ(Counter(), "2");
  EXPECT_EQ(Cell(1, 2), "first 2");
  EXPECT_EQ(Access::QuotePage(form), 2);
  site.SetPage(1, "none", 0);
  Access::Grid(form).SetCell(3, 7, "Success");
  Get();  // still empties the shown rows
  EXPECT_EQ(Counter(), "0");
  EXPECT_EQ(Cell(1, 1), "");
  EXPECT_EQ(Cell(3, 7), "");
  EXPECT_TRUE(boxes.empty());
}

TEST_F(QuoteCommands, QuotesPastTheLastRowAreWrittenAndCounted) {
  site.SetPage(1, "first", 20);
  site.SetPage(2, "second", 20);
  Get();
  // The label's text is itself the count that More goes on from. With 490 set here, the 20 quotes
  // go to rows 491 to 510: "second 9" lands in row 499, the last shown one, and the rest are
  // stored out of sight.
  FindControl<QLabel>(form, "Label10")->setText("490");
  More();
  EXPECT_EQ(Counter(), "510");
  EXPECT_EQ(Cell(1, 499), "second 9");
  EXPECT_EQ(Cell(1, 510), "second 20");
  EXPECT_EQ(Access::Grid(form).RowCount(), 500);
}

TEST_F(QuoteCommands, TheKeywordReachesTheSiteAsTyped) {
  struct Row {
    std::string keyword, target;
  } rows[] = {
      {"C#", "/search/C%23?page=1"},
      {"why? because", "/search/why%3F%20because?page=1"},
      {"../admin/x", "/search/..%2Fadmin%2Fx?page=1"},
      {"100%", "/search/100%25?page=1"},
      {"caf\xC3\xA9", "/search/caf%C3%A9?page=1"},
      {"", "/search/?page=1"},
  };
  // No page is set, so only the request target matters. The slash is escaped as %2F, which keeps
  // the keyword one path segment, and a non-ASCII letter goes out as its UTF-8 bytes.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.keyword);
    Get(r.keyword);
    EXPECT_EQ(site.targets().back(), r.target);
  }
}

}  // namespace
}  // namespace snibo
