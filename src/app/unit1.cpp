#include "app/unit1.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFocusEvent>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <cstdio>

#include "app/batch_progress.h"
#include "app/boxes.h"
#include "app/command_runner.h"
#include "app/file_dialogs.h"
#include "app/keyword_list_model.h"
#include "app/window_loop.h"
#include "export/save_column.h"
#include "files/load_whole_text.h"
#include "files/scratch.h"
#include "grid/string_grid_view.h"
#include "quotes/quote_commands.h"
#include "settings.h"
#include "shorten/shorten_commands.h"
#include "shorten/shorten_request.h"
#include "text/decimal.h"
#include "text/percent_encoding.h"
#include "web/download.h"

namespace snibo {

namespace {

// The window as designed: its outer size and place, and the extent of its controls.
constexpr QSize kOuterSize{1165, 929};
constexpr QPoint kPlace{77, 19};
constexpr QSize kContentExtent{1129, 937};
constexpr int kLabelHeight = 13;
constexpr int kListItemHeight = 13;
// The longest keyword a file may hold.
constexpr std::size_t kMaxKeywordBytes = 64 << 10;
// The bytes of a keyword file split between two turns of the window's event loop.
constexpr std::size_t kLoadSliceBytes = 256 << 10;

// Where a Tahoma comes from when the system has none (Debian's fonts-wine).
constexpr const char* kTahomaFiles[] = {"/usr/share/wine/fonts/tahoma.ttf", "/usr/share/wine/fonts/tahomabd.ttf"};

std::string TextOf(const QString& text) { return text.toUtf8().toStdString(); }

QString Caption(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The window's font: Tahoma at 11 pixels, loaded for the program when the system
// has none.
QFont WindowFont() {
  static std::once_flag loaded;
  std::call_once(loaded, [] {
    if (QFontDatabase::families().contains(QStringLiteral("Tahoma"))) return;
    for (const char* file : kTahomaFiles) {
      if (QFile::exists(QString::fromUtf8(file))) QFontDatabase::addApplicationFont(QString::fromUtf8(file));
    }
  });
  QFont font(QStringLiteral("Tahoma"));
  font.setPixelSize(11);
  return font;
}

// Snibo's icon with a drawing for each size it comes in (16 to 256 px, the same
// PNGs as in the hicolor theme), compiled into the program as Qt resources, so the
// window, the task bar and the window switcher each get a crisp one.
QIcon AppIcon() {
  QIcon icon;
  for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
    icon.addFile(QStringLiteral(":/icons/snibo-%1.png").arg(size), QSize(size, size));
  }
  return icon;
}

// List boxes draw every item 13 pixels high.
class FixedHeightItems : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    return {QStyledItemDelegate::sizeHint(option, index).width(), kListItemHeight};
  }
};

template <typename Control>
Control* Named(Control* control, const char* name, QRect place) {
  control->setObjectName(QString::fromUtf8(name));
  control->setGeometry(place);
  control->setContextMenuPolicy(Qt::NoContextMenu);
  return control;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const char* caption, QRect place) {
  auto* button = Named(new QPushButton(QString::fromUtf8(caption), parent), name, place);
  // Enter and Escape press no button.
  button->setAutoDefault(false);
  button->setDefault(false);
  return button;
}

QLineEdit* MakeEdit(QWidget* parent, const char* name, std::string_view text, QRect place, const char* label) {
  auto* edit = Named(new QLineEdit(Caption(text), parent), name, place);
  edit->setAccessibleName(QString::fromUtf8(label));
  edit->setCursorPosition(0);  // a long text shows its beginning
  return edit;
}

template <typename List = QListWidget>
List* MakeList(QWidget* parent, const char* name, QRect place) {
  auto* list = Named(new List(parent), name, place);
  list->setUniformItemSizes(true);
  list->setItemDelegate(new FixedHeightItems(list));
  return list;
}

