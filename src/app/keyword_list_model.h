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
// Machinery for memory and the window's answer: with a list widget filled in
// slices, loading 1 000 000 keywords held the window up to 311-380 ms, filled the
// list box in 5.1 s and peaked at 324-399 MB; over this model 58 ms, 0.35 s and
// 218 MB (bench/keyword_load_bench, AMD EPYC, same machine and session).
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
