#include "app/unit1.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFocusEvent>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

#include <algorithm>
#include <type_traits>
#include <memory>
#include <cstdio>

#include "app/app_icon.h"
#include "app/boxes.h"
#include "app/command_runner.h"
#include "app/file_dialogs.h"
#include "app/keyword_list_model.h"
#include "app/transfer_waiter.h"
#include "export/save_column.h"
#include "grid/string_grid_view.h"
#include "quotes/quote_commands.h"
#include "settings.h"
#include "shorten/shorten_commands.h"
#include "shorten/shorten_request.h"
#include "text/decimal.h"
#include "text/percent_encoding.h"
#include "web/download.h"
#include "web/load_whole_text.h"
#include "web/scratch.h"

namespace snibo {

namespace {

// The window as designed: its outer size and place, and the extent of its controls.
constexpr QSize kOuterSize{1165, 929};
constexpr QPoint kPlace{77, 19};
constexpr QSize kContentExtent{1129, 937};
constexpr int kLabelHeight = 13;
constexpr int kListItemHeight = 13;
// The longest keyword a file may hold, and how many keywords the list box takes at a
// time while the window goes on answering.
constexpr std::size_t kMaxKeywordBytes = 64 << 10;

// Where a Tahoma comes from when the system has none (Debian's fonts-wine).
constexpr const char* kTahomaFiles[] = {"/usr/share/wine/fonts/tahoma.ttf", "/usr/share/wine/fonts/tahomabd.ttf"};

std::string TextOf(const QString& text) { return text.toUtf8().toStdString(); }

QString Caption(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The window's font: Tahoma at 11 pixels, loaded for the program when the system
// has none.
QFont WindowFont() {
  static const bool loaded = [] {
    if (QFontDatabase::families().contains(QStringLiteral("Tahoma"))) return true;
    bool any = false;
    for (const char* file : kTahomaFiles) {
      if (QFile::exists(QString::fromUtf8(file))) {
        any = QFontDatabase::addApplicationFont(QString::fromUtf8(file)) >= 0 || any;
      }
    }
    return any;
  }();
  (void)loaded;
  QFont font(QStringLiteral("Tahoma"));
  font.setPixelSize(11);
  return font;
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
  auto* edit = Named(new QLineEdit(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), parent), name, place);
  edit->setAccessibleName(QString::fromUtf8(label));
  edit->setCursorPosition(0);  // a long text shows its beginning
  return edit;
}

template <typename List = QListWidget>
List* MakeList(QWidget* parent, const char* name, QRect place) {
  auto* list = Named(new List(parent), name, place);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  if constexpr (std::is_same_v<List, QListWidget>) list->setSortingEnabled(false);
  list->setUniformItemSizes(true);
  list->setItemDelegate(new FixedHeightItems(list));
  return list;
}

QGroupBox* MakeGroup(QWidget* parent, const char* name, const char* caption, QRect place) {
  return Named(new QGroupBox(QString::fromUtf8(caption), parent), name, place);
}

// The detailed text of a "nope" box: what was asked for and why it failed. The
// address already has its apiKey value masked; the key is masked wherever else it
// might stand (as typed, or encoded as in the request).
std::string FailureDetail(const TransferFailure& failure, const std::string& api_key) {
  std::string detail = "GET " + LoggedAddress(failure.address) + "\nfailed: " + failure.reason;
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

TForm1::TForm1(QWidget* parent) : TForm1(BuildSettings(), parent) {}

TForm1::TForm1(const Settings& settings, QWidget* parent)
    : QWidget(parent),
      RunSettings(settings),
      QuoteSearchBase(QuoteSearchBaseFor(settings.QuoteSearchHost)),
      ShortLinkBase(ShortLinkBaseFor(settings.ShortLinkHost)) {
  Downloads.ca_file = settings.CaFile;
  Downloads.pump = &PumpWindowEvents;
  UseWindowWaiter(Downloads);
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Warbix.Snibo"));
  setWindowIcon(AppIcon());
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
  FormCreate(this);
}

// Grid goes before the widget tree does; it tells the view, which then shows
// nothing and leaves it alone.
TForm1::~TForm1() = default;

void TForm1::BuildControls() {
  // The controls keep their places when the window is resized; the panel scrolls.
  ScrollBox = new QScrollArea(this);
  ScrollBox->setObjectName(QStringLiteral("ScrollBox"));
  ScrollBox->setFrameShape(QFrame::NoFrame);
  ScrollBox->setFocusPolicy(Qt::NoFocus);
  ScrollBox->setWidgetResizable(false);
  Content = new QWidget;
  Content->setObjectName(QStringLiteral("Content"));
  Content->setFixedSize(kContentExtent);
  ScrollBox->setWidget(Content);
  ScrollBox->viewport()->setAutoFillBackground(false);
  Content->setAutoFillBackground(false);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(ScrollBox);

  Button2 = MakeButton(Content, "Button2", "Button2", QRect(760, 480, 75, 25));
  ListBox1 = MakeList(Content, "ListBox1", QRect(32, 344, 673, 121));
  ListBox2 = MakeList(Content, "ListBox2", QRect(16, 488, 729, 129));
  for (QWidget* hidden : {static_cast<QWidget*>(Button2), static_cast<QWidget*>(ListBox1),
                          static_cast<QWidget*>(ListBox2)}) {
    hidden->hide();
  }

  GroupBox1 = MakeGroup(Content, "GroupBox1", "Zedered", QRect(552, 8, 577, 201));
  Label2 = Named(new QLabel(GroupBox1), "Label2", QRect(8, 24, 0, kLabelHeight));
  SetCaption(Label2, "Snibo Username :");
  Edit2 = MakeEdit(GroupBox1, "Edit2", "", QRect(88, 24, 121, 21), "Snibo Username");
  // This caption comes out wider in Tahoma here than its designed 78 pixels; the edit
  // field beside it would hide its colon, so the label moves left to end before it.
  if (Label2->geometry().right() >= Edit2->x() - 1) {
    Label2->move(std::max(1, Edit2->x() - 1 - Label2->width()), Label2->y());
  }
  Label3 = Named(new QLabel(GroupBox1), "Label3", QRect(224, 24, 0, kLabelHeight));
  SetCaption(Label3, "API Key : ");
  Edit3 = MakeEdit(GroupBox1, "Edit3", "", QRect(272, 24, 145, 21), "API Key");
  Edit3->setEchoMode(QLineEdit::Password);
  Label8 = Named(new QLabel(GroupBox1), "Label8", QRect(424, 24, 0, kLabelHeight));
  SetCaption(Label8, "Get yours on " + ApiDocsAddressFor(RunSettings.ShortLinkHost));
  Label4 = Named(new QLabel(GroupBox1), "Label4", QRect(32, 56, 0, kLabelHeight));
  SetCaption(Label4, "ShortURL : ");
  Edit4 = MakeEdit(GroupBox1, "Edit4", "YourKeyWord", QRect(88, 56, 121, 21), "ShortURL");
  Button4 = MakeButton(GroupBox1, "Button4", "Load from File ", QRect(232, 56, 185, 25));
  Label5 = Named(new QLabel(GroupBox1), "Label5", QRect(448, 80, 0, kLabelHeight));
  SetCaption(Label5, "Short Urls Loaded : ");
  Label6 = Named(new QLabel(GroupBox1), "Label6", QRect(544, 80, 0, kLabelHeight));
  QFont bold = font();
  bold.setBold(true);
  Label6->setFont(bold);
  QPalette highlight = Label6->palette();
  highlight.setColor(QPalette::WindowText, highlight.color(QPalette::Highlight));
  Label6->setPalette(highlight);
  SetCaption(Label6, "0");
  Label7 = Named(new QLabel(GroupBox1), "Label7", QRect(40, 88, 0, kLabelHeight));
  SetCaption(Label7, "Long Url :");
  Edit5 = MakeEdit(GroupBox1, "Edit5", RunSettings.SampleLongUrl, QRect(88, 88, 121, 21), "Long Url");
  Label11 = Named(new QLabel(GroupBox1), "Label11", QRect(216, 88, 0, kLabelHeight));
  SetCaption(Label11, "With Http://");
  ListBox3 = MakeList<QListView>(GroupBox1, "ListBox3", QRect(312, 96, 249, 57));
  ListBox3->setModel(new KeywordListModel(ListBox3));
  ListBox3->setAccessibleName(QStringLiteral("Short Urls Loaded"));
  CheckBox1 = Named(new QCheckBox(QStringLiteral("Use Single Word Spinner ( ShortUrl + Random Number "), GroupBox1),
                    "CheckBox1", QRect(8, 128, 297, 17));
  CheckBox1->setAccessibleName(QStringLiteral("Use Single Word Spinner ( ShortUrl + Random Number"));
  Button3 = MakeButton(GroupBox1, "Button3", "Shorten One at A Time ", QRect(38, 160, 219, 25));
  Button6 = MakeButton(GroupBox1, "Button6", "Shorten All", QRect(320, 160, 233, 25));
  Button6->setEnabled(false);

  XStringGrid1 = new TXStringGrid(&Grid, Content);
  XStringGrid1->setObjectName(QStringLiteral("XStringGrid1"));
  XStringGrid1->setGeometry(8, 216, 1121, 721);
  XStringGrid1->setContextMenuPolicy(Qt::NoContextMenu);

  GroupBox2 = MakeGroup(Content, "GroupBox2", "Tweet Generator", QRect(8, 8, 233, 201));
  Label1 = Named(new QLabel(GroupBox2), "Label1", QRect(96, 24, 0, kLabelHeight));
  SetCaption(Label1, "Keyword : ");
  Edit1 = MakeEdit(GroupBox2, "Edit1", "aluminum bog boxes", QRect(8, 40, 217, 21), "Keyword");
  Button1 = MakeButton(GroupBox2, "Button1", "Get Tweets/Quotes", QRect(32, 72, 169, 25));
  Button5 = MakeButton(GroupBox2, "Button5", "More Tweets/Quotes Results", QRect(32, 112, 169, 25));
  Label9 = Named(new QLabel(GroupBox2), "Label9", QRect(72, 160, 0, kLabelHeight));
  SetCaption(Label9, "Tweets/Quotes  : ");
  Label10 = Named(new QLabel(GroupBox2), "Label10", QRect(160, 160, 0, kLabelHeight));
  SetCaption(Label10, "0");

  GroupBox3 = MakeGroup(Content, "GroupBox3", "Tweet Translator", QRect(248, 8, 297, 105));
  Label12 = Named(new QLabel(GroupBox3), "Label12", QRect(96, 48, 0, kLabelHeight));
  SetCaption(Label12, "Under Construction");

  GroupBox4 = MakeGroup(Content, "GroupBox4", "Exporting", QRect(248, 112, 297, 97));
  Button7 = MakeButton(GroupBox4, "Button7", "Save Tweets/Quotes", QRect(72, 16, 161, 25));
  Button8 = MakeButton(GroupBox4, "Button8", "Save ShortLinks", QRect(72, 56, 161, 25));

  OpenDialog1 = MakeFileDialog(this);
  OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
  SaveDialog1 = MakeFileDialog(this);
  SaveDialog1->setObjectName(QStringLiteral("SaveDialog1"));
  // Replaces a chosen file without asking; Qt's own dialog, resizable, with no
  // read-only box.
  SaveDialog1->setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::DontConfirmOverwrite);
  SaveDialog1->setAcceptMode(QFileDialog::AcceptSave);
  SaveDialog1->setFileMode(QFileDialog::AnyFile);

  for (QLineEdit* edit : {Edit1, Edit2, Edit3, Edit4, Edit5}) edit->installEventFilter(this);
}

void TForm1::SetTabOrder() {
  const QWidget* order[] = {Edit3,   Edit2,        Edit4,   Button3, Button4, CheckBox1, Edit5,   Button6,
                            ListBox3, XStringGrid1, Edit1,   Button1, Button5, Button7,   Button8};
  for (std::size_t i = 1; i < std::size(order); ++i) {
    QWidget::setTabOrder(const_cast<QWidget*>(order[i - 1]), const_cast<QWidget*>(order[i]));
  }
  Edit3->setFocus(Qt::OtherFocusReason);
}

void TForm1::ConnectHandlers() {
  auto on_click = [this](QPushButton* button, void (TForm1::*handler)(QObject*)) {
    connect(button, &QPushButton::clicked, this, [this, button, handler] {
      RunHandler([this, button, handler] { (this->*handler)(button); });
    });
  };
  on_click(Button1, &TForm1::Button1Click);
  on_click(Button5, &TForm1::Button5Click);
  on_click(Button3, &TForm1::Button3Click);
  on_click(Button4, &TForm1::Button4Click);
  on_click(Button6, &TForm1::Button6Click);
  on_click(Button7, &TForm1::Button7Click);
  on_click(Button8, &TForm1::Button8Click);
  // Ticked or cleared by mouse or keyboard; the box has its new state by then.
  connect(CheckBox1, &QCheckBox::clicked, this,
          [this] { RunHandler([this] { CheckBox1Click(CheckBox1); }); });
}

void TForm1::SetCaption(QLabel* label, const std::string& caption) {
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

void TForm1::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (placed_) return;
  placed_ = true;
  // The designed size is the outer one: take off what the window manager's frame needs.
  const QSize frame = frameGeometry().size() - geometry().size();
  if (!frame.isEmpty()) resize(kOuterSize - frame);
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  // An edit field that gets the focus other than by a mouse click selects all its text.
  if (event->type() == QEvent::FocusIn) {
    if (static_cast<QFocusEvent*>(event)->reason() != Qt::MouseFocusReason) {
      if (auto* edit = qobject_cast<QLineEdit*>(watched)) edit->selectAll();
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TForm1::FormCreate(QObject* /*sender*/) {
  KeywordList.clear();
  QuotePage = 1;
  LinkRow = 1;
}

void TForm1::FormClose(QObject* /*sender*/) {
  // The quotation scratch file goes with the window; the shortening reply file stays.
  std::remove(kQuotePageScratch);
}

QuoteCommandWindow TForm1::QuoteWindow() {
  return QuoteCommandWindow{
      QuoteSearchBase,
      TextOf(Edit1->text()),
      QuotePage,
      Grid,
      [this] { return TextOf(Label10->text()); },
      [this](const std::string& caption) { SetCaption(Label10, caption); },
      CommandMessages(),
      QuotePages,
      Downloads,
      QuotePageCap,
  };
}

ShortenCommandWindow TForm1::ShortenWindow() {
  return ShortenCommandWindow{
      ShortLinkBase,
      [this] { return TextOf(Edit4->text()); },
      [this] { return TextOf(Edit5->text()); },
      [this] { return TextOf(Edit2->text()); },
      [this] { return TextOf(Edit3->text()); },
      Grid,
      LinkRow,
      CommandMessages(),
      [this](int row) {
        // Keeps the newest written row in view while a batch runs.
        if (row >= 1 && row < Grid.RowCount()) XStringGrid1->scrollTo(XStringGrid1->model()->index(row - 1, 0));
      },
      Downloads,
      ShortReplyCap,
  };
}

MessageShower TForm1::CommandMessages() {
  return [this](std::string_view text, const std::optional<TransferFailure>& failure) {
    std::string detail;
    if (text == "nope") {
      // Only a shortening reply without a verdict gives "nope" after a transfer that went well.
      detail = failure ? FailureDetail(*failure, TextOf(Edit3->text()))
                       : "The service answered, but its reply holds no verdict.";
    }
    ShowMessage(text, detail);
  };
}

void TForm1::StartStandIns(const StandInPlaces& places) {
  if (RunSettings.NoStandIns || stand_ins_ != nullptr) return;
  stand_ins_ = std::make_unique<StandIns>(RunSettings, places, [](const std::string& text, const std::string& detail) {
    // After any command that runs, never inside one.
    RunHandler([text, detail] { ShowMessage(text, detail); });
  });
  stand_ins_->Start();
}

void TForm1::AwaitStandIn(StandInKind service) {
  if (stand_ins_ != nullptr) stand_ins_->WaitFor(service);
}

void TForm1::Button1Click(QObject* /*sender*/) {
  AwaitStandIn(StandInKind::QuoteSite);
  GetQuotes(QuoteWindow());
}

void TForm1::Button5Click(QObject* /*sender*/) {
  AwaitStandIn(StandInKind::QuoteSite);
  MoreQuotes(QuoteWindow());
}

void TForm1::Button3Click(QObject* /*sender*/) {
  AwaitStandIn(StandInKind::ShortService);
  ShortenOne(ShortenWindow());
}

void TForm1::shorten(const LineList& list, std::int32_t index) {
  AwaitStandIn(StandInKind::ShortService);
  ShortenItem(ShortenWindow(), list, index);
}

void TForm1::Button6Click(QObject* /*sender*/) {
  const std::int64_t count = DecimalValue(TextOf(Label6->text()));
  if (count <= 0) {
    ShowMessage("Please Load the ShortURLs File First !");
    return;
  }
  // The count is taken once; clicks and keys wait until the batch is done, so the
  // list and the fields stay as they are meanwhile.
  AwaitStandIn(StandInKind::ShortService);
  ShortenAll([this] { return ShortenWindow(); }, KeywordList, count, RunSettings.BatchInFlight);
  ShowMessage("done");
}

void TForm1::Button4Click(QObject* /*sender*/) {
  // A dialog of this command's own, gone on every way out.
  const std::unique_ptr<QFileDialog> owned(MakeFileDialog(this, QDir::currentPath()));
  QFileDialog& dialog = *owned;
  dialog.setObjectName(QStringLiteral("LoadDialog"));
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::ExistingFile);  // the chosen file must exist
  // The designed filter index names a second entry that does not exist: the one
  // entry is offered.
  dialog.setNameFilters({QStringLiteral("Text Files (*.txt)")});
  const std::optional<QString> chosen = ExecFileDialog(dialog);
  if (!chosen) {
    ShowMessage("Open file was cancelled");
    return;
  }
  LineList loaded;
  std::shared_ptr<const LineList> shown;
  try {
    // A file of a million lines takes a while to split: the window answers meanwhile.
    // The list box shows a copy of its own (a load that fails empties the list but
    // leaves the list box), made there too.
    const std::string path = QFile::encodeName(*chosen).toStdString();
    RunOffWindowThread([&] {
      loaded = LoadLines(path, kMaxKeywordBytes);
      shown = std::make_shared<const LineList>(loaded);
    });
  } catch (const LineTooLong& refused) {
    // The whole file is refused; the list, the list box, the counter and the mode
    // stay as they were.
    ShowMessage(refused.what());
    return;
  } catch (...) {
    KeywordList.clear();
    SetBatchMode(true);
    throw;
  }
  SetBatchMode(true);
  KeywordList = std::move(loaded);
  static_cast<KeywordListModel*>(ListBox3->model())->SetLines(std::move(shown));
  SetCaption(Label6, std::to_string(KeywordList.size()));
}

void TForm1::CheckBox1Click(QObject* /*sender*/) { SetBatchMode(!CheckBox1->isChecked()); }

void TForm1::SetBatchMode(bool batch) {
  Edit4->setEnabled(!batch);
  Button3->setEnabled(!batch);
  Button6->setEnabled(batch);
}

void TForm1::Button7Click(QObject* /*sender*/) { SaveGridColumn(1); }

void TForm1::Button8Click(QObject* /*sender*/) { SaveGridColumn(2); }

void TForm1::SaveGridColumn(int column) {
  // Set before every showing; setting the filters selects the first, so the last
  // confirmed choice is put back afterwards.
  SaveDialog1->setNameFilters({QStringLiteral("Text file (*.txt)"), QStringLiteral("Word file (*.doc)")});
  SaveDialog1->setDefaultSuffix(QStringLiteral("txt"));
  if (!last_save_filter_.isEmpty()) SaveDialog1->selectNameFilter(last_save_filter_);
  if (!last_save_path_.isEmpty()) SaveDialog1->selectFile(last_save_path_);
  const std::optional<QString> chosen = ExecFileDialog(*SaveDialog1);
  if (!chosen) return;
  last_save_path_ = *chosen;
  last_save_filter_ = SaveDialog1->selectedNameFilter();
  const std::int64_t count = DecimalValue(TextOf(Label10->text()));
  SaveColumn(QFile::encodeName(*chosen).toStdString(), Grid, column, count);
}

void TForm1::closeEvent(QCloseEvent* event) {
  if (HandlerRunning() && !closing_after_handlers_) {
    // A close requested while a handler runs is carried out after it. The window
    // is going: its transfer ends now, later ones fail at once, and the command's
    // message boxes close by themselves.
    event->ignore();
    Downloads.Abort();
    if (stand_ins_ != nullptr) stand_ins_->StopWaiting();
    SetMessagesSuppressed(true);
    RunHandler([this] {
      closing_after_handlers_ = true;
      close();
      closing_after_handlers_ = false;
      Downloads.Resume();
      SetMessagesSuppressed(false);
    });
    return;
  }
  RunHandler([this] { FormClose(this); });
  if (stand_ins_ != nullptr) stand_ins_->Stop();
  event->accept();
}

}  // namespace snibo