// Sets a label's caption as plain text.
void SetCaption(QLabel* label, const std::string& caption) {
  const QString text = Caption(caption);
  label->setText(text);
  label->setTextFormat(Qt::PlainText);
  // Labels size themselves to their caption. One that would run past its group's
  // edge breaks onto a second line instead of being cut.
  const int width = label->fontMetrics().horizontalAdvance(text);
  const QWidget* parent = label->parentWidget();
  const int room = parent != nullptr ? parent->width() - label->x() - 4 : width;
  if (width > room && room > 0 && text.contains(QLatin1Char(' '))) {
    label->setWordWrap(true);
    label->resize(room, label->heightForWidth(room));
  } else {
    label->setWordWrap(false);
    label->resize(width, kLabelHeight);
  }
}

// A label at `at` in its parent, sized to its caption as SetCaption does.
QLabel* MakeLabel(QWidget* parent, const char* name, const std::string& caption, QPoint at) {
  auto* label = Named(new QLabel(parent), name, QRect(at, QSize(0, kLabelHeight)));
  SetCaption(label, caption);
  return label;
}

QGroupBox* MakeGroup(QWidget* parent, const char* name, const char* caption, QRect place) {
  return Named(new QGroupBox(QString::fromUtf8(caption), parent), name, place);
}

// The desktop file that the launcher and notifications know the program by.
QString DesktopFileId() {
  const QString named = QGuiApplication::desktopFileName();
  if (named.isEmpty()) return QStringLiteral("snibo.desktop");
  return named.endsWith(QStringLiteral(".desktop")) ? named : named + QStringLiteral(".desktop");
}

// The detailed text of a "nope" box: what was asked for, what the service said of
// a refusal, and why it failed. The
// address already has its apiKey value masked; the key is masked wherever else it
// might stand (as typed, or encoded as in the request).
std::string FailureDetail(const TransferFailure& failure, const std::string& api_key) {
  std::string detail = "GET " + LoggedAddress(failure.address) + "\n";
  // What the service said comes first: it tells the user what to mend (a key).
  if (const std::string said = ServiceSaid(failure.reply); !said.empty()) detail += "the service said: " + said + "\n";
  detail += "failed: " + failure.reason;
  if (failure.http_status != 0) detail += "\nHTTP status " + std::to_string(failure.http_status);
  if (failure.curl_code != 0) detail += "\nlibcurl result " + std::to_string(failure.curl_code);
  for (const std::string& key : {api_key, PercentEncodeComponent(api_key)}) {
    if (key.empty()) continue;
    for (std::size_t at = detail.find(key); at != std::string::npos; at = detail.find(key, at + 3)) {
      detail.replace(at, key.size(), "***");
    }
  }
  return detail;
}


}  // namespace

TForm1::TForm1(const Settings& settings, QWidget* parent)
    : QWidget(parent),
      run_settings_(settings),
      quote_search_base_(HostUrl(settings.QuoteSearchHost) + "/search/"),
      short_link_base_(HostUrl(settings.ShortLinkHost) + "/") {
  transfers_.ca_file = settings.CaFile;
  transfers_.trusted_uids = settings.TrustedLocalUsers;
  // While a busy shortening service is waited for, the title says so and for how long.
  transfer_loop_.ShowServiceWait([this] { return transfers_.WaitingUntil(); },
                                 [this](std::optional<std::chrono::seconds> left) {
                                   service_wait_ = left;
                                   setWindowTitle(WindowTitle(batch_count_, service_wait_));
                                 });
  // A session that ends while a command runs must not wait for its transfer.
  if (QCoreApplication* application = QCoreApplication::instance()) {
    connect(application, &QCoreApplication::aboutToQuit, this, [this] { transfers_.Abort(); });
  }
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Warbix.Snibo"));
  installEventFilter(this);  // sets the window's icon after its first paint
  setFont(WindowFont());
  QPalette face = palette();
  face.setColor(QPalette::Window, face.color(QPalette::Button));
  setPalette(face);
  setAutoFillBackground(true);
  resize(kOuterSize);
  move(kPlace);

  BuildControls();
  SetTabOrder();
  ConnectHandlers();
}

// results_ goes before the widget tree does; it tells the view, which then shows
// nothing and leaves it alone.
TForm1::~TForm1() = default;

