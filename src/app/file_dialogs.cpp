#include "app/file_dialogs.h"

#include <QFileDialog>
#include <QFileSystemModel>

#include <utility>

#include "app/boxes.h"

namespace snibo {

namespace {

// What a test installed to answer file dialogs in advance.
FileDialogHandler g_handler;

// The dialog's folder model watches its folder for changes; only a shown dialog
// needs that.
void WatchFolder(QFileDialog& dialog, bool watch) {
  for (auto* model : dialog.findChildren<QFileSystemModel*>()) {
    model->setOption(QFileSystemModel::DontWatchForChanges, !watch);
  }
}

}  // namespace

QFileDialog* MakeFileDialog(QWidget* parent, const QString& folder) {
  auto* dialog = new QFileDialog(parent, QString(), folder);
  dialog->setOption(QFileDialog::DontUseNativeDialog);
  WatchFolder(*dialog, false);
  return dialog;
}

std::optional<QString> ExecFileDialog(QFileDialog& dialog) {
  if (DismissingEverything()) return std::nullopt;  // the program is ending
  if (g_handler) {
    const std::optional<FileDialogAnswer> answer = g_handler(dialog);
    if (!answer) return std::nullopt;
    if (!answer->filter.isEmpty()) dialog.selectNameFilter(answer->filter);
    dialog.selectFile(answer->path);
    return answer->path;
  }
  WatchFolder(dialog, true);
  const int result = dialog.exec();
  WatchFolder(dialog, false);
  if (result != QDialog::Accepted) return std::nullopt;
  const QStringList chosen = dialog.selectedFiles();
  if (chosen.isEmpty()) return std::nullopt;
  return chosen.front();
}

void SetFileDialogHandler(FileDialogHandler handler) { g_handler = std::move(handler); }

}  // namespace snibo
