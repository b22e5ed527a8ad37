#include "app/file_dialogs.h"

#include <QFileDialog>

#include <utility>

namespace snibo {

namespace {

FileDialogHandler& Handler() {
  static FileDialogHandler handler;
  return handler;
}

}  // namespace

std::optional<QString> ExecFileDialog(QFileDialog& dialog) {
  if (Handler()) {
    const std::optional<FileDialogAnswer> answer = Handler()(dialog);
    if (!answer) return std::nullopt;
    if (!answer->filter.isEmpty()) dialog.selectNameFilter(answer->filter);
    dialog.selectFile(answer->path);
    return answer->path;
  }
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return std::nullopt;
  return chosen.front();
}

void SetFileDialogHandler(FileDialogHandler handler) { Handler() = std::move(handler); }

}  // namespace snibo