void TForm1::BuildControls() {
  // The controls keep their places when the window is resized; the panel scrolls.
  auto* scroll_box = new QScrollArea(this);
  scroll_box->setObjectName(QStringLiteral("ScrollBox"));
  scroll_box->setFrameShape(QFrame::NoFrame);
  scroll_box->setFocusPolicy(Qt::NoFocus);
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("Content"));
  content->setFixedSize(kContentExtent);
  scroll_box->setWidget(content);
  scroll_box->viewport()->setAutoFillBackground(false);
  content->setAutoFillBackground(false);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(scroll_box);

  MakeButton(content, "Button2", "Button2", QRect(760, 480, 75, 25))->hide();
  MakeList(content, "ListBox1", QRect(32, 344, 673, 121))->hide();
  MakeList(content, "ListBox2", QRect(16, 488, 729, 129))->hide();

  QGroupBox* shortening = MakeGroup(content, "GroupBox1", "Zedered", QRect(552, 8, 577, 201));
  QLabel* login_label = MakeLabel(shortening, "Label2", "Snibo Username :", {8, 24});
  login_edit_ = MakeEdit(shortening, "Edit2", "", QRect(88, 24, 121, 21), "Snibo Username");
  // This caption comes out wider in Tahoma here than its designed 78 pixels; the edit
  // field beside it would hide its colon, so the label moves left to end before it.
  if (login_label->geometry().right() >= login_edit_->x() - 1) {
    login_label->move(std::max(1, login_edit_->x() - 1 - login_label->width()), login_label->y());
  }
  MakeLabel(shortening, "Label3", "API Key : ", {224, 24});
  api_key_edit_ = MakeEdit(shortening, "Edit3", "", QRect(272, 24, 145, 21), "API Key");
  api_key_edit_->setEchoMode(QLineEdit::Password);
  MakeLabel(shortening, "Label8", "Get yours on " + ApiDocsAddressFor(run_settings_.ShortLinkHost), {424, 24});
  MakeLabel(shortening, "Label4", "ShortURL : ", {32, 56});
  short_word_edit_ = MakeEdit(shortening, "Edit4", "YourKeyWord", QRect(88, 56, 121, 21), "ShortURL");
  load_keywords_button_ = MakeButton(shortening, "Button4", "Load from File ", QRect(232, 56, 185, 25));
  MakeLabel(shortening, "Label5", "Short Urls Loaded : ", {448, 80});
  keyword_counter_label_ = Named(new QLabel(shortening), "Label6", QRect(544, 80, 0, kLabelHeight));
  QFont bold = font();
  bold.setBold(true);
  keyword_counter_label_->setFont(bold);
  QPalette highlight = keyword_counter_label_->palette();
  highlight.setColor(QPalette::WindowText, highlight.color(QPalette::Highlight));
  keyword_counter_label_->setPalette(highlight);
  SetCaption(keyword_counter_label_, "0");
  MakeLabel(shortening, "Label7", "Long Url :", {40, 88});
  long_url_edit_ = MakeEdit(shortening, "Edit5", run_settings_.SampleLongUrl, QRect(88, 88, 121, 21), "Long Url");
  MakeLabel(shortening, "Label11", "With Http://", {216, 88});
  keyword_list_view_ = MakeList<QListView>(shortening, "ListBox3", QRect(312, 96, 249, 57));
  keyword_list_view_->setModel(new KeywordListModel(keyword_list_view_));
  keyword_list_view_->setAccessibleName(QStringLiteral("Short Urls Loaded"));
  spinner_check_ =
      Named(new QCheckBox(QStringLiteral("Use Single Word Spinner ( ShortUrl + Random Number "), shortening),
            "CheckBox1", QRect(8, 128, 297, 17));
  spinner_check_->setAccessibleName(QStringLiteral("Use Single Word Spinner ( ShortUrl + Random Number"));
  shorten_one_button_ = MakeButton(shortening, "Button3", "Shorten One at A Time ", QRect(38, 160, 219, 25));
  shorten_all_button_ = MakeButton(shortening, "Button6", "Shorten All", QRect(320, 160, 233, 25));
  shorten_all_button_->setEnabled(false);

  results_view_ = new TXStringGrid(&results_, content);
  results_view_->setObjectName(QStringLiteral("XStringGrid1"));
  results_view_->setGeometry(8, 216, 1121, 721);

  QGroupBox* generator = MakeGroup(content, "GroupBox2", "Tweet Generator", QRect(8, 8, 233, 201));
  MakeLabel(generator, "Label1", "Keyword : ", {96, 24});
  keyword_edit_ = MakeEdit(generator, "Edit1", "aluminum bog boxes", QRect(8, 40, 217, 21), "Keyword");
  harvest_button_ = MakeButton(generator, "Button1", "Get Tweets/Quotes", QRect(32, 72, 169, 25));
  more_quotes_button_ = MakeButton(generator, "Button5", "More Tweets/Quotes Results", QRect(32, 112, 169, 25));
  MakeLabel(generator, "Label9", "Tweets/Quotes  : ", {72, 160});
  quote_counter_label_ = MakeLabel(generator, "Label10", "0", {160, 160});

  QGroupBox* translator = MakeGroup(content, "GroupBox3", "Tweet Translator", QRect(248, 8, 297, 105));
  MakeLabel(translator, "Label12", "Under Construction", {96, 48});

  QGroupBox* exporting = MakeGroup(content, "GroupBox4", "Exporting", QRect(248, 112, 297, 97));
  save_quotes_button_ = MakeButton(exporting, "Button7", "Save Tweets/Quotes", QRect(72, 16, 161, 25));
  save_links_button_ = MakeButton(exporting, "Button8", "Save ShortLinks", QRect(72, 56, 161, 25));

  for (QLineEdit* edit : {keyword_edit_, login_edit_, api_key_edit_, short_word_edit_, long_url_edit_}) {
    edit->installEventFilter(this);
  }
}

