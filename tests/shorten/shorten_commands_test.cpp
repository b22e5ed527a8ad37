// The shortening commands clicked on a real window, against a stand-in service on
// a loopback port; keyword files are chosen through the file-dialog seam.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/boxes.h"
#include "app/command_runner.h"
#include "app/file_dialogs.h"
#include "app/unit1.h"
#include "form_access.h"
#include "decoded_query.h"
#include "shorten/next_random.h"
#include "stand_in_service.h"
#include "web/download.h"

namespace snibo {
namespace {

using Access = TForm1::TestAccess;

constexpr char kCreated[] = R"({"status":{"code":200,"text":"OK"},"shorturl":"x"})";
constexpr char kTaken[] = R"({"status":{"code":1215,"text":"keyword exists"}})";
constexpr char kRefused[] = R"({"status":{"code":400,"text":"invalid long URL"}})";

TEST(NextRandom, DrawsTheFixedSequenceFromSeedZero) {
  RandomSeed = 0;
  std::vector<std::int32_t> draws;
  for (int i = 0; i < 10; ++i) draws.push_back(NextRandom(100));
  EXPECT_EQ(draws, (std::vector<std::int32_t>{0, 3, 86, 20, 27, 67, 31, 16, 37, 42}));
  // The seed wraps modulo 2^32, and the result is the upper half of the product.
  RandomSeed = 0xFFFFFFFFu;
  EXPECT_EQ(NextRandom(100), static_cast<std::int32_t>((100ull * (0xFFFFFFFFu * 134775813u + 1u)) >> 32));
  EXPECT_EQ(NextRandom(1), 0);
}

class ShortenCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service.Running());
    RandomSeed = 0;  // as at the start of the program
    SetBoxHandler([this](const ShownBox& box) {
      boxes.push_back(box.is_error ? "error: " + box.text : box.text);
    });
    SetFileDialogHandler([this](QFileDialog& dialog) -> std::optional<FileDialogAnswer> {
      dialogs.push_back(&dialog);
      if (next_file.empty()) return std::nullopt;
      return FileDialogAnswer{QString::fromStdString(std::filesystem::absolute(next_file).string()), {}};
    });
    Access::ShortLinkBase(form) = service.Base();
    FindControl<QLineEdit>(form, "Edit2")->setText("me");
    FindControl<QLineEdit>(form, "Edit3")->setText("secret");
    long_url->setText("http://example.test/page");
    form.show();
  }
  void TearDown() override {
    SetBoxHandler(nullptr);
    SetFileDialogHandler(nullptr);
  }

  // Writes a keyword file and loads it with "Load from File ".
  void Load(const std::string& bytes, const std::string& name = "keywords.txt") {
    std::ofstream(name, std::ios::binary) << bytes;
    next_file = name;
    load_keywords->click();
  }

  // The shortUrl value of every request the service received, in order.
  std::vector<std::string> SentKeywords() {
    std::vector<std::string> keywords;
    for (const std::string& target : service.Targets()) {
      for (const auto& [key, value] : DecodedQuery(target.substr(target.find('?') + 1))) {
        if (key == "shortUrl") keywords.push_back(value);
      }
    }
    return keywords;
  }

  // The same, sorted: a batch's requests are under way at once, so they may reach
  // the service in any order.
  std::vector<std::string> SentKeywordsSorted() {
    std::vector<std::string> keywords = SentKeywords();
    std::sort(keywords.begin(), keywords.end());
    return keywords;
  }

  std::string Cell(int column, int row) const { return Access::Grid(form).GetCell(column, row); }
  std::string Mode() const {
    return std::string(short_word->isEnabled() ? "E" : "-") + (shorten_one->isEnabled() ? "3" : "-") +
           (shorten_all->isEnabled() ? "6" : "-");
  }
  std::vector<std::string> ListItems() const {
    std::vector<std::string> items;
    const QAbstractItemModel& shown = *keyword_list->model();
    for (int i = 0; i < shown.rowCount(); ++i) items.push_back(shown.index(i, 0).data().toString().toStdString());
    return items;
  }

  StandInService service;
  TForm1 form;
  // The controls the commands read and change, found by their object names.
  QLineEdit* short_word = FindControl<QLineEdit>(form, "Edit4");
  QLineEdit* long_url = FindControl<QLineEdit>(form, "Edit5");
  QPushButton* load_keywords = FindControl<QPushButton>(form, "Button4");
  QLabel* keyword_counter = FindControl<QLabel>(form, "Label6");
  QListView* keyword_list = FindControl<QListView>(form, "ListBox3");
  QCheckBox* spinner = FindControl<QCheckBox>(form, "CheckBox1");
  QPushButton* shorten_one = FindControl<QPushButton>(form, "Button3");
  QPushButton* shorten_all = FindControl<QPushButton>(form, "Button6");
  std::vector<std::string> boxes;
  std::vector<QFileDialog*> dialogs;
  std::string next_file;
};

