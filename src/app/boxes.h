#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <QString>

namespace snibo {

// The title that boxes carry: the executable's file name without its folder, cut at
// its first ".", every character after the first in lower case.
// ApplicationTitle("/opt/x/Snibo.Tool.bin") == "Snibo".
QString ApplicationTitle(const QString& executable_path);

// The error box's text: the message, plus a full stop when it is not empty and its
// last byte lies above "." in byte order. ErrorBoxText("x") == "x.", ErrorBoxText("x!") == "x!".
std::string ErrorBoxText(std::string_view message);

// The message box of the commands: no icon, one OK button, the application title,
// text wrapped to at most half the screen's width, centred, modal. A box with a
// `detail` (why a transfer failed, say) is a QMessageBox with that as its detailed
// text, behind its "Show Details..." button; OK stays the default button.
void ShowMessage(std::string_view text, std::string_view detail = {});

// The error box for an error that escaped a handler: error icon, one OK button.
void ShowError(std::string_view message);

// While the window is going away, the commands' message boxes close by themselves:
// one that is open closes now, later ones at once (nothing is shown or handed to a
// test's handler); the error box still shows.
void SetMessagesSuppressed(bool suppressed);

// While the program ends on a signal (app/close_on_signals.h): every box and file
// dialog that is open now closes, and every one that would open closes at once, as
// if the user had dismissed it (a file dialog as cancelled, ExecFileDialog); nothing
// is handed to a test's handler, and the error box's text goes to standard error
// ("snibo: <text>") so that it is not lost.
void SetDismissingEverything(bool dismissing);
bool DismissingEverything();

// Tests answer boxes in advance: while a handler is installed, boxes are handed to
// it (text as shown, the detailed text, empty for a box without one, and whether it
// is the error box) instead of being opened.
struct ShownBox {
  std::string text;
  std::string detail;
  bool is_error = false;
};
using BoxHandler = std::function<void(const ShownBox& box)>;
void SetBoxHandler(BoxHandler handler);

}  // namespace snibo