void TForm1::SetTabOrder() {
  const QWidget* order[] = {api_key_edit_,        login_edit_,         short_word_edit_,   shorten_one_button_,
                            load_keywords_button_, spinner_check_,      long_url_edit_,     shorten_all_button_,
                            keyword_list_view_,    results_view_,       keyword_edit_,      harvest_button_,
                            more_quotes_button_,   save_quotes_button_, save_links_button_};
  for (std::size_t i = 1; i < std::size(order); ++i) {
    QWidget::setTabOrder(const_cast<QWidget*>(order[i - 1]), const_cast<QWidget*>(order[i]));
  }
  api_key_edit_->setFocus(Qt::OtherFocusReason);
}

void TForm1::ConnectHandlers() {
  auto on_click = [this](QPushButton* button, std::function<void()> handler) {
    connect(button, &QPushButton::clicked, this, [handler] { RunHandler(handler); });
  };
  on_click(harvest_button_, [this] {
    AwaitStandIn(StandInKind::QuoteSite);
    GetQuotes(QuoteWindow());
  });
  on_click(more_quotes_button_, [this] {
    AwaitStandIn(StandInKind::QuoteSite);
    MoreQuotes(QuoteWindow());
  });
  on_click(shorten_one_button_, [this] {
    AwaitStandIn(StandInKind::ShortService);
    ShortenOne(ShortenWindow());
  });
  on_click(load_keywords_button_, [this] { LoadKeywordsClick(); });
  on_click(shorten_all_button_, [this] { ShortenAllClick(); });
  on_click(save_quotes_button_, [this] { SaveGridColumn(1); });
  on_click(save_links_button_, [this] { SaveGridColumn(2); });
  // Ticked or cleared by mouse or keyboard; the box has its new state by then.
  connect(spinner_check_, &QCheckBox::clicked, this,
          [this] { RunHandler([this] { SetBatchMode(!spinner_check_->isChecked()); }); });
}

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (placed_) return;
  placed_ = true;
  // The designed size is the outer one: take off what the window manager's frame needs.
  const QSize frame = frameGeometry().size() - geometry().size();
  if (!frame.isEmpty()) resize(kOuterSize - frame);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  // The icon is set once the window has been painted: decoding its seven drawings and
  // handing them to the window system made the window show later (startup_bench).
  if (watched == this && event->type() == QEvent::Paint) {
    removeEventFilter(this);
    QMetaObject::invokeMethod(this, [this] { setWindowIcon(AppIcon()); }, Qt::QueuedConnection);
  }
  // An edit field that gets the focus other than by a mouse click selects all its text.
  if (event->type() == QEvent::FocusIn) {
    if (static_cast<QFocusEvent*>(event)->reason() != Qt::MouseFocusReason) {
      if (auto* edit = qobject_cast<QLineEdit*>(watched)) edit->selectAll();
    }
  }
  return QWidget::eventFilter(watched, event);
}

