/*
 * Builds one QIcon from seven square PNG resources, each registered under its own pixel size.
 */
#include "app/app_icon.h"

#include <QSize>
#include <QString>

namespace snibo {

QIcon AppIcon() {
  QIcon icon;
  for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
    icon.addFile(QStringLiteral(":/icons/snibo-%1.png").arg(size), QSize(size, size));
  }
  return icon;
}

}  // namespace snibo
