#include "app/keyword_list_model.h"

#include <limits>
#include <utility>

namespace snibo {

void KeywordListModel::SetLines(std::shared_ptr<const LineList> lines) {
  beginResetModel();
  lines_ = std::move(lines);
  endResetModel();
}

int KeywordListModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid() || lines_ == nullptr) return 0;
  // A view counts its rows in an int; a keyword file never comes near that.
  return static_cast<int>(std::min<std::size_t>(lines_->size(), std::numeric_limits<int>::max()));
}

QVariant KeywordListModel::data(const QModelIndex& index, int role) const {
  if (lines_ == nullptr || !index.isValid() || index.row() >= rowCount()) return {};
  if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole) return {};
  const std::string& line = (*lines_)[static_cast<std::size_t>(index.row())];
  return QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
}

}  // namespace snibo
