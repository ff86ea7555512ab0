#include "app/monitorcoordinator.h"
#include "app/rootviewmodel.h"
#include "app/screens.h"
#include "app/tavoriapp.h"

#include "core/buildsettings.h"
#include "core/monitornetwork.h"
#include "platform/idletimer.h"
#include "playback/playbackenvironment.h"
#include "views/singlecameraorientation.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QSslCertificate>

namespace {

// A local platform (the demo's) signs with its own throw-away CA: the PEM file named here is
// trusted for the platform's HTTPS on top of the system's authorities. Unset in normal use.
tavori::HttpSessionOptions platformSessionOptions() {
    tavori::HttpSessionOptions options;
    const QString caFile = qEnvironmentVariable("TAVORI_PLATFORM_CA_FILE");
    if (!caFile.isEmpty())
        options.caCertificates =
            QSslCertificate::fromPath(caFile, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
    return options;
}

} // namespace

int main(int argc, char* argv[]) {
    tavori::playback::prepareBeforeApplication();
    QGuiApplication app(argc, argv);
    tavori::playback::prepareAfterApplication();
    QGuiApplication::setApplicationName(tavori::build::appID());
    // The name the desktop entry and the settings show; the window's title is the same.
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Orvane 监控"));
    QQuickStyle::setStyle(QStringLiteral("Basic"));

    // The application object: store now, coordinator when the root view is built.
    tavori::TavoriApp tavoriApp(QGuiApplication::arguments());
    tavori::SingleCameraOrientation::shared();
    tavori::MonitorNetwork::shared().setPlatformSessionOptions(platformSessionOptions());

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
