#pragma once

#include <QIcon>

namespace snibo {

// Snibo's icon with a drawing for each size it comes in (16 to 256 px, the same
// PNGs as in the hicolor theme), compiled into the program as Qt resources, so the
// window, the task bar and the window switcher each get a crisp one.
QIcon AppIcon();

}  // namespace snibo
