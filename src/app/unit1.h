#pragma once

#include <QWidget>

#include <cstdint>
#include <memory>
#include <string>

#include "grid/results_grid.h"
#include "app/stand_ins.h"
#include "quotes/quote_commands.h"
#include "settings.h"
#include "shorten/shorten_commands.h"
#include "text/line_list.h"
#include "web/download.h"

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
// window is smaller than they need.
//
// Each control is a member named by its role. Its object name stays the one it was
// designed with: users, accessibility and the tests find it by that name.
//
//   object name   member                     caption or role
//   ScrollBox     scroll_box_                scrolls the panel below
//   Content       content_                   the panel that holds every control
//   Button2       hidden_button_             never shown
//   ListBox1      hidden_list_1_             never shown
//   ListBox2      hidden_list_2_             never shown
//   GroupBox1     shortening_group_          "Zedered"
//   Label2        login_label_               "Snibo Username :"
//   Edit2         login_edit_                the login
//   Label3        api_key_label_             "API Key : "
//   Edit3         api_key_edit_              the API key, masked
//   Label8        api_docs_label_            "Get yours on <host>/api-docs"
//   Label4        short_word_label_          "ShortURL : "
//   Edit4         short_word_edit_           the short link's word (the spinner's)
//   Button4       load_keywords_button_      "Load from File "
//   Label5        keywords_loaded_label_     "Short Urls Loaded : "
//   Label6        keyword_counter_label_     how many keywords are loaded
//   Label7        long_url_label_            "Long Url :"
//   Edit5         long_url_edit_             the long URL
//   Label11       long_url_hint_label_       "With Http://"
//   ListBox3      keyword_list_view_         the loaded keywords
//   CheckBox1     spinner_check_             "Use Single Word Spinner ( ShortUrl + ..."
//   Button3       shorten_one_button_        "Shorten One at A Time "
//   Button6       shorten_all_button_        "Shorten All"
//   XStringGrid1  results_view_              the results grid
//   GroupBox2     generator_group_           "Tweet Generator"
//   Label1        keyword_label_             "Keyword : "
//   Edit1         keyword_edit_              the quotations' keyword
//   Button1       harvest_button_            "Get Tweets/Quotes"
//   Button5       more_quotes_button_        "More Tweets/Quotes Results"
//   Label9        quotes_label_              "Tweets/Quotes  : "
//   Label10       quote_counter_label_       the quote counter
//   GroupBox3     translator_group_          "Tweet Translator"
//   Label12       under_construction_label_  "Under Construction"
//   GroupBox4     export_group_              "Exporting"
//   Button7       save_quotes_button_        "Save Tweets/Quotes"
//   Button8       save_links_button_         "Save ShortLinks"
//   OpenDialog1   open_dialog_               never shown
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
  void SetCaption(QLabel* label, const std::string& caption);
  void SetBatchMode(bool batch);
  void SaveGridColumn(int column);
  void MakeFileDialogs();
  // Waits for the service's stand-in while it is starting.
  void AwaitStandIn(StandInKind service);
  // The commands' message box; a "nope" that a failed transfer made carries the
  // failure, with the API key masked, as its detailed text.
  MessageShower CommandMessages();

  void HarvestClick();
  void MoreQuotesClick();
  void ShortenOneClick();
  void LoadKeywordsClick();
  void ShortenAllClick();
  void SpinnerClick();
  void SaveQuotesClick();
  void SaveLinksClick();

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
  // Runs the commands' transfers: it waits the window's way (app/transfer_waiter.h),
  // pumps the window's events (PumpWindowEvents) and trusts the settings' CaFile. It
  // is ended at once when the window closes or the application quits.
  Transfers transfers_;

  // The panel that holds every control, inside the window's scroll area.
  QScrollArea* scroll_box_ = nullptr;
  QWidget* content_ = nullptr;

  // Never shown.
  QPushButton* hidden_button_ = nullptr;
  QListWidget* hidden_list_1_ = nullptr;
  QListWidget* hidden_list_2_ = nullptr;

  // Link shortening ("Zedered").
  QGroupBox* shortening_group_ = nullptr;
  QLabel* login_label_ = nullptr;
  QLineEdit* login_edit_ = nullptr;
  QLabel* api_key_label_ = nullptr;
  QLineEdit* api_key_edit_ = nullptr;  // masked
  QLabel* api_docs_label_ = nullptr;
  QLabel* short_word_label_ = nullptr;
  QLineEdit* short_word_edit_ = nullptr;  // the spinner's word
  QPushButton* load_keywords_button_ = nullptr;
  QLabel* keywords_loaded_label_ = nullptr;
  QLabel* keyword_counter_label_ = nullptr;
  QLabel* long_url_label_ = nullptr;
  QLineEdit* long_url_edit_ = nullptr;
  QLabel* long_url_hint_label_ = nullptr;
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
  QGroupBox* generator_group_ = nullptr;
  QLabel* keyword_label_ = nullptr;
  QLineEdit* keyword_edit_ = nullptr;
  QPushButton* harvest_button_ = nullptr;
  QPushButton* more_quotes_button_ = nullptr;
  QLabel* quotes_label_ = nullptr;
  QLabel* quote_counter_label_ = nullptr;

  // A placeholder ("Tweet Translator").
  QGroupBox* translator_group_ = nullptr;
  QLabel* under_construction_label_ = nullptr;

  // Export ("Exporting").
  QGroupBox* export_group_ = nullptr;
  QPushButton* save_quotes_button_ = nullptr;
  QPushButton* save_links_button_ = nullptr;

  // Both are made at the first save command (MakeFileDialogs) and are nullptr before
  // it. open_dialog_ is never shown ("Load from File " makes its own dialog each
  // time); save_dialog_ serves both save commands for the rest of the run.
  QFileDialog* open_dialog_ = nullptr;
  QFileDialog* save_dialog_ = nullptr;

  bool closing_after_handlers_ = false;
  bool placed_ = false;
  // What the save dialog offers again: the file and filter last confirmed.
  QString last_save_path_;
  QString last_save_filter_;
  std::unique_ptr<StandIns> stand_ins_;
};

}  // namespace snibo
