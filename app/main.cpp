#include "monitorcoordinator.h"
#include "rootviewmodel.h"
#include "screens.h"
#include "tavoriapp.h"

#include "buildsettings.h"
#include "idletimer.h"
#include "monitornetwork.h"
#include "playbackenvironment.h"
#include "singlecameraorientation.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>

int main(int argc, char* argv[]) {
    tavori::playback::prepareBeforeApplication();
    QGuiApplication app(argc, argv);
    tavori::playback::prepareAfterApplication();
    QGuiApplication::setApplicationName(tavori::build::appID());
    QQuickStyle::setStyle(QStringLiteral("Basic"));

    // The application object: store now, coordinator when the root view is built.
    tavori::TavoriApp tavoriApp(QGuiApplication::arguments());
    tavori::SingleCameraOrientation::shared();

    tavori::registerScreenTypes();
    tavori::RootViewModel root(tavoriApp.store(), tavoriApp.coordinator(), tavori::MonitorNetwork::shared(),
                               tavori::IdleTimer::shared());
    QQmlApplicationEngine engine;
    engine.setInitialProperties({{QStringLiteral("root"), QVariant::fromValue(&root)}});
    engine.load(QUrl(tavori::mainWindowSource()));
    if (engine.rootObjects().isEmpty())
        return 1;
    root.appear();
    return QGuiApplication::exec();
}
