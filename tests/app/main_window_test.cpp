// The main window as a user meets it: every control at its place with its caption
// and start state, the tab order, the keys that must press nothing, the scrolling
// content, and the two save commands with their dialog answered through the seam.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "app/boxes.h"
#include "app/file_dialogs.h"
#include "app/keyword_list_model.h"
#include "app/unit1.h"
#include "form_access.h"
#include "grid/string_grid_view.h"
#include "settings.h"

namespace snibo {
namespace {

using Access = TForm1::TestAccess;

// Binary mode leaves the "\r\n" line ends as they were written. A file that cannot be opened gives
// an empty string, so a missing file and an empty one look the same to the caller.
std::string ReadFile(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Gives each test a shown window of its own, with message boxes and file dialogs diverted to
// handlers. A test sets the answer first, clicks a save command, and then reads what was recorded
// in boxes and offered.
class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    SetBoxHandler([this](const ShownBox& box) {
      // The prefix lets a test tell an error box from a plain message by comparing strings alone.
      boxes.push_back(box.is_error ? "error: " + box.text : box.text);
    });
    SetFileDialogHandler([this](QFileDialog& dialog) -> std::optional<FileDialogAnswer> {
      // The dialog is recorded before the answer is looked at, so a cancelled dialog counts as
      // offered too. value(0) gives an empty string when no file is selected, where indexing the
      // empty list would be invalid.
      offered.push_back({&dialog, dialog.nameFilters(), dialog.selectedNameFilter(), dialog.defaultSuffix(),
                         dialog.selectedFiles().value(0), dialog.testOption(QFileDialog::DontConfirmOverwrite)});
      // No answer stands for the user pressing Cancel.
      if (!answer) return std::nullopt;
      return answer;
    });
    form.show();
    // Without an active window QApplication::focusWidget() is null, and the focus and tab order
    // tests would have nothing to start from.
    QApplication::setActiveWindow(&form);
  }
  // Both handlers hold this and write into the members below, so they are removed while those
  // members still exist.
  void TearDown() override {
    SetBoxHandler(nullptr);
    SetFileDialogHandler(nullptr);
  }

  template <typename T>
  T* Control(const char* name) {
    return FindControl<T>(form, name);
  }

