/*
 * Shows the program's modal message and error boxes, and closes or withholds them when the program
 * needs them gone. ShowMessage and ShowError both go through ShowBox, which either drops the box,
 * hands it to an installed handler, or opens it and blocks until it closes. The flags, the handler
 * and the pointer to the open message are plain globals shared by all of these functions, without
 * a lock, so they belong to the GUI thread.
 */
#include "app/boxes.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QPushButton>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

#include <cstdio>
#include <string>
#include <utility>

namespace snibo {

namespace {

// What a test installed to answer boxes in advance.
BoxHandler g_handler;

// The commands' message box that is open now, if any, and whether they close by
// themselves (SetMessagesSuppressed).
QPointer<QDialog> g_open_message;
bool g_messages_suppressed = false;
// While this is set no box opens: errors go to stderr and messages are dropped.
bool g_dismissing_everything = false;

// The size is passed along because a string_view need not end in a null byte.
QString Text(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// A message box with a detailed text: Qt's own, which shows the detail on request.
void ShowDetailedMessage(std::string_view text, std::string_view detail) {
  QMessageBox box;
  box.setWindowTitle(ApplicationTitle(QCoreApplication::applicationFilePath()));
  box.setTextFormat(Qt::PlainText);
  box.setText(Text(text));
  box.setDetailedText(Text(detail));
  QPushButton* ok = box.addButton(QMessageBox::Ok);
  ok->setIcon(QIcon());
  box.setDefaultButton(ok);
  // Escape and the window's close button then count as OK, so the box can be left in each of these
  // ways.
  box.setEscapeButton(ok);
  QScreen* screen = QApplication::primaryScreen();
  const QRect area = screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
  // The size has to be settled before the move, which centres the box by its own rectangle.
  box.adjustSize();
  box.move(area.center() - box.rect().center());
  // The QPointer resets itself when the box is destroyed on return, so it never points at a dead
  // dialog.
  g_open_message = &box;
  box.exec();
}

void ShowBox(std::string_view text, std::string_view detail, bool is_error) {
  // This is tested before the handler, so a handler sees nothing of boxes asked for during the
  // dismissal.
  if (g_dismissing_everything) {
    if (is_error) std::fprintf(stderr, "snibo: %.*s\n", static_cast<int>(text.size()), text.data());
    return;
  }
  if (g_handler) {
    g_handler(ShownBox{std::string(text), std::string(detail), is_error});
    return;
  }
  if (!detail.empty()) {
    ShowDetailedMessage(text, detail);
    return;
  }
  QDialog box;
  box.setWindowTitle(ApplicationTitle(QCoreApplication::applicationFilePath()));
  box.setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                     Qt::WindowCloseButtonHint);

  QScreen* screen = QApplication::primaryScreen();
  const QRect area = screen != nullptr ? screen->availableGeometry() : QRect(0, 0, 1024, 768);

  auto* label = new QLabel;
  label->setTextFormat(Qt::PlainText);
  label->setText(Text(text));
  label->setWordWrap(true);
  // Long text wraps at half the screen's width instead of stretching the box across it.
  label->setMaximumWidth(area.width() / 2);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);

  auto* row = new QHBoxLayout;
  if (is_error) {
    auto* icon = new QLabel;
    const int extent = box.style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, &box);
    icon->setPixmap(box.style()->standardIcon(QStyle::SP_MessageBoxCritical, nullptr, &box).pixmap(extent));
    icon->setAlignment(Qt::AlignTop);
    row->addWidget(icon);
  }
  row->addWidget(label, 1);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, Qt::Horizontal);
  buttons->setCenterButtons(true);
  buttons->button(QDialogButtonBox::Ok)->setIcon(QIcon());  // the box shows no picture at all
  QObject::connect(buttons, &QDialogButtonBox::accepted, &box, &QDialog::accept);

  auto* layout = new QVBoxLayout(&box);
  layout->addLayout(row);
  layout->addWidget(buttons);
  // The dialog follows its layout's size hint and cannot be resized by hand.
  layout->setSizeConstraint(QLayout::SetFixedSize);

  box.adjustSize();
  box.move(area.center() - box.rect().center());
  // An error is not remembered here, so SetMessagesSuppressed leaves an open error box alone.
  if (!is_error) g_open_message = &box;
  // exec runs an event loop of its own, so other code, SetMessagesSuppressed included, can run
  // while the caller waits here.
  box.exec();
}

}  // namespace

QString ApplicationTitle(const QString& executable_path) {
  // With no slash lastIndexOf gives -1, so the whole string is kept. "/usr/bin/snIBO.real" becomes
  // "snIBO.real", then "snIBO" at the first dot, then "snibo"; the first letter keeps its case.
  QString name = executable_path.mid(executable_path.lastIndexOf(QLatin1Char('/')) + 1);
  const qsizetype dot = name.indexOf(QLatin1Char('.'));
  if (dot >= 0) name.truncate(dot);
  if (name.size() > 1) name = name.left(1) + name.mid(1).toLower();
  return name;
}

std::string ErrorBoxText(std::string_view message) {
  std::string text(message);
  // The comparison is by byte value: letters, digits and the bytes of non-ASCII characters lie
  // above '.' (46) and get a full stop, while '!' (33), ')' (41) and '.' itself do not. Without
  // the unsigned casts, non-ASCII bytes could count as negative.
  if (!text.empty() && static_cast<unsigned char>(text.back()) > static_cast<unsigned char>('.')) text += '.';
  return text;
}

void ShowMessage(std::string_view text, std::string_view detail) {
  // A suppressed message does not reach the handler either.
  if (!g_messages_suppressed) ShowBox(text, detail, false);
}

void SetMessagesSuppressed(bool suppressed) {
  g_messages_suppressed = suppressed;
  // The box that is open when the window starts going closes too.
  if (suppressed && g_open_message != nullptr) g_open_message->reject();
}

void SetDismissingEverything(bool dismissing) {
  // Set before the loop, so that code which goes on after its box closes cannot open another.
  g_dismissing_everything = dismissing;
  if (!dismissing) return;
  // Boxes and file dialogs are windows of their own, whoever their parent is; each
  // returns from its exec once the loop it runs gets control back.
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* dialog = qobject_cast<QDialog*>(widget); dialog != nullptr && dialog->isVisible()) dialog->reject();
  }
}

bool DismissingEverything() { return g_dismissing_everything; }

// Errors ignore the suppression of messages, and with no detail they take the plain box with the
// critical icon.
void ShowError(std::string_view message) { ShowBox(ErrorBoxText(message), {}, true); }

// An empty handler brings the real boxes back.
void SetBoxHandler(BoxHandler handler) { g_handler = std::move(handler); }

}  // namespace snibo
