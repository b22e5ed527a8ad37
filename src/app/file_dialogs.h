#pragma once

#include <functional>
#include <optional>

#include <QString>

class QFileDialog;
class QWidget;

namespace snibo {

// A file dialog of Qt's own that watches no folder while it is not shown: a dialog
// that lives as long as the window would otherwise rescan the current folder each
// time a scratch file changes there.
QFileDialog* MakeFileDialog(QWidget* parent, const QString& folder = QString());

// Shows a file dialog modally and gives the full path of the file the user chose,
// or nothing when the dialog was cancelled (or the program is ending on a signal,
// DismissingEverything, when it is not shown at all). On confirm the dialog keeps the choice
// (file and filter) as if the user had made it there.
std::optional<QString> ExecFileDialog(QFileDialog& dialog);

// Tests answer file dialogs in advance: while a handler is installed, a dialog is
// handed to it, set up as the command made it, instead of being shown. The handler
// gives the chosen path, or nothing to cancel; `filter` when set picks that filter.
struct FileDialogAnswer {
  QString path;
  QString filter;
};
using FileDialogHandler = std::function<std::optional<FileDialogAnswer>(QFileDialog& dialog)>;
void SetFileDialogHandler(FileDialogHandler handler);

}  // namespace snibo
