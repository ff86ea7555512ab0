#include "playback/playbackenvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <algorithm>
#include <clocale>
#include <dlfcn.h>
#include <link.h>
#include <malloc.h>

namespace tavori::playback {

namespace {

// What libmpv probes with "auto-copy-safe" on Linux, in its order, without VDPAU.
constexpr const char* withoutVdpau = "nvdec-copy,vaapi-copy";

// The folder libvdpau loads its drivers from: its own override, else "vdpau" beside the library.
QString vdpauDriverFolder() {
    const QString override = qEnvironmentVariable("VDPAU_DRIVER_PATH");
    if (!override.isEmpty())
        return override;
    void* library = dlopen("libvdpau.so.1", RTLD_LAZY | RTLD_NOLOAD);
    if (!library)
        return {};
    link_map* map = nullptr;
    QString folder;
    if (dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name)
        folder = QFileInfo(QString::fromLocal8Bit(map->l_name)).absolutePath() + QStringLiteral("/vdpau");
    dlclose(library);
    return folder;
}

bool vdpauDriverPresent() {
    const QString folder = vdpauDriverFolder();
    if (folder.isEmpty())
        return false;
    const QString named = qEnvironmentVariable("VDPAU_DRIVER");
    if (!named.isEmpty())
        return QFileInfo::exists(folder + QStringLiteral("/libvdpau_%1.so.1").arg(named));
    // Without a name the X server names the driver; any driver but the tracer may be it.
    const QStringList drivers =
        QDir(folder).entryList({QStringLiteral("libvdpau_*.so.1")}, QDir::Files | QDir::System);
    return std::any_of(drivers.begin(), drivers.end(),
                       [](const QString& file) { return file != QLatin1String("libvdpau_trace.so.1"); });
}

} // namespace

void prepareBeforeApplication() {
    // Each player runs a score of libmpv threads, and sessions come and go with reconnects:
    // with an arena per thread, freed memory stays spread over arenas and resident memory creeps.
    // One arena holds a ten-minute wall with reconnects within a few percent of its start.
    mallopt(M_ARENA_MAX, 1);
    qputenv("QSG_RENDER_LOOP", "basic");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
}

void prepareAfterApplication() {
    std::setlocale(LC_NUMERIC, "C");
}

QByteArray hardwareDecoding() {
    return vdpauDriverPresent() ? QByteArrayLiteral("auto-copy-safe") : QByteArray(withoutVdpau);
}

} // namespace tavori::playback
