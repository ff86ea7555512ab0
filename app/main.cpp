#include "app/frontwindow.h"
#include "app/monitorcoordinator.h"
#include "app/rootviewmodel.h"
#include "app/screens.h"
#include "app/singleinstance.h"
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
#include <QWindow>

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
    // The launcher's token for the window to take the focus, read before Qt's X11 plugin takes
    // DESKTOP_STARTUP_ID out of the environment.
    const QByteArray startupID = qgetenv("DESKTOP_STARTUP_ID");
    const QByteArray activationToken = qgetenv("XDG_ACTIVATION_TOKEN");
    tavori::playback::prepareBeforeApplication();
    QGuiApplication app(argc, argv);
    tavori::playback::prepareAfterApplication();
    QGuiApplication::setApplicationName(tavori::build::appID());
    // The name the desktop entry and the settings show; the window's title is the same.
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Orvane 监控"));
    QQuickStyle::setStyle(QStringLiteral("Basic"));

    // One program per library file: each writes the whole library, so a second one would erase
    // what the first saved. A start on the same file brings the running window up instead.
    const tavori::LaunchOptions options = tavori::LaunchOptions::fromArguments(QGuiApplication::arguments());
    tavori::SingleInstance instance(tavori::TavoriApp::librarySuite(options).fileName());
    const bool wayland = QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
    switch (instance.start(wayland ? activationToken : startupID)) {
    case tavori::SingleInstance::Role::HandedOver:
        return 0;
    case tavori::SingleInstance::Role::Unreachable:
        return 1;
    case tavori::SingleInstance::Role::Primary:
        break;
    }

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
    QWindow* window = qobject_cast<QWindow*>(engine.rootObjects().constFirst());
    QObject::connect(&instance, &tavori::SingleInstance::activationRequested, window,
                     [window](const QByteArray& token) { tavori::bringToFront(*window, token); });
    root.appear();
    const int status = QGuiApplication::exec();
    // A start from here on waits for the lock, which ends with this process, and runs then.
    instance.stopListening();
    return status;
}
