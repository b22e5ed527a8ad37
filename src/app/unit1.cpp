#include "app/unit1.h"

#include <QCloseEvent>
#include <QFont>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <cstdio>

#include "app/boxes.h"
#include "app/command_runner.h"
#include "grid/string_grid_view.h"
#include "quotes/quote_commands.h"

namespace snibo {

namespace {

std::string TextOf(const QString& text) { return text.toUtf8().toStdString(); }

QString Caption(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QLabel* MakeLabel(QWidget* parent, const char* name, const char* caption, QRect place) {
  auto* label = new QLabel(QString::fromUtf8(caption), parent);
  label->setObjectName(QString::fromUtf8(name));
  label->setGeometry(place);
  label->setTextFormat(Qt::PlainText);
  return label;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const char* caption, QRect place) {
  auto* button = new QPushButton(QString::fromUtf8(caption), parent);
  button->setObjectName(QString::fromUtf8(name));
  button->setGeometry(place);
  return button;
}

}  // namespace

TForm1::TForm1(QWidget* parent) : QWidget(parent), QuoteSearchBase(DefaultQuoteSearchBase()) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Warbix.Snibo"));
  resize(1165, 929);
  QFont font(QStringLiteral("Tahoma"));
  font.setPixelSize(11);
  setFont(font);

  GroupBox2 = new QGroupBox(QStringLiteral("Tweet Generator"), this);
  GroupBox2->setObjectName(QStringLiteral("GroupBox2"));
  GroupBox2->setGeometry(8, 8, 233, 201);
  Label1 = MakeLabel(GroupBox2, "Label1", "Keyword : ", QRect(96, 24, 52, 13));
  Edit1 = new QLineEdit(QStringLiteral("aluminum bog boxes"), GroupBox2);
  Edit1->setObjectName(QStringLiteral("Edit1"));
  Edit1->setGeometry(8, 40, 217, 21);
  Button1 = MakeButton(GroupBox2, "Button1", "Get Tweets/Quotes", QRect(32, 72, 169, 25));
  Button5 = MakeButton(GroupBox2, "Button5", "More Tweets/Quotes Results", QRect(32, 112, 169, 25));
  Label9 = MakeLabel(GroupBox2, "Label9", "Tweets/Quotes  : ", QRect(72, 160, 87, 13));
  Label10 = MakeLabel(GroupBox2, "Label10", "0", QRect(160, 160, 60, 13));

  XStringGrid1 = new TXStringGrid(&Grid, this);
  XStringGrid1->setObjectName(QStringLiteral("XStringGrid1"));
  XStringGrid1->setGeometry(8, 216, 1121, 721);

  connect(Button1, &QPushButton::clicked, this, [this] { RunHandler([this] { Button1Click(Button1); }); });
  connect(Button5, &QPushButton::clicked, this, [this] { RunHandler([this] { Button5Click(Button5); }); });

  FormCreate(this);
}

// Grid goes before the widget tree does; it tells the view, which then shows
// nothing and leaves it alone.
TForm1::~TForm1() = default;

void TForm1::FormCreate(QObject* /*sender*/) {
  KeywordList.clear();
  QuotePage = 1;
  LinkRow = 1;
}

void TForm1::FormClose(QObject* /*sender*/) {
  // The quotation scratch file goes with the window; the shortening reply file stays.
  std::remove("Mxae");
}

QuoteCommandWindow TForm1::QuoteWindow() {
  return QuoteCommandWindow{
      QuoteSearchBase,
      TextOf(Edit1->text()),
      QuotePage,
      Grid,
      [this] { return TextOf(Label10->text()); },
      [this](const std::string& caption) { Label10->setText(Caption(caption)); },
      [](std::string_view text) { ShowMessage(text); },
  };
}

void TForm1::Button1Click(QObject* /*sender*/) { GetQuotes(QuoteWindow()); }

void TForm1::Button5Click(QObject* /*sender*/) { MoreQuotes(QuoteWindow()); }

void TForm1::closeEvent(QCloseEvent* event) {
  if (HandlerRunning() && !closing_after_handlers_) {
    // A close requested while a handler runs is carried out after it.
    event->ignore();
    RunHandler([this] {
      closing_after_handlers_ = true;
      close();
      closing_after_handlers_ = false;
    });
    return;
  }
  RunHandler([this] { FormClose(this); });
  event->accept();
}

}  // namespace snibo