QuoteCommandWindow TForm1::QuoteWindow() {
  return QuoteCommandWindow{
      quote_search_base_,
      TextOf(keyword_edit_->text()),
      quote_page_,
      results_,
      [this] { return TextOf(quote_counter_label_->text()); },
      [this](const std::string& caption) { SetCaption(quote_counter_label_, caption); },
      CommandMessages(),
      quote_pages_,
      transfers_,
      quote_page_cap_,
  };
}

ShortenCommandWindow TForm1::ShortenWindow() {
  return ShortenCommandWindow{
      short_link_base_,
      [this] { return TextOf(short_word_edit_->text()); },
      [this] { return TextOf(long_url_edit_->text()); },
      [this] { return TextOf(login_edit_->text()); },
      [this] { return TextOf(api_key_edit_->text()); },
      results_,
      link_row_,
      CommandMessages(),
      [this](int row) {
        // Keeps the newest written row in view while a batch runs.
        if (row >= 1 && row < results_.RowCount()) results_view_->scrollTo(results_view_->model()->index(row - 1, 0));
      },
      transfers_,
      short_reply_cap_,
  };
}

MessageShower TForm1::CommandMessages() {
  return [this](std::string_view text, const std::optional<TransferFailure>& failure) {
    std::string detail;
    if (text == "nope") {
      // Only a shortening reply without a verdict gives "nope" after a transfer that went well.
      detail = failure ? FailureDetail(*failure, TextOf(api_key_edit_->text()))
                       : "The service answered, but its reply holds no verdict.";
    }
    ShowMessage(text, detail);
  };
}

void TForm1::StartStandIns(const StandInPlaces& places) {
  if (run_settings_.NoStandIns || stand_ins_ != nullptr) return;
  stand_ins_ =
      std::make_unique<StandIns>(run_settings_, places, [](const std::string& text, const std::string& detail) {
        // After any command that runs, never inside one.
        RunHandler([text, detail] { ShowMessage(text, detail); });
      });
  stand_ins_->Start();
}

void TForm1::AwaitStandIn(StandInKind service) {
  if (stand_ins_ != nullptr) stand_ins_->WaitFor(service);
}

void TForm1::ShortenAllClick() {
  const std::int64_t count = DecimalValue(TextOf(keyword_counter_label_->text()));
  if (count <= 0) {
    ShowMessage("Please Load the ShortURLs File First !");
    return;
  }
  // The count is taken once; clicks and keys wait until the batch is done, so the
  // list and the fields stay as they are meanwhile.
  AwaitStandIn(StandInKind::ShortService);
  {
    // The title counts the rows recorded, the launcher shows how far along it is.
    BatchProgress progress(
        *this, count,
        [this](std::optional<BatchCount> batch) {
          batch_count_ = batch;
          setWindowTitle(WindowTitle(batch_count_, service_wait_));
        },
        DesktopFileId(), batch_notify_after_);
    ShortenAll([this] { return ShortenWindow(); }, keywords_, count, run_settings_.BatchInFlight,
               [&progress](std::string_view outcome) { progress.Ended(outcome); });
    progress.Finished();
  }
  ShowMessage("done");
}