TEST_F(ShortenCommands, SingleShorteningAppendsTheSpinnersNumbersAndWritesCellsByOutcome) {
  service.SetReply(kCreated);
  shorten_one->click();
  service.SetReply(kTaken);
  shorten_one->click();
  service.SetReply(kRefused);
  shorten_one->click();
  EXPECT_EQ(SentKeywords(), (std::vector<std::string>{"YourKeyWord0", "YourKeyWord3", "YourKeyWord86"}));
  EXPECT_EQ(Cell(2, 1), service.Base() + "YourKeyWord0");
  EXPECT_EQ(Cell(3, 1), "Success");
  EXPECT_EQ(Cell(2, 2), "");
  EXPECT_EQ(Cell(3, 2), "ShortURL Exists");
  EXPECT_EQ(Cell(2, 3), "");
  EXPECT_EQ(Cell(3, 3), "Invalid URL");
  EXPECT_EQ(Access::LinkRow(form), 4);
  EXPECT_TRUE(boxes.empty());
}

TEST_F(ShortenCommands, AFailedSingleDownloadShowsNopeAndStillUsesUpItsNumber) {
  service.FailRequest(1);
  shorten_one->click();
  shorten_one->click();
  EXPECT_EQ(boxes, std::vector<std::string>{"nope"});
  EXPECT_EQ(SentKeywords(), (std::vector<std::string>{"YourKeyWord0", "YourKeyWord3"}));
  EXPECT_EQ(Cell(3, 1), "Success");
  EXPECT_EQ(Access::LinkRow(form), 2);
}

TEST_F(ShortenCommands, AnEncodingFailureUsesUpTheNumberAndSendsNothing) {
  long_url->setText("no-scheme.example/page");
  shorten_one->click();
  long_url->setText("http://example.test/");
  shorten_one->click();
  EXPECT_EQ(boxes, std::vector<std::string>{"error: Protocol field is empty."});
  EXPECT_EQ(SentKeywords(), std::vector<std::string>{"YourKeyWord3"});
  EXPECT_EQ(Cell(3, 1), "Success");
}

TEST_F(ShortenCommands, ABatchBetweenTwoSinglesDoesNotMoveTheSpinner) {
  shorten_one->click();
  Load("a\r\nb\r\n");
  shorten_all->click();
  spinner->click();  // ticked: single mode again
  shorten_one->click();
  const std::vector<std::string> sent = SentKeywords();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent.front(), "YourKeyWord0");
  EXPECT_EQ(sent.back(), "YourKeyWord3");
  EXPECT_EQ(SentKeywordsSorted(), (std::vector<std::string>{"YourKeyWord0", "YourKeyWord3", "a", "b"}));
  EXPECT_EQ(boxes, std::vector<std::string>{"done"});
  EXPECT_EQ(Access::LinkRow(form), 5);
}

