// The reference of startup_bench: a Qt program that shows one label and waits.
#include <QApplication>
#include <QLabel>

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QLabel label(QStringLiteral("Warbix.Snibo"));
  label.show();
  return QApplication::exec();
}
