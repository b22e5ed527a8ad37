// SIGTERM, SIGHUP and SIGINT close the real window as its close box would, even while
// one of its file dialogs or boxes is open: the dialog ends as cancelled (the name
// typed into it is not taken), the box as dismissed, then the window closes and its
// close handler runs (Mxae goes).
#include <gtest/gtest.h>
#include <signal.h>

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/boxes.h"
#include "app/close_on_signals.h"
#include "app/file_dialogs.h"
#include "app/unit1.h"
#include "form_access.h"
#include "files/scratch.h"

namespace snibo {
namespace {

namespace fs = std::filesystem;
using Access = TForm1::TestAccess;

// The modal dialog or box that is open, if any.
QDialog* OpenDialog() { return qobject_cast<QDialog*>(QApplication::activeModalWidget()); }

bool AnyDialogShows() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (qobject_cast<QDialog*>(widget) != nullptr && widget->isVisible()) return true;
  }
  return false;
}

TEST(CloseOnSignals, ClosesTheWindowThroughAnOpenDialogOrBox) {
  const fs::path keywords = fs::absolute("signal-keywords.txt");
  std::ofstream(keywords) << "alpha\nbeta\n";
  const struct Row {
    const char* what;
    int signal;
    const char* button;
    // Done to the dialog once it shows, before the signal: what a user had typed.
    std::function<void(QDialog&)> typed;
    // The file dialog answered in advance, so that a box opens instead: nothing (a
    // real dialog), a cancel, or a file in a folder that is not there.
    enum { kShown, kCancelled, kNoFolder } dialog;
  } rows[] = {
      {"the save dialog, a name typed into it", SIGTERM, "Button7",
       [](QDialog& d) { static_cast<QFileDialog&>(d).selectFile(QStringLiteral("signal-saved.txt")); }, Row::kShown},
      {"the load dialog, a file chosen in it", SIGHUP, "Button4",
       [&](QDialog& d) { static_cast<QFileDialog&>(d).selectFile(QString::fromStdString(keywords.string())); },
       Row::kShown},
      {"the commands' message box", SIGTERM, "Button4", [](QDialog&) {}, Row::kCancelled},
      {"the error box", SIGINT, "Button7", [](QDialog&) {}, Row::kNoFolder},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    fs::remove("signal-saved.txt");
    std::ofstream(kQuotePageScratch) << "a quotation page";
    if (r.dialog != Row::kShown) {
      const bool cancel = r.dialog == Row::kCancelled;
      SetFileDialogHandler([cancel](QFileDialog&) -> std::optional<FileDialogAnswer> {
        if (cancel) return std::nullopt;  // "Open file was cancelled"
        return FileDialogAnswer{QString::fromStdString(fs::absolute("no-such-folder/out.txt").string()), {}};
      });
    }
    std::optional<TForm1> form(std::in_place);
    std::optional<CloseOnSignals> on_signals(std::in_place, *form);
    form->show();
    Access::Grid(*form).SetCell(1, 1, "a quotation");
    FindControl<QLabel>(*form, "Label10")->setText(QStringLiteral("1"));

    // Once the dialog or box shows: type, then the signal. A dialog still open a
    // minute later is a hang: it is closed so that the test ends, and fails.
    bool signalled = false, hung = false;
    auto signalled_at = std::chrono::steady_clock::now();
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
      QDialog* open = OpenDialog();
      if (open == nullptr) return;
      if (!signalled) {
        r.typed(*open);
        signalled = true;
        signalled_at = std::chrono::steady_clock::now();
        ::raise(r.signal);
      } else if (std::chrono::steady_clock::now() - signalled_at > std::chrono::minutes(1)) {
        hung = true;
        open->reject();
      }
    });
    watcher.start(10);
    FindControl<QPushButton>(*form, r.button)->click();
    watcher.stop();
    SetFileDialogHandler(nullptr);

    EXPECT_TRUE(signalled);
    EXPECT_FALSE(hung) << "the dialog stayed open after the signal";
    EXPECT_FALSE(AnyDialogShows());
    EXPECT_FALSE(form->isVisible()) << "the window did not close";
    EXPECT_FALSE(fs::exists(kQuotePageScratch)) << "the close handler did not run";
    EXPECT_FALSE(fs::exists("signal-saved.txt"));
    EXPECT_EQ(FindControl<QLabel>(*form, "Label6")->text(), QStringLiteral("0"));  // no keywords loaded
    on_signals.reset();
    form.reset();
  }
}

// Once a signal has closed the window, a box that a command would still open closes
// at once, the error box's text going to standard error; boxes and dialogs open
// again once that window has gone.
TEST(CloseOnSignals, LaterBoxesCloseAtOnceUntilTheWindowHasGone) {
  std::vector<std::string> boxes;
  SetBoxHandler([&](const ShownBox& box) { boxes.push_back(box.text); });
  SetFileDialogHandler([](QFileDialog&) -> std::optional<FileDialogAnswer> { return std::nullopt; });
  {
    TForm1 form;
    const CloseOnSignals on_signals(form);
    form.show();
    ::raise(SIGTERM);
    for (int pass = 0; pass < 100 && form.isVisible(); ++pass) QApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_FALSE(form.isVisible());
    FindControl<QPushButton>(form, "Button4")->click();
    FindControl<QLineEdit>(form, "Edit5")->clear();
    ::testing::internal::CaptureStderr();
    FindControl<QPushButton>(form, "Button3")->click();  // a long URL that cannot be encoded
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "snibo: Protocol field is empty.\n");
    EXPECT_TRUE(boxes.empty());
  }
  TForm1 form;
  form.show();
  FindControl<QPushButton>(form, "Button4")->click();
  SetBoxHandler(nullptr);
  SetFileDialogHandler(nullptr);
  EXPECT_EQ(boxes, std::vector<std::string>{"Open file was cancelled"});
}

}  // namespace
}  // namespace snibo
