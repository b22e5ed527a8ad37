#pragma once

#include <QWidget>

#include <chrono>
#include <cstdint>
#include <optional>
#include <memory>
#include <string>

#include "app/batch_progress.h"
#include "grid/results_grid.h"
#include "app/stand_ins.h"
#include "app/window_loop.h"
#include "quotes/quote_commands.h"
#include "settings.h"
#include "shorten/shorten_commands.h"
#include "text/line_list.h"
#include "web/download.h"

class QCheckBox;
class QCloseEvent;
class QFileDialog;
class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QShowEvent;

namespace snibo {

class TXStringGrid;

// The main window, its controls, and the command state that its handlers share.
// Controls sit at their designed places on a content panel that scrolls when the
// window is smaller than they need.
//
// A control that the handlers use after the window is made is a member named by its
// role; the others ("-" below) belong to their parent widget alone. Each keeps the
// object name it was designed with: users, accessibility and the tests find it by
// that name.
//
//   object name   member                     caption or role
//   ScrollBox     -                          scrolls the panel below
//   Content       -                          the panel that holds every control
//   Button2       -                          never shown
//   ListBox1      -                          never shown
//   ListBox2      -                          never shown
//   GroupBox1     -                          "Zedered"
//   Label2        -                          "Snibo Username :"
//   Edit2         login_edit_                the login
//   Label3        -                          "API Key : "
//   Edit3         api_key_edit_              the API key, masked
//   Label8        -                          "Get yours on <host>/api-docs"
//   Label4        -                          "ShortURL : "
//   Edit4         short_word_edit_           the short link's word (the spinner's)
//   Button4       load_keywords_button_      "Load from File "
//   Label5        -                          "Short Urls Loaded : "
//   Label6        keyword_counter_label_     how many keywords are loaded
//   Label7        -                          "Long Url :"
//   Edit5         long_url_edit_             the long URL
//   Label11       -                          "With Http://"
//   ListBox3      keyword_list_view_         the loaded keywords
//   CheckBox1     spinner_check_             "Use Single Word Spinner ( ShortUrl + ..."
//   Button3       shorten_one_button_        "Shorten One at A Time "
//   Button6       shorten_all_button_        "Shorten All"
//   XStringGrid1  results_view_              the results grid
//   GroupBox2     -                          "Tweet Generator"
//   Label1        -                          "Keyword : "
//   Edit1         keyword_edit_              the quotations' keyword
//   Button1       harvest_button_            "Get Tweets/Quotes"
//   Button5       more_quotes_button_        "More Tweets/Quotes Results"
//   Label9        -                          "Tweets/Quotes  : "
//   Label10       quote_counter_label_       the quote counter
//   GroupBox3     -                          "Tweet Translator"
//   Label12       -                          "Under Construction"
//   GroupBox4     -                          "Exporting"
//   Button7       save_quotes_button_        "Save Tweets/Quotes"
//   Button8       save_links_button_         "Save ShortLinks"
//   OpenDialog1   -                          never shown
//   SaveDialog1   save_dialog_               the dialog of both save commands
class TForm1 : public QWidget {
  Q_OBJECT

 public:
  // The window with the settings the program runs with (the build's when none are
  // given): the services' addresses, the key documentation's caption (Label8) and
  // the long URL's start text (Edit5) follow them. It starts no stand-in services
  // (StartStandIns does).
  explicit TForm1(const Settings& settings = BuildSettings(), QWidget* parent = nullptr);
  ~TForm1() override;

  // Starts the stand-in services its hosts need (see StandIns), unless the settings
  // say NoStandIns. A stand-in that cannot start is told once in a message box; a
  // command that needs one that is starting waits for it. They end when the window
  // closes, or with it.
  void StartStandIns(const StandInPlaces& places);

  // What tests and benchmarks reach besides the controls (which they find by object
  // name): the command state, the services' addresses and the reply caps. Defined in
  // tests/support/form_access.h; the program never uses it.
  struct TestAccess;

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
  void SetBatchMode(bool batch);
  void SaveGridColumn(int column);
  void MakeFileDialogs();
  // Waits for the service's stand-in while it is starting.
  void AwaitStandIn(StandInKind service);
  // The commands' message box; a "nope" that a failed transfer made carries the
  // failure, with the API key masked, as its detailed text.
  MessageShower CommandMessages();

  void LoadKeywordsClick();
  void ShortenAllClick();

  // The settings the window was made with.
  const Settings run_settings_;

  // Command state.
  LineList keywords_;
  std::int32_t quote_page_ = 1;
  std::int32_t link_row_ = 1;

  // The services' address prefixes: the quotation site's HostUrl + "/search/", and
  // the shortening service's HostUrl + "/", the start of every shortening request
  // and every short link.
  std::string quote_search_base_;
  std::string short_link_base_;
  // The largest quotation page and shortening reply taken; a larger one is a failed
  // download ("nope").
  std::uint64_t quote_page_cap_ = kQuotePageCap;
  std::uint64_t short_reply_cap_ = kShortReplyCap;
  // Runs the commands' transfers in the window's event loop (app/window_loop.h),
  // trusting the settings' CaFile and TrustedLocalUsers. They are ended at once when
  // the window closes or the application quits.
  WindowLoop transfer_loop_;
  Transfers transfers_{transfer_loop_};

  // Link shortening ("Zedered").
  QLineEdit* login_edit_ = nullptr;
  QLineEdit* api_key_edit_ = nullptr;  // masked
  QLineEdit* short_word_edit_ = nullptr;  // the spinner's word
  QPushButton* load_keywords_button_ = nullptr;
  QLabel* keyword_counter_label_ = nullptr;
  QLineEdit* long_url_edit_ = nullptr;
  QListView* keyword_list_view_ = nullptr;  // over a KeywordListModel
  QCheckBox* spinner_check_ = nullptr;
  QPushButton* shorten_one_button_ = nullptr;
  QPushButton* shorten_all_button_ = nullptr;

  // The results grid: its cells, and the view that shows them.
  ResultsGrid results_;
  // Reads the quote commands' pages; its buffers stay from one command to the next.
  QuotePageReader quote_pages_;
  TXStringGrid* results_view_ = nullptr;

  // Quote harvesting ("Tweet Generator").
  QLineEdit* keyword_edit_ = nullptr;
  QPushButton* harvest_button_ = nullptr;
  QPushButton* more_quotes_button_ = nullptr;
  QLabel* quote_counter_label_ = nullptr;

  // Export ("Exporting").
  QPushButton* save_quotes_button_ = nullptr;
  QPushButton* save_links_button_ = nullptr;

  // Made at the first save command (MakeFileDialogs), with the never shown
  // OpenDialog1 ("Load from File " makes its own dialog each time), and nullptr
  // before it; it serves both save commands for the rest of the run.
  QFileDialog* save_dialog_ = nullptr;

  // What the title shows besides the name: the running batch's count, and the wait
  // for a busy service (app/batch_progress.h: WindowTitle).
  std::optional<BatchCount> batch_count_;
  std::optional<std::chrono::seconds> service_wait_;
  // A batch longer than this that ends while the window is not active is told in a
  // desktop notification.
  std::chrono::steady_clock::duration batch_notify_after_ = BatchProgress::kNotifyAfter;

  bool closing_after_handlers_ = false;
  bool placed_ = false;
  // What the save dialog offers again: the file and filter last confirmed.
  QString last_save_path_;
  QString last_save_filter_;
  std::unique_ptr<StandIns> stand_ins_;
};

}  // namespace snibo