void TForm1::LoadKeywordsClick() {
  std::optional<QString> chosen;
  {
    // A dialog of this command's own, gone on every way out, and before the file is
    // read: the event loop that reads it would otherwise also run the dialog's
    // folder view.
    const std::unique_ptr<QFileDialog> owned(MakeFileDialog(this, QDir::currentPath()));
    QFileDialog& dialog = *owned;
    dialog.setObjectName(QStringLiteral("LoadDialog"));
    dialog.setFileMode(QFileDialog::ExistingFile);  // the chosen file must exist
    // The designed filter index names a second entry that does not exist: the one
    // entry is offered.
    dialog.setNameFilters({QStringLiteral("Text Files (*.txt)")});
    chosen = ExecFileDialog(dialog);
  }
  if (!chosen) {
    ShowMessage("Open file was cancelled");
    return;
  }
  LineList loaded;
  LineList copy;
  try {
    // A file of a million lines takes a while to split: it is split a slice at a
    // time, and the window answers between two. The list box shows a copy of its own
    // (a load that fails empties the list but leaves the list box), made there too.
    LineLoader loader(QFile::encodeName(*chosen).toStdString(), kMaxKeywordBytes);
    RunInSlices([&] {
      const std::size_t before = loaded.size();
      const bool more = loader.Next(loaded, kLoadSliceBytes);
      copy.reserve(loaded.capacity());
      copy.insert(copy.end(), loaded.begin() + static_cast<std::ptrdiff_t>(before), loaded.end());
      return !more;
    });
  } catch (const LineTooLong& refused) {
    // The whole file is refused; the list, the list box, the counter and the mode
    // stay as they were.
    ShowMessage(refused.what());
    return;
  } catch (...) {
    keywords_.clear();
    SetBatchMode(true);
    throw;
  }
  SetBatchMode(true);
  keywords_ = std::move(loaded);
  static_cast<KeywordListModel*>(keyword_list_view_->model())->SetLines(
      std::make_shared<const LineList>(std::move(copy)));
  SetCaption(keyword_counter_label_, std::to_string(keywords_.size()));
}

void TForm1::SetBatchMode(bool batch) {
  short_word_edit_->setEnabled(!batch);
  shorten_one_button_->setEnabled(!batch);
  shorten_all_button_->setEnabled(batch);
}

// The window's two file dialogs, made at its first save command rather than with the
// window: a Qt file dialog builds its folder view and starts reading the folder as it
// is made, a large part of the program's start to its window (bench/startup_bench).
// Made at the first save, the dialog opens where the program was started, as before.
void TForm1::MakeFileDialogs() {
  MakeFileDialog(this)->setObjectName(QStringLiteral("OpenDialog1"));
  save_dialog_ = MakeFileDialog(this);
  save_dialog_->setObjectName(QStringLiteral("SaveDialog1"));
  // Replaces a chosen file without asking; Qt's own dialog, resizable, with no
  // read-only box.
  save_dialog_->setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::DontConfirmOverwrite);
  save_dialog_->setAcceptMode(QFileDialog::AcceptSave);
}

void TForm1::SaveGridColumn(int column) {
  if (save_dialog_ == nullptr) MakeFileDialogs();
  // Set before every showing; setting the filters selects the first, so the last
  // confirmed choice is put back afterwards.
  save_dialog_->setNameFilters({QStringLiteral("Text file (*.txt)"), QStringLiteral("Word file (*.doc)")});
  save_dialog_->setDefaultSuffix(QStringLiteral("txt"));
  if (!last_save_filter_.isEmpty()) save_dialog_->selectNameFilter(last_save_filter_);
  if (!last_save_path_.isEmpty()) save_dialog_->selectFile(last_save_path_);
  const std::optional<QString> chosen = ExecFileDialog(*save_dialog_);
  if (!chosen) return;
  last_save_path_ = *chosen;
  last_save_filter_ = save_dialog_->selectedNameFilter();
  const std::int64_t count = DecimalValue(TextOf(quote_counter_label_->text()));
  SaveColumn(QFile::encodeName(*chosen).toStdString(), results_, column, count);
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (HandlerRunning() && !closing_after_handlers_) {
    // A close requested while a handler runs is carried out after it. The window
    // is going: its transfer ends now, later ones fail at once, and the command's
    // message boxes close by themselves.
    event->ignore();
    transfers_.Abort();
    if (stand_ins_ != nullptr) stand_ins_->StopWaiting();
    SetMessagesSuppressed(true);
    RunHandler([this] {
      closing_after_handlers_ = true;
      close();
      closing_after_handlers_ = false;
      transfers_.Resume();
      SetMessagesSuppressed(false);
    });
    return;
  }
  // The quotation scratch file goes with the window; the shortening reply file stays.
  RunHandler([] { std::remove(kQuotePageScratch); });
  if (stand_ins_ != nullptr) stand_ins_->Stop();
  event->accept();
}

}  // namespace snibo
