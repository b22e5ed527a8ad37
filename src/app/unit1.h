#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "grid/results_grid.h"
#include "app/stand_ins.h"
#include "quotes/quote_commands.h"
#include "settings.h"
#include "shorten/shorten_commands.h"
#include "text/line_list.h"

class QCheckBox;
class QCloseEvent;
class QFileDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListView;
class QListWidget;
class QPushButton;
class QScrollArea;
class QShowEvent;

namespace snibo {

class TXStringGrid;

// The main window, its controls, and the command state that its handlers share.
// Controls sit at their designed places on a content panel that scrolls when the
// window is smaller than they need; every control's object name is its member name.
class TForm1 : public QWidget {
  Q_OBJECT

 public:
  // The window with the build's settings, and with the settings the program runs
  // with: the services' addresses, Label8's caption and Edit5's start text follow
  // them. Neither starts stand-in services (StartStandIns does).
  explicit TForm1(QWidget* parent = nullptr);
  explicit TForm1(const Settings& settings, QWidget* parent = nullptr);
  ~TForm1() override;

  // The settings the window was made with.
  const Settings RunSettings;

  // Starts the stand-in services its hosts need (see StandIns), unless the settings
  // say NoStandIns. A stand-in that cannot start is told once in a message box; a
  // command that needs one that is starting waits for it. They end when the window
  // closes, or with it.
  void StartStandIns(const StandInPlaces& places);
  // The running stand-ins; nullptr before StartStandIns.
  StandIns* StandInServices() { return stand_ins_.get(); }

  // Command state.
  LineList KeywordList;
  std::int32_t QuotePage = 0;
  std::int32_t LinkRow = 0;

  // The services' address prefixes; tests point them at their own servers.
  std::string QuoteSearchBase;
  std::string ShortLinkBase;
  // The largest quotation page and shortening reply taken; a larger one is a failed
  // download ("nope"). Tests make them small.
  std::uint64_t QuotePageCap = kQuotePageCap;
  std::uint64_t ShortReplyCap = kShortReplyCap;
  // Runs the commands' transfers: it waits the window's way (app/transfer_waiter.h)
  // and pumps its events (PumpWindowEvents), and trusts the settings' CaFile. Tests
  // set its limits.
  Transfers Downloads;

  // The panel that holds every control, inside the window's scroll area.
  QScrollArea* ScrollBox = nullptr;
  QWidget* Content = nullptr;

  // Never shown.
  QPushButton* Button2 = nullptr;
  QListWidget* ListBox1 = nullptr;
  QListWidget* ListBox2 = nullptr;

  // Link shortening ("Zedered").
  QGroupBox* GroupBox1 = nullptr;
  QLabel* Label2 = nullptr;
  QLineEdit* Edit2 = nullptr;  // login
  QLabel* Label3 = nullptr;
  QLineEdit* Edit3 = nullptr;  // API key, masked
  QLabel* Label8 = nullptr;
  QLabel* Label4 = nullptr;
  QLineEdit* Edit4 = nullptr;  // the spinner's word
  QPushButton* Button4 = nullptr;
  QLabel* Label5 = nullptr;
  QLabel* Label6 = nullptr;  // its caption is the keyword counter
  QLabel* Label7 = nullptr;
  QLineEdit* Edit5 = nullptr;  // long URL
  QLabel* Label11 = nullptr;
  QListView* ListBox3 = nullptr;  // over a KeywordListModel
  QCheckBox* CheckBox1 = nullptr;
  QPushButton* Button3 = nullptr;
  QPushButton* Button6 = nullptr;

  // The results grid: its cells, and the view that shows them.
  ResultsGrid Grid;
  // Reads the quote commands' pages; its buffers stay from one command to the next.
  QuotePageReader QuotePages;
  TXStringGrid* XStringGrid1 = nullptr;

  // Quote harvesting ("Tweet Generator").
  QGroupBox* GroupBox2 = nullptr;
  QLabel* Label1 = nullptr;
  QLineEdit* Edit1 = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* Button5 = nullptr;
  QLabel* Label9 = nullptr;
  QLabel* Label10 = nullptr;  // its caption is the quote counter

  // A placeholder ("Tweet Translator").
  QGroupBox* GroupBox3 = nullptr;
  QLabel* Label12 = nullptr;

  // Export ("Exporting").
  QGroupBox* GroupBox4 = nullptr;
  QPushButton* Button7 = nullptr;
  QPushButton* Button8 = nullptr;

  // OpenDialog1 is never shown ("Load from File " makes its own dialog each time);
  // SaveDialog1 serves both save commands for the whole run.
  QFileDialog* OpenDialog1 = nullptr;
  QFileDialog* SaveDialog1 = nullptr;

  void FormCreate(QObject* sender);
  void FormClose(QObject* sender);
  void Button1Click(QObject* sender);
  void Button5Click(QObject* sender);
  void Button3Click(QObject* sender);
  void Button4Click(QObject* sender);
  void Button6Click(QObject* sender);
  void CheckBox1Click(QObject* sender);
  void Button7Click(QObject* sender);
  void Button8Click(QObject* sender);

  // One batch item: the keyword at the 0-based index of the list.
  void shorten(const LineList& list, std::int32_t index);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildControls();
  void SetTabOrder();
  void ConnectHandlers();
  QuoteCommandWindow QuoteWindow();
  ShortenCommandWindow ShortenWindow();
  void SetCaption(QLabel* label, const std::string& caption);
  void SetBatchMode(bool batch);
  void SaveGridColumn(int column);
  // Waits for the service's stand-in while it is starting.
  void AwaitStandIn(StandInKind service);
  // The commands' message box; a "nope" that a failed transfer made carries the
  // failure, with the API key masked, as its detailed text.
  MessageShower CommandMessages();

  bool closing_after_handlers_ = false;
  bool placed_ = false;
  // What the save dialog offers again: the file and filter last confirmed.
  QString last_save_path_;
  QString last_save_filter_;
  std::unique_ptr<StandIns> stand_ins_;
};

}  // namespace snibo