  struct Offered {
    // Kept to compare identities, to see whether two commands showed the same dialog object.
    const QFileDialog* dialog;
    QStringList filters;
    QString filter;
    QString suffix;
    QString file;
    bool no_overwrite_prompt;
  };
  // Built together with the fixture, before SetUp installs the handlers, so a box shown during
  // construction would not land in boxes. Declared first among the data members, it is also
  // destroyed last of them.
  TForm1 form;
  std::vector<std::string> boxes;
  std::optional<FileDialogAnswer> answer;
  std::vector<Offered> offered;
};

TEST_F(MainWindow, EveryControlStandsAsDesigned) {
  struct Row {
    const char* name;
    const char* kind;
    const char* parent;
    // Relative to the parent, not to the window: Edit2 at {88, 24} in GroupBox1, which stands at
    // {552, 8}, lies at {640, 32} in the content.
    QRect place;
    const char* text;  // caption or text; nullptr where there is none
    bool visible;
    bool enabled;
  } rows[] = {
      {"Button2", "QPushButton", "Content", {760, 480, 75, 25}, "Button2", false, true},
      {"ListBox1", "QListWidget", "Content", {32, 344, 673, 121}, nullptr, false, true},
      {"ListBox2", "QListWidget", "Content", {16, 488, 729, 129}, nullptr, false, true},
      {"GroupBox1", "QGroupBox", "Content", {552, 8, 577, 201}, "Zedered", true, true},
      {"XStringGrid1", "snibo::TXStringGrid", "Content", {8, 216, 1121, 721}, nullptr, true, true},
      {"GroupBox2", "QGroupBox", "Content", {8, 8, 233, 201}, "Tweet Generator", true, true},
      {"GroupBox3", "QGroupBox", "Content", {248, 8, 297, 105}, "Tweet Translator", true, true},
      {"GroupBox4", "QGroupBox", "Content", {248, 112, 297, 97}, "Exporting", true, true},
      {"Edit1", "QLineEdit", "GroupBox2", {8, 40, 217, 21}, "aluminum bog boxes", true, true},
      {"Button1", "QPushButton", "GroupBox2", {32, 72, 169, 25}, "Get Tweets/Quotes", true, true},
      {"Button5", "QPushButton", "GroupBox2", {32, 112, 169, 25}, "More Tweets/Quotes Results", true, true},
      {"Button7", "QPushButton", "GroupBox4", {72, 16, 161, 25}, "Save Tweets/Quotes", true, true},
      {"Button8", "QPushButton", "GroupBox4", {72, 56, 161, 25}, "Save ShortLinks", true, true},
      {"Edit2", "QLineEdit", "GroupBox1", {88, 24, 121, 21}, "", true, true},
      {"Edit3", "QLineEdit", "GroupBox1", {272, 24, 145, 21}, "", true, true},
      {"Edit4", "QLineEdit", "GroupBox1", {88, 56, 121, 21}, "YourKeyWord", true, true},
      {"Button4", "QPushButton", "GroupBox1", {232, 56, 185, 25}, "Load from File ", true, true},
      {"Edit5", "QLineEdit", "GroupBox1", {88, 88, 121, 21}, nullptr, true, true},
      {"ListBox3", "QListView", "GroupBox1", {312, 96, 249, 57}, nullptr, true, true},
      {"CheckBox1", "QCheckBox", "GroupBox1", {8, 128, 297, 17},
       "Use Single Word Spinner ( ShortUrl + Random Number ", true, true},
      {"Button3", "QPushButton", "GroupBox1", {38, 160, 219, 25}, "Shorten One at A Time ", true, true},
      {"Button6", "QPushButton", "GroupBox1", {320, 160, 233, 25}, "Shorten All", true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    QWidget* control = Control<QWidget>(r.name);
    // The meta-object reports the most derived class that declares Q_OBJECT, with its namespace. A
    // plain Qt control replaced by such a subclass would therefore fail here.
    EXPECT_STREQ(control->metaObject()->className(), r.kind);
    EXPECT_EQ(control->parentWidget()->objectName().toStdString(), r.parent);
    EXPECT_EQ(control->geometry(), r.place);
    // isVisible() is true only when all ancestors are shown as well, so this check depends on
    // SetUp having shown the window.
    EXPECT_EQ(control->isVisible(), r.visible);
    EXPECT_EQ(control->isEnabled(), r.enabled);
    if (r.text == nullptr) continue;
    QString text;
    // Each cast gives null for a control of another kind, so one of the three at most sets the
    // text. A kind that none of them knows would compare as empty, which is why lists and the grid
    // carry nullptr and are skipped above.
    if (auto* edit = qobject_cast<QLineEdit*>(control)) text = edit->text();
    if (auto* button = qobject_cast<QAbstractButton*>(control)) text = button->text();
    if (auto* group = qobject_cast<QGroupBox*>(control)) text = group->title();
    EXPECT_EQ(text.toStdString(), r.text);
  }
  // Edit5 has nullptr in the table because only the beginning of its text is fixed here.
  EXPECT_TRUE(Control<QLineEdit>("Edit5")->text().startsWith(QStringLiteral("http://")));
  EXPECT_EQ(Control<QLineEdit>("Edit3")->echoMode(), QLineEdit::Password);
  EXPECT_FALSE(Control<QCheckBox>("CheckBox1")->isChecked());
  EXPECT_EQ(Control<QListView>("ListBox3")->model()->rowCount(), 0);
  for (QListWidget* list : {Control<QListWidget>("ListBox1"), Control<QListWidget>("ListBox2")}) {
    EXPECT_EQ(list->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_FALSE(list->isSortingEnabled());
  }
  auto* keyword_list = Control<QListView>("ListBox3");
  EXPECT_EQ(keyword_list->selectionMode(), QAbstractItemView::SingleSelection);
  // The list starts empty and an empty list has no row to measure, so one line is put in first.
  // The unchecked cast relies on the list having been given a KeywordListModel.
  static_cast<KeywordListModel*>(keyword_list->model())->SetLines(std::make_shared<const LineList>(LineList{"kw"}));
  EXPECT_EQ(keyword_list->visualRect(keyword_list->model()->index(0, 0)).height(), 13);
  EXPECT_EQ(Access::QuotePage(form), 1);
  EXPECT_EQ(Access::LinkRow(form), 1);
  EXPECT_TRUE(Access::Keywords(form).empty());
  // In a dialog Qt lets Return press a default or auto-default button, and a QPushButton there may
  // turn auto-default by itself. Both flags have to be off for Return in an edit field to start no
  // command.
  for (auto* button : Control<QWidget>("Content")->findChildren<QPushButton*>()) {
    EXPECT_FALSE(button->isDefault() || button->autoDefault()) << button->objectName().toStdString();
  }
  for (auto* widget : Control<QWidget>("Content")->findChildren<QWidget*>()) {
    EXPECT_TRUE(widget->toolTip().isEmpty()) << widget->objectName().toStdString();
  }
}

TEST_F(MainWindow, LabelsStandAtTheirPlacesSizedToTheirCaptionsInTahoma) {
  EXPECT_EQ(form.font().family().toStdString(), "Tahoma");
  // font() repeats the family that was asked for even if it is not installed; QFontInfo tells
  // which one was really matched. Without it the width checks below could fail for no visible
  // reason.
  EXPECT_EQ(QFontInfo(form.font()).family().toStdString(), "Tahoma") << "the window's font fell back";
  EXPECT_EQ(form.font().pixelSize(), 11);
  struct Row {
    const char* name;
    const char* parent;
    QPoint place;
    // Compared with a tolerance, since the measured width depends on how the font is hinted on the
    // machine; the caption's own measured width is the strict bound.
    int designed_width;
    const char* caption;
  } rows[] = {
      {"Label1", "GroupBox2", {96, 24}, 52, "Keyword : "},
      {"Label9", "GroupBox2", {72, 160}, 87, "Tweets/Quotes  : "},
      {"Label10", "GroupBox2", {160, 160}, 6, "0"},
      {"Label12", "GroupBox3", {96, 48}, 93, "Under Construction"},
      {"Label2", "GroupBox1", {8, 24}, 78, "Snibo Username :"},
      {"Label3", "GroupBox1", {224, 24}, 48, "API Key : "},
      {"Label4", "GroupBox1", {32, 56}, 55, "ShortURL : "},
      {"Label5", "GroupBox1", {448, 80}, 95, "Short Urls Loaded : "},
      {"Label6", "GroupBox1", {544, 80}, 7, "0"},
      {"Label7", "GroupBox1", {40, 88}, 46, "Long Url :"},
      {"Label11", "GroupBox1", {216, 88}, 58, "With Http://"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto* label = Control<QLabel>(r.name);
    EXPECT_EQ(label->parentWidget()->objectName().toStdString(), r.parent);
    EXPECT_EQ(label->text().toStdString(), r.caption);
    const int needed = label->fontMetrics().horizontalAdvance(label->text());
    EXPECT_GE(label->width(), needed);
    // One pixel of slack allows for rounding up, yet a label much wider than its caption still
    // fails.
    EXPECT_LE(label->width(), needed + 1);
    // Tahoma gives the designed widths, give or take its hinting here; the one label
    // that comes out wider moves left, so that it still ends before its edit field.
    if (std::string(r.name) == "Label2") {
      EXPECT_EQ(label->y(), r.place.y());
      EXPECT_GE(label->x(), 1);
      EXPECT_LE(label->x() + label->width(), Control<QLineEdit>("Edit2")->x());
      // By design the label runs from 8 to 86, and Edit2 starts at 88. Nine pixels more make it 87
      // wide, which just fits when it starts at 1: 1 + 87 = 88. That ties this tolerance to the
      // two position checks above.
      EXPECT_LE(std::abs(label->width() - r.designed_width), 9) << "width " << label->width();
    } else {
      EXPECT_EQ(label->pos(), r.place);
      EXPECT_LE(std::abs(label->width() - r.designed_width), 3) << "width " << label->width();
    }
    EXPECT_LE(label->x() + label->width(), label->parentWidget()->width());
    // No caption runs under another control of its group.
    for (auto* other : label->parentWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      // Other labels and hidden controls are left out, so the check covers what a caption would
      // visibly run under.
      if (other == label || qobject_cast<QLabel*>(other) != nullptr || !other->isVisible()) continue;
      // Touching is allowed, sharing a pixel is not. Label3 at its designed width covers x 224 to
      // 271 and Edit3 begins at 272, so a single pixel more would fail here.
      EXPECT_FALSE(label->geometry().intersects(other->geometry())) << other->objectName().toStdString();
    }
  }
  const auto* keyword_counter = Control<QLabel>("Label6");
  EXPECT_TRUE(keyword_counter->font().bold());
  EXPECT_EQ(keyword_counter->palette().color(QPalette::WindowText), form.palette().color(QPalette::Highlight));
  // The documentation address is the shortening host's, without a scheme, and it
  // fits inside its group.
  const auto* api_docs = Control<QLabel>("Label8");
  EXPECT_EQ(api_docs->text().toStdString(), "Get yours on " + std::string(ShortLinkHost) + "/api-docs");
  EXPECT_EQ(api_docs->pos(), QPoint(424, 24));
  // GroupBox1 is 577 wide and the label starts at 424, which leaves it 153 pixels.
  EXPECT_LE(api_docs->x() + api_docs->width(), Control<QGroupBox>("GroupBox1")->width());
  // heightForWidth() gives the height the text needs once it is wrapped at this width, so a label
  // too low for its last line fails.
  EXPECT_GE(api_docs->height(), api_docs->heightForWidth(api_docs->width()));
}

TEST_F(MainWindow, TheWindowKeepsItsPlacesAndScrollsItsContent) {
  EXPECT_EQ(form.windowTitle().toStdString(), "Warbix.Snibo");
  // frameGeometry() counts the window's frame as well, so these are outer measures and the client
  // area can be smaller.
  EXPECT_EQ(form.frameGeometry().size(), QSize(1165, 929));
  EXPECT_EQ(form.frameGeometry().topLeft(), QPoint(77, 19));
  // The icon has a drawing of its own at each size, from the program's resources; it
  // is set once the window has been painted.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  // Lets work that was put off until after the first paint run before the icon is looked at.
  QApplication::processEvents();
  const QList<QSize> icon_sizes{{16, 16}, {24, 24}, {32, 32}, {48, 48}, {64, 64}, {128, 128}, {256, 256}};
  EXPECT_EQ(form.windowIcon().availableSizes(), icon_sizes);
  // pixmap() may return a smaller image than it was asked for but does not enlarge one, so an
  // equal size shows that a drawing that large exists.
  for (const QSize& size : icon_sizes) EXPECT_EQ(form.windowIcon().pixmap(size).size(), size);
  // The grid ends at 937, below the designed client area.
  const auto* scroll_box = Control<QScrollArea>("ScrollBox");
  EXPECT_TRUE(scroll_box->verticalScrollBar()->isVisible());
  // The grid (8 + 1121) and GroupBox1 (552 + 577) both end at x 1129, which fits across the window
  // as designed but not at the 600 pixels set next.
  EXPECT_FALSE(scroll_box->horizontalScrollBar()->isVisible());
  form.resize(600, 400);
  // The scroll bars follow the new size through queued events, so these are handled before the
  // bars are asked.
  QApplication::processEvents();
  EXPECT_TRUE(scroll_box->horizontalScrollBar()->isVisible());
  // A smaller window scrolls its content; it must not move or shrink the controls.
  EXPECT_EQ(Control<TXStringGrid>("XStringGrid1")->geometry(), QRect(8, 216, 1121, 721));
  EXPECT_EQ(Control<QGroupBox>("GroupBox1")->geometry(), QRect(552, 8, 577, 201));
}

TEST_F(MainWindow, TabWalksTheDesignedOrderBothWays) {
  // Notes the focused control before each key and once more after the last, so 14 steps give 15
  // names. A list that begins and ends with Edit3 is then one full round of 14 stops.
  auto walk = [](Qt::Key key, int steps) {
    std::vector<std::string> names;
    for (int i = 0; i < steps; ++i) {
      names.push_back(QApplication::focusWidget()->objectName().toStdString());
      // The receiver is looked up anew for each key because the focus has just moved. Shift goes
      // along with Backtab, as it does from a keyboard.
      QTest::keyClick(QApplication::focusWidget(), key, key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
    }
    names.push_back(QApplication::focusWidget()->objectName().toStdString());
    return names;
  };
  // The walk uses focusWidget() without a null check, so the test stops here if nothing has the
  // focus.
  ASSERT_NE(QApplication::focusWidget(), nullptr);
  EXPECT_EQ(QApplication::focusWidget(), Control<QLineEdit>("Edit3"));
  // At start "Shorten All" is disabled and skipped.
  const std::vector<std::string> at_start{"Edit3",   "Edit2",        "Edit4",   "Button3", "Button4",
                                          "CheckBox1", "Edit5",      "ListBox3", "XStringGrid1", "Edit1",
                                          "Button1", "Button5",      "Button7", "Button8", "Edit3"};
  EXPECT_EQ(walk(Qt::Key_Tab, 14), at_start);
  // The forward walk ended on Edit3, where this one begins, so the same list read backwards is
  // what to expect.
  EXPECT_EQ(walk(Qt::Key_Backtab, 14), std::vector<std::string>(at_start.rbegin(), at_start.rend()));
  // In batch mode the single-mode controls are skipped and "Shorten All" is a stop.
  Control<QCheckBox>("CheckBox1")->click();
  // The box is clear at start and yet the window is in single mode. Batch mode comes only from
  // clearing it, hence one click to tick it and a second to clear it.
  Control<QCheckBox>("CheckBox1")->click();
  // click() does not move the focus, so the start of the next walk is set by hand.
  Control<QLineEdit>("Edit3")->setFocus(Qt::TabFocusReason);
  // Eight steps give nine names. Edit4 and Button3 are gone from the order, and Button6 now comes
  // between Edit5 and ListBox3.
  EXPECT_EQ(walk(Qt::Key_Tab, 8), (std::vector<std::string>{"Edit3", "Edit2", "Button4", "CheckBox1", "Edit5",
                                                             "Button6", "ListBox3", "XStringGrid1", "Edit1"}));
}

TEST_F(MainWindow, AnEditFieldSelectsAllOfItsTextUnlessClickedInto) {
  auto* keyword = Control<QLineEdit>("Edit1");
  auto* short_word = Control<QLineEdit>("Edit4");
  keyword->setFocus(Qt::TabFocusReason);
  EXPECT_EQ(keyword->selectedText(), keyword->text());
  // A QLineEdit selects its text by itself when Tab brings the focus, but not when the window
  // becomes active; for this reason the selection has to come from the program.
  short_word->setFocus(Qt::ActiveWindowFocusReason);
  EXPECT_EQ(short_word->selectedText(), short_word->text());
  // Cleared first, so that any text selected afterwards would have to come from the click.
  keyword->deselect();
  QTest::mouseClick(keyword, Qt::LeftButton, Qt::NoModifier, QPoint(20, 10));
  EXPECT_TRUE(keyword->selectedText().isEmpty());
}

TEST_F(MainWindow, KeysInTheEditFieldsPressNothingAndChangeNoState) {
  std::vector<std::unique_ptr<QSignalSpy>> spies;
  for (auto* button : form.findChildren<QAbstractButton*>()) {
    // A QSignalSpy can be neither copied nor moved, so the vector holds pointers to them.
    spies.push_back(std::make_unique<QSignalSpy>(button, &QAbstractButton::clicked));
  }
  for (const char* name : {"Edit1", "Edit2", "Edit3", "Edit4", "Edit5"}) {
    SCOPED_TRACE(name);
    auto* edit = Control<QLineEdit>(name);
    edit->setFocus(Qt::TabFocusReason);
    // The focus set by Tab has selected the whole field, so the first key replaces what stood
    // there. That is why Edit1 ends as " typed " with nothing left of "aluminum bog boxes". The
    // outer blanks have to stay too.
    QTest::keyClicks(edit, QStringLiteral(" typed "));
    QTest::keyClick(edit, Qt::Key_Return);
    QTest::keyClick(edit, Qt::Key_Enter);
    // Escape closes a QDialog by default; the visibility check at the end covers this key.
    QTest::keyClick(edit, Qt::Key_Escape);
    EXPECT_EQ(edit->text(), QStringLiteral(" typed "));
  }
  for (const auto& spy : spies) EXPECT_EQ(spy->count(), 0);
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(Control<QLabel>("Label10")->text().toStdString(), "0");
  EXPECT_EQ(Control<QLabel>("Label6")->text().toStdString(), "0");
  EXPECT_EQ(Access::LinkRow(form), 1);
  EXPECT_EQ(Access::QuotePage(form), 1);
  EXPECT_FALSE(Control<QPushButton>("Button6")->isEnabled());
  EXPECT_TRUE(form.isVisible());
}

TEST_F(MainWindow, TheSpinnerBoxSwitchesModes) {
  auto* spinner = Control<QCheckBox>("CheckBox1");
  const auto* shorten_one = Control<QPushButton>("Button3");
  const auto* shorten_all = Control<QPushButton>("Button6");
  const auto* short_word = Control<QLineEdit>("Edit4");
  EXPECT_FALSE(shorten_all->isEnabled());  // clear at start, yet single mode
  // The first click ticks the box, and ticked means single mode, so nothing changes yet. The
  // second clears it and swaps which of the two shorten buttons is enabled.
  spinner->click();
  EXPECT_FALSE(shorten_all->isEnabled());
  EXPECT_TRUE(shorten_one->isEnabled() && short_word->isEnabled());
  spinner->click();
  EXPECT_TRUE(shorten_all->isEnabled());
  EXPECT_FALSE(shorten_one->isEnabled() || short_word->isEnabled());
  // The keyboard ticks it too.
  spinner->setFocus(Qt::TabFocusReason);
  // Goes from batch mode back to single mode, the direction the clicks above did not take.
  QTest::keyClick(spinner, Qt::Key_Space);
  EXPECT_TRUE(spinner->isChecked());
  EXPECT_FALSE(shorten_all->isEnabled());
}

// The announced name is the caption without its closing colon and blanks: "Keyword : " becomes
// "Keyword". CheckBox1 has no label beside it and is announced by its own caption, the last blank
// dropped.
TEST_F(MainWindow, InputsAreAnnouncedByTheirLabels) {
  struct Row {
    const char* control;
    const char* name;
  } rows[] = {{"Edit1", "Keyword"},   {"Edit2", "Snibo Username"}, {"Edit3", "API Key"},
              {"Edit4", "ShortURL"},  {"Edit5", "Long Url"},       {"ListBox3", "Short Urls Loaded"},
              {"CheckBox1", "Use Single Word Spinner ( ShortUrl + Random Number"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Qt keeps the returned interface in its own cache, so the test must not delete it.
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(Control<QWidget>(r.control));
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->text(QAccessible::Name).toStdString(), r.name);
  }
}

class SaveCommands : public MainWindow {
 protected:
  // Writes from row 1 down, quotes in column 1 and links in column 2, and clears nothing below.
  // The label is set by hand because the save commands take their row count from it, while no
  // quote page has been read here.
  void Fill(int quotes, int links) {
    for (int row = 1; row <= quotes; ++row) Access::Grid(form).SetCell(1, row, "quote " + std::to_string(row));
    for (int row = 1; row <= links; ++row) Access::Grid(form).SetCell(2, row, "http://s/" + std::to_string(row));
    Control<QLabel>("Label10")->setText(QString::number(quotes));
  }
  void Answer(const std::string& name, const QString& filter = {}) {
    // A file dialog returns absolute paths, so the name is completed against the current
    // directory, where ReadFile then finds it by its short name.
    answer = FileDialogAnswer{QString::fromStdString(std::filesystem::absolute(name).string()), filter};
  }
};

// The count of quotes also limits the links: with 2 quotes and 5 links only 2 links are saved.
TEST_F(SaveCommands, TheQuoteCounterSaysHowManyRowsEitherColumnSaves) {
  Fill(2, 5);
  Answer("links2.txt");
  Control<QPushButton>("Button8")->click();
  EXPECT_EQ(ReadFile("links2.txt"), "http://s/1\r\nhttp://s/2\r\n");
  Access::Grid(form).SetCell(1, 3, "");
  Fill(5, 2);
  // The first Fill left links in these rows and the second did not touch them, so they are emptied
  // here.
  for (int row = 3; row <= 5; ++row) Access::Grid(form).SetCell(2, row, "");
  Answer("links5.doc", QStringLiteral("Word file (*.doc)"));
  Control<QPushButton>("Button8")->click();
  // Five rows are saved although only two hold links. The three empty cells become bare line ends,
  // so line n of this file still belongs to quote n.
  EXPECT_EQ(ReadFile("links5.doc"), "http://s/1\r\nhttp://s/2\r\n\r\n\r\n\r\n");
  Answer("quotes.txt");
  Control<QPushButton>("Button7")->click();
  EXPECT_EQ(ReadFile("quotes.txt"), "quote 1\r\nquote 2\r\nquote 3\r\nquote 4\r\nquote 5\r\n");
  EXPECT_TRUE(boxes.empty());
}

TEST_F(SaveCommands, TheDialogOffersBothFiltersAndThenTheLastChoice) {
  // The window is made without its file dialogs; the first save command makes them.
  EXPECT_EQ(form.findChild<QFileDialog*>(), nullptr);
  Answer("first.doc", QStringLiteral("Word file (*.doc)"));
  Control<QPushButton>("Button7")->click();
  // The second dialog is cancelled; it is still recorded, and its starting state is all this test
  // needs from it.
  answer.reset();
  Control<QPushButton>("Button8")->click();
  ASSERT_EQ(offered.size(), 2u);
  const QStringList filters{"Text file (*.txt)", "Word file (*.doc)"};
  EXPECT_EQ(offered[0].filters, filters);
  EXPECT_EQ(offered[0].filter, filters[0]);
  EXPECT_EQ(offered[0].suffix, QStringLiteral("txt"));
  EXPECT_TRUE(offered[0].no_overwrite_prompt);
  EXPECT_EQ(offered[1].filters, filters);
  // The filter and the file chosen for the quotes come back when the links are saved, since both
  // commands share one dialog.
  EXPECT_EQ(offered[1].filter, filters[1]);
  EXPECT_EQ(offered[1].file.toStdString(), std::filesystem::absolute("first.doc").string());
  // Both commands showed the one dialog the window keeps for the run.
  for (const Offered& shown : offered) EXPECT_EQ(shown.dialog, Control<QFileDialog>("SaveDialog1"));
}

TEST_F(SaveCommands, CancelWritesNothingAndShowsNothing) {
  Fill(2, 2);
  std::ofstream("kept.txt") << "old";
  answer.reset();
  Control<QPushButton>("Button7")->click();
  Control<QPushButton>("Button8")->click();
  EXPECT_EQ(ReadFile("kept.txt"), "old");
  EXPECT_TRUE(boxes.empty());
  // Shows that both commands got as far as their dialog, so the empty list of boxes is not just
  // the result of clicks that did nothing.
  EXPECT_EQ(offered.size(), 2u);
}

TEST_F(SaveCommands, AFileThatCannotBeCreatedGoesToTheErrorBoxAndTheWindowGoesOn) {
  Fill(1, 1);
  Answer("no-such-folder/out.txt");
  Control<QPushButton>("Button7")->click();
  // absolute() works on the name alone and does not need the folder to exist. The expected message
  // is then built from the same path the dialog answered with.
  const std::string path = std::filesystem::absolute("no-such-folder/out.txt").string();
  EXPECT_EQ(boxes, std::vector<std::string>{"error: Cannot create file \"" + path + "\". No such file or directory."});
  // The same window saves again, to show that the failed save left nothing behind that blocks the
  // next one.
  Answer("after.txt");
  Control<QPushButton>("Button7")->click();
  EXPECT_EQ(ReadFile("after.txt"), "quote 1\r\n");
}

// Saving to a name where another user planted a link in a shared folder (/tmp):
// the error box, nothing written through the link, and the window goes on.
TEST_F(SaveCommands, AnotherUsersLinkInASharedFolderGoesToTheErrorBoxAndNothingIsWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "a link of another user needs root (lchown)";
  namespace fs = std::filesystem;
  const fs::path shared = fs::absolute("shared-save");
  const fs::path secret = fs::absolute("secret-save.txt");
  fs::remove_all(shared);  // from an earlier run in this working folder
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms(01777));
  std::ofstream(secret) << "root only";
  fs::permissions(secret, fs::perms(0600));
  fs::create_symlink(secret, shared / "quotes.txt");
  if (::lchown((shared / "quotes.txt").c_str(), 65534, 65534) != 0) GTEST_SKIP() << "lchown is not permitted here";
  Fill(1, 1);
  Answer("shared-save/quotes.txt");
  Control<QPushButton>("Button7")->click();
  EXPECT_EQ(boxes, std::vector<std::string>{"error: Cannot create file \"" + (shared / "quotes.txt").string() +
                                            "\". Permission denied."});
  EXPECT_EQ(ReadFile(secret.string()), "root only");
  EXPECT_TRUE(fs::is_symlink(shared / "quotes.txt"));
  Answer("shared-save/after.txt");
  Control<QPushButton>("Button7")->click();
  EXPECT_EQ(ReadFile("shared-save/after.txt"), "quote 1\r\n");
}

}  // namespace
}  // namespace snibo
