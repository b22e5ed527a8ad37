#pragma once

#include <QAbstractListModel>

#include <memory>

#include "text/line_list.h"

namespace snibo {

// What the keyword list box shows: the lines of a loaded keyword file, one row
// each, made into text only for the rows in view. A million keywords cost the list
// box no item of its own, so a load replaces them at once and memory holds the
// lines, not a widget item for each.
//
// Machinery for memory and the window's answer: a list widget filled in slices held
// the window longer and took more memory (bench/keyword_load_bench).
class KeywordListModel : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;

  // Shows these lines from now on (nothing for none).
  void SetLines(std::shared_ptr<const LineList> lines);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

 private:
  std::shared_ptr<const LineList> lines_;
};

}  // namespace snibo
