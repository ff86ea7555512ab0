#include "app/frontwindow.h"

#include <QGuiApplication>
#include <QWindow>

namespace tavori {

void bringToFront(QWindow& window, const QByteArray& activationToken) {
    if (window.windowStates() & Qt::WindowMinimized)
        window.setWindowStates(window.windowStates() & ~Qt::WindowMinimized);
    // Qt's Wayland plugin hands the compositor the token it finds here when asked to activate.
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland")) && !activationToken.isEmpty())
        qputenv("XDG_ACTIVATION_TOKEN", activationToken);
    // On X11 Qt asks the window manager (_NET_ACTIVE_WINDOW, stamped with the time of the last
    // event Qt saw), or sets the focus itself where no window manager takes such requests.
    window.raise();
    window.requestActivate();
}

} // namespace tavori
