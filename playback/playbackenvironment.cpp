#include "playbackenvironment.h"

#include <QCoreApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <clocale>

namespace tavori::playback {

void prepareBeforeApplication() {
    qputenv("QSG_RENDER_LOOP", "basic");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

void prepareAfterApplication() {
    std::setlocale(LC_NUMERIC, "C");
}

} // namespace tavori::playback
