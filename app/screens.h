#pragma once

#include <QString>

class QQmlEngine;

namespace tavori {

// Makes the screens' C++ types known to QML, under the module "Tavori".
void registerScreenTypes();
// The address of the window's QML.
QString mainWindowSource();

} // namespace tavori