TEST_F(ShortenCommands, ABatchSendsEveryLineAsLoadedAndWritesBothCellsForEveryOutcome) {
  Load("a\n\nb");
  EXPECT_EQ(ListItems(), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(keyword_counter->text().toStdString(), "3");
  service.SetReply(kTaken);
  Access::LinkRow(form) = 7;
  shorten_all->click();
  EXPECT_EQ(SentKeywordsSorted(), (std::vector<std::string>{"", "a", "b"}));
  const std::vector<std::string> targets = service.Targets();
  EXPECT_EQ(std::count_if(targets.begin(), targets.end(),
                          [](const std::string& target) { return target.find("shortUrl=&longUrl=") != std::string::npos; }),
            1);
  for (int row = 7; row <= 9; ++row) EXPECT_EQ(Cell(3, row), "ShortURL Exists") << row;
  EXPECT_EQ(Cell(2, 7), service.Base() + "a");
  EXPECT_EQ(Cell(2, 8), service.Base());
  EXPECT_EQ(Cell(2, 9), service.Base() + "b");
  EXPECT_EQ(Access::LinkRow(form), 10);
  EXPECT_EQ(boxes, std::vector<std::string>{"done"});
}

// An empty keyword lets the service choose one: the grid shows the link the reply
// names, not the base alone; the other rows keep base + keyword.
TEST_F(ShortenCommands, AnEmptyKeywordTakesTheShortLinkTheReplyNames) {
  const struct Row {
    std::string reply;
    std::string empty_keywords_link;  // "<base>" stands for the service's base
  } rows[] = {
      {R"({"status":{"code":200},"shorturl":"https:\/\/s.example\/r7","url":{"keyword":"r7"}})", "https://s.example/r7"},
      {R"({"status":{"code":200},"url":{"keyword":"r8","long":"http://x/"}})", "<base>r8"},
      {R"({"status":{"code":200},"shorturl":"javascript:x","url":{"keyword":"r9"}})", "<base>r9"},
      {R"({"status":{"code":200},"shorturl":42})", "<base>"},
      {R"({"status_code":200,"status_txt":"OK"})", "<base>"},
      // A link that no real service sends is not taken: the row shows what a reply
      // that names none shows.
      {R"({"status":{"code":200},"shorturl":"http://evil.example/\u202etxt.exe"})", "<base>"},
      {R"({"status":{"code":200},"url":{"keyword":"r\u202etxt.exe"}})", "<base>"},
      {R"({"status":{"code":200},"shorturl":"http://s.example/a b"})", "<base>"},
      {R"({"status":{"code":200},"shorturl":"http://s.example/)" + std::string(200000, 'x') + R"("})", "<base>"},
  };
  Load("a\n\nb");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reply);
    service.SetReply(r.reply);
    const int first = Access::LinkRow(form);
    boxes.clear();
    shorten_all->click();
    std::string expected = r.empty_keywords_link;
    if (expected.starts_with("<base>")) expected.replace(0, 6, service.Base());
    EXPECT_EQ(Cell(2, first), service.Base() + "a");
    EXPECT_EQ(Cell(2, first + 1), expected);
    EXPECT_EQ(Cell(2, first + 2), service.Base() + "b");
    for (int row = first; row < first + 3; ++row) EXPECT_EQ(Cell(3, row), "Success");
    EXPECT_EQ(boxes, std::vector<std::string>{"done"});
  }
  // Where the keyword exists or is refused, the cell stays base + keyword.
  service.SetReply(R"({"status":{"code":1215},"shorturl":"http://s.example/other"})");
  const int row = Access::LinkRow(form) + 1;
  shorten_all->click();
  EXPECT_EQ(Cell(2, row), service.Base());
  EXPECT_EQ(Cell(3, row), "ShortURL Exists");
}

TEST_F(ShortenCommands, AFailedItemShowsNopeOnceAndTheBatchGoesOn) {
  Load("a\nb\nc\n");
  service.FailTarget("shortUrl=b&");
  shorten_all->click();
  EXPECT_EQ(boxes, (std::vector<std::string>{"nope", "done"}));
  EXPECT_EQ(SentKeywordsSorted(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Cell(2, 1), service.Base() + "a");
  EXPECT_EQ(Cell(2, 2), service.Base() + "c");
  EXPECT_EQ(Access::LinkRow(form), 3);
}

TEST_F(ShortenCommands, AnEncodingFailureEndsTheWholeBatchOnce) {
  Load("a\nb\n");
  long_url->setText("http:///nohost");
  shorten_all->click();
  EXPECT_EQ(boxes, std::vector<std::string>{"error: Host field is empty."});
  EXPECT_TRUE(service.Targets().empty());
  EXPECT_EQ(Access::LinkRow(form), 1);
}

TEST_F(ShortenCommands, ShortenAllWithNothingLoadedAsksForAFile) {
  spinner->click();  // ticked: nothing visible changes
  EXPECT_EQ(Mode(), "E3-");
  spinner->click();  // cleared: batch mode, with no list
  shorten_all->click();
  Load("");  // an empty file: counter 0
  shorten_all->click();
  EXPECT_EQ(boxes, (std::vector<std::string>{"Please Load the ShortURLs File First !",
                                             "Please Load the ShortURLs File First !"}));
  EXPECT_EQ(keyword_counter->text().toStdString(), "0");
  EXPECT_TRUE(service.Targets().empty());
}

TEST_F(ShortenCommands, TheModeFollowsLoadsAndTheCheckBox) {
  EXPECT_EQ(Mode(), "E3-");  // at start: single mode, box clear
  Load("a\n");
  EXPECT_EQ(Mode(), "--6");
  EXPECT_FALSE(spinner->isChecked());
  spinner->click();
  EXPECT_EQ(Mode(), "E3-");
  Load("b\n");  // a load sets batch mode even with the box ticked
  EXPECT_EQ(Mode(), "--6");
  EXPECT_TRUE(spinner->isChecked());
  spinner->click();
  EXPECT_EQ(Mode(), "--6");
  spinner->click();
  EXPECT_EQ(Mode(), "E3-");
  EXPECT_EQ(ListItems(), std::vector<std::string>{"b"});  // the list stays loaded
}

TEST_F(ShortenCommands, CancelChangesNothingAndASecondLoadReplacesTheFirst) {
  Load("a\nb\nc\n");
  spinner->click();
  next_file.clear();
  load_keywords->click();
  EXPECT_EQ(boxes, std::vector<std::string>{"Open file was cancelled"});
  EXPECT_EQ(ListItems(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Access::Keywords(form).size(), 3u);
  EXPECT_EQ(keyword_counter->text().toStdString(), "3");
  EXPECT_EQ(Mode(), "E3-");
  Load("x\r\ny\r\n", "second.txt");
  EXPECT_EQ(ListItems(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(Access::Keywords(form), (LineList{"x", "y"}));
  EXPECT_EQ(keyword_counter->text().toStdString(), "2");
}

TEST_F(ShortenCommands, TheLoadDialogOffersTextFilesFromTheCurrentFolder) {
  Load("a\n");
  ASSERT_EQ(dialogs.size(), 1u);
  // The dialog was made for the command and is gone; what it offered was checked
  // while it lived, below, on a second load.
  QStringList filters;
  QString folder;
  QFileDialog::FileMode mode{};
  SetFileDialogHandler([&](QFileDialog& dialog) -> std::optional<FileDialogAnswer> {
    filters = dialog.nameFilters();
    folder = dialog.directory().absolutePath();
    mode = dialog.fileMode();
    return std::nullopt;
  });
  load_keywords->click();
  EXPECT_EQ(filters, QStringList{"Text Files (*.txt)"});
  EXPECT_EQ(folder, QDir::currentPath());
  EXPECT_EQ(mode, QFileDialog::ExistingFile);
  EXPECT_TRUE(form.findChildren<QFileDialog*>(QStringLiteral("LoadDialog")).isEmpty());
}

TEST_F(ShortenCommands, AnUnreadableFileLeavesTheListEmptiedAndTheOldCounter) {
  Load("a\nb\n");
  next_file = "no-such-folder/gone.txt";
  spinner->click();
  load_keywords->click();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].rfind("error: Cannot open file \"", 0), 0u) << boxes[0];
  EXPECT_TRUE(Access::Keywords(form).empty());
  EXPECT_EQ(Mode(), "--6");
  EXPECT_EQ(ListItems(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(keyword_counter->text().toStdString(), "2");
  // The counter still says 2: the first item finds no keyword, and the batch ends.
  shorten_all->click();
  EXPECT_EQ(boxes.back(), "error: List index out of bounds (0)");
  EXPECT_TRUE(service.Targets().empty());
}

TEST_F(ShortenCommands, AFileWithALineTooLongIsRefusedWholeAndChangesNothing) {
  Load("a\nb\n");
  spinner->click();
  const std::string at_max(64 << 10, 'k');
  const struct Row {
    const char* name;
    std::string bytes;
    const char* box;  // nullptr: loaded
  } rows[] = {
      {"line 2 one byte too long", "x\r\n" + at_max + "y\r\nz\r\n", "line 2 is longer than 65 536 bytes"},
      {"the last line too long", "x\n" + at_max + at_max, "line 2 is longer than 65 536 bytes"},
      {"the first line too long", at_max + "yy", "line 1 is longer than 65 536 bytes"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    boxes.clear();
    Load(r.bytes, "long.txt");
    EXPECT_EQ(boxes, std::vector<std::string>{r.box});
    EXPECT_EQ(Access::Keywords(form), (LineList{"a", "b"}));
    EXPECT_EQ(ListItems(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(keyword_counter->text().toStdString(), "2");
    EXPECT_EQ(Mode(), "E3-");
  }
  // A line of exactly 65 536 bytes, its CR LF not counted, loads.
  boxes.clear();
  Load("x\r\n" + at_max + "\r\n", "long.txt");
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(Access::Keywords(form), (LineList{"x", at_max}));
  EXPECT_EQ(keyword_counter->text().toStdString(), "2");
  EXPECT_EQ(Mode(), "--6");
}

TEST_F(ShortenCommands, ALongFileFillsTheListBoxWhileTheWindowAnswersAndALaterLoadWins) {
  std::string many;
  for (int i = 0; i < 12'345; ++i) many += "kw" + std::to_string(i) + "\n";
  const auto settle = [&](std::size_t items) {
    for (int spins = 0; spins < 1'000'000 && static_cast<std::size_t>(keyword_list->model()->rowCount()) < items; ++spins) {
      QCoreApplication::processEvents();
    }
    // Whatever was still to come for an earlier load has had its turn.
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents();
  };
  Load(many);
  EXPECT_EQ(keyword_counter->text().toStdString(), "12345");
  EXPECT_EQ(Access::Keywords(form).size(), 12'345u);
  settle(12'345);
  const std::vector<std::string> items = ListItems();
  ASSERT_EQ(items.size(), 12'345u);
  EXPECT_EQ(items.front(), "kw0");
  EXPECT_EQ(items.back(), "kw12344");
  EXPECT_EQ(std::vector<std::string>(Access::Keywords(form).begin(), Access::Keywords(form).end()), items);

  // A second load before the first has filled the box: only the second one shows.
  Load(many, "first.txt");
  Load("x\ny\n", "second.txt");
  settle(2);
  EXPECT_EQ(ListItems(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(keyword_counter->text().toStdString(), "2");
}

TEST_F(ShortenCommands, ClicksDuringABatchWaitUntilItHasShownDone) {
  Load("a\nb\n");
  // Clicked while the first request is on its way, as a user would.
  bool during_batch = false;
  QTimer::singleShot(0, &form, [this, &during_batch] {
    during_batch = HandlerRunning();
    next_file.clear();
    load_keywords->click();
    spinner->click();
  });
  shorten_all->click();
  EXPECT_TRUE(during_batch);
  EXPECT_EQ(boxes, (std::vector<std::string>{"done", "Open file was cancelled"}));
  EXPECT_EQ(SentKeywordsSorted(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(spinner->isChecked());
  EXPECT_EQ(Mode(), "E3-");
}

TEST_F(ShortenCommands, TheItemMethodRefusesAnIndexPastTheEnd) {
  Access::Shorten(form, {"only"}, 0);
  EXPECT_THROW(Access::Shorten(form, {"only"}, 1), std::out_of_range);
  EXPECT_THROW(Access::Shorten(form, {"only"}, -1), std::out_of_range);
  EXPECT_EQ(SentKeywords(), std::vector<std::string>{"only"});
}

}  // namespace
}  // namespace snibo
