#pragma once

#include <QByteArray>

class QWindow;

namespace tavori {

// Brings the window to the front and gives it the focus as far as the platform lets a program do
// that: out of the minimised state, raised, and activated; on Wayland with the activation token
// of the start that asked for it (a compositor lets a window take the focus only with one).
void bringToFront(QWindow& window, const QByteArray& activationToken);

} // namespace tavori
