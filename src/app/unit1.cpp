#include "app/unit1.h"

#include <QCloseEvent>

#include <cstdio>

#include "app/command_runner.h"

namespace snibo {

TForm1::TForm1(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("Form1"));
  setWindowTitle(QStringLiteral("Warbix.Snibo"));
  resize(1165, 929);
  FormCreate(this);
}

void TForm1::FormCreate(QObject* /*sender*/) {
  KeywordList.clear();
  QuotePage = 1;
  LinkRow = 1;
}

void TForm1::FormClose(QObject* /*sender*/) {
  // The quotation scratch file goes with the window; the shortening reply file stays.
  std::remove("Mxae");
}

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
