// The window with the settings the program runs with: Label8, the start long URL and
// the request addresses follow the chosen hosts; a "nope" says why in its detailed
// text, and never shows the API key.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <chrono>
#include <string>
#include <vector>

#include "app/boxes.h"
#include "app/unit1.h"
#include "form_access.h"
#include "loopback_server.h"
#include "web/download.h"

namespace snibo {
namespace {

using Access = TForm1::TestAccess;

// Collects the boxes the window shows in `boxes` and builds the settings with With(), so that a
// test chooses the two hosts only.
class WindowSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    SetBoxHandler([this](const ShownBox& box) { boxes.push_back(box); });
  }
  void TearDown() override { SetBoxHandler(nullptr); }

  // NoStandIns keeps a service from being started at the closed ports, whose refusal the tests
  // need, and the fixed long URL gives Edit5 a known text.
  static Settings With(const std::string& quote_host, const std::string& short_host) {
    Settings settings = BuildSettings();
    settings.QuoteSearchHost = quote_host;
    settings.ShortLinkHost = short_host;
    settings.SampleLongUrl = "http://long.example/page";
    settings.NoStandIns = true;
    return settings;
  }

  std::vector<ShownBox> boxes;
};

TEST_F(WindowSettings, Label8AndTheRequestAddressFollowTheShortHost) {
  // One closed port serves both hosts in all rows, so a request is refused and no reply can change
  // the outcome.
  const std::string port = std::to_string(loopback::ClosedPort());
  const struct Row {
    std::string setting;
    std::string url;  // what the addresses start with
    std::string shown;  // after "Get yours on "
  } rows[] = {
      {"127.0.0.1:" + port, "http://127.0.0.1:" + port, "127.0.0.1:" + port},
      {"localhost:" + port, "http://localhost:" + port, "localhost:" + port},
      {"[::1]:" + port, "http://[::1]:" + port, "[::1]:" + port},
      {"http://127.0.0.1:" + port, "http://127.0.0.1:" + port, "127.0.0.1:" + port},
      {"https://127.0.0.1:" + port, "https://127.0.0.1:" + port, "https://127.0.0.1:" + port},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.setting);
    boxes.clear();
    TForm1 form(With("127.0.0.1:" + port, r.setting));
    form.show();
    EXPECT_EQ(FindControl<QLabel>(form, "Label8")->text().toStdString(), "Get yours on " + r.shown + "/api-docs");
    EXPECT_EQ(Access::ShortLinkBase(form), r.url + "/");
    EXPECT_EQ(Access::QuoteSearchBase(form), "http://127.0.0.1:" + port + "/search/");
    EXPECT_EQ(FindControl<QLineEdit>(form, "Edit5")->text().toStdString(), "http://long.example/page");
    // Nothing listens there: the request's address shows in the failure.
    FindControl<QLineEdit>(form, "Edit2")->setText(QStringLiteral("demo"));
    FindControl<QPushButton>(form, "Button3")->click();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "nope");
    // Only the start is compared, up to the end of the fixed parameters; what follows depends on
    // the fields.
    EXPECT_EQ(boxes[0].detail.rfind("GET " + r.url + "/?c=rest_api&m=shorten&", 0), 0u) << boxes[0].detail;
    EXPECT_TRUE(form.close());
  }
  // Another machine's host: only shown, nothing is sent.
  TForm1 form(With("quotes.example", "short.example:8080"));
  EXPECT_EQ(FindControl<QLabel>(form, "Label8")->text().toStdString(), "Get yours on short.example:8080/api-docs");
  EXPECT_EQ(Access::ShortLinkBase(form), "http://short.example:8080/");
  EXPECT_EQ(Access::QuoteSearchBase(form), "http://quotes.example/search/");
}

TEST_F(WindowSettings, TheNopeBoxSaysWhyWithoutTheKey) {
  loopback::Server unauthorized([](const loopback::Request&, loopback::Connection& connection) {
    connection.Send(loopback::Reply(401, R"({"status":{"code":401,"text":"unknown login or wrong key"}})"));
    return false;
  });
  loopback::Server stalling([](const loopback::Request&, loopback::Connection& connection) {
    connection.WaitUntilClosed();
    return false;
  });
  loopback::Server no_verdict([](const loopback::Request&, loopback::Connection& connection) {
    connection.Send(loopback::Reply(200, "<html>busy</html>"));
    return false;
  });
  const std::string refused = "127.0.0.1:" + std::to_string(loopback::ClosedPort());
  const auto at = [](const loopback::Server& server) { return "127.0.0.1:" + std::to_string(server.port()); };
  // Typed as a user might: bytes that the request encodes, and a word to look for.
  const std::string key = "Sesame+/&%= secret";
  const struct Row {
    const char* name;
    std::string host;
    bool quotes;  // Get Tweets/Quotes, else Shorten One at A Time
    std::vector<std::string> detail_holds;
  } rows[] = {
      {"refused, shortening", refused, false,
       {"GET http://" + refused + "/?c=rest_api&m=shorten&", "&apiKey=***", "failed: Couldn't connect to server",
        "libcurl result 7"}},
      {"refused, quotes", refused, true,
       {"GET http://" + refused + "/search/aluminum%20bog%20boxes?page=1\nfailed: Couldn't connect to server",
        "libcurl result 7"}},
      // What the service said comes before the transport's words.
      {"401", at(unauthorized), false,
       {"&apiKey=***\nthe service said: unknown login or wrong key\nfailed: HTTP 401", "HTTP status 401"}},
      {"stalled", at(stalling), false, {"&apiKey=***", "failed: no data for 1000 ms"}},
      {"a reply without a verdict", at(no_verdict), false,
       {"The service answered, but its reply holds no verdict."}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    boxes.clear();
    TForm1 form(With(r.host, r.host));
    // Only the stalling server ever meets this limit.
    Access::Downloads(form).limits.stall = std::chrono::milliseconds(1000);
    form.show();
    FindControl<QLineEdit>(form, "Edit2")->setText(QStringLiteral("demo"));
    FindControl<QLineEdit>(form, "Edit3")->setText(QString::fromStdString(key));
    FindControl<QPushButton>(form, r.quotes ? "Button1" : "Button3")->click();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "nope");
    EXPECT_FALSE(boxes[0].is_error);
    for (const std::string& part : r.detail_holds) {
      EXPECT_NE(boxes[0].detail.find(part), std::string::npos) << part << " in\n" << boxes[0].detail;
    }
    EXPECT_EQ(boxes[0].detail.find("Sesame"), std::string::npos) << boxes[0].detail;
    EXPECT_EQ(boxes[0].detail.find("secret"), std::string::npos) << boxes[0].detail;
    EXPECT_TRUE(form.close());
  }
  // The key did go out: the masking had something to hide.
  ASSERT_EQ(unauthorized.request_lines().size(), 1u);
  EXPECT_NE(unauthorized.request_lines()[0].find("&apiKey=Sesame%2B%2F%26%25%3D%20secret"), std::string::npos)
      << unauthorized.request_lines()[0];
}

}  // namespace
}  // namespace snibo
