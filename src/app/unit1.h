#pragma once

#include <QWidget>

#include <cstdint>

#include "text/line_list.h"

class QCloseEvent;

namespace snibo {

// The main window and the command state that its handlers share.
class TForm1 : public QWidget {
  Q_OBJECT

 public:
  explicit TForm1(QWidget* parent = nullptr);

  // Command state.
  LineList KeywordList;
  std::int32_t QuotePage = 0;
  std::int32_t LinkRow = 0;

  void FormCreate(QObject* sender);
  void FormClose(QObject* sender);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  bool closing_after_handlers_ = false;
};

}  // namespace snibo
