#pragma once

#include <QWidget>

#include <cstdint>
#include <string>

#include "grid/results_grid.h"
#include "quotes/quote_commands.h"
#include "text/line_list.h"

class QCloseEvent;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace snibo {

class TXStringGrid;

// The main window, its controls, and the command state that its handlers share.
class TForm1 : public QWidget {
  Q_OBJECT

 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  // Command state.
  LineList KeywordList;
  std::int32_t QuotePage = 0;
  std::int32_t LinkRow = 0;

  // The quotation site's address prefix; tests point it at their own server.
  std::string QuoteSearchBase;

  // Quote harvesting ("Tweet Generator").
  QGroupBox* GroupBox2 = nullptr;
  QLabel* Label1 = nullptr;
  QLineEdit* Edit1 = nullptr;
  QPushButton* Button1 = nullptr;
  QPushButton* Button5 = nullptr;
  QLabel* Label9 = nullptr;
  QLabel* Label10 = nullptr;  // its caption is the quote counter

  // The results grid: its cells, and the view that shows them.
  ResultsGrid Grid;
  TXStringGrid* XStringGrid1 = nullptr;

  void FormCreate(QObject* sender);
  void FormClose(QObject* sender);
  void Button1Click(QObject* sender);
  void Button5Click(QObject* sender);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QuoteCommandWindow QuoteWindow();

  bool closing_after_handlers_ = false;
};

}  // namespace snibo
