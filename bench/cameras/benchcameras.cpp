// A NAS that serves many cameras and the window that shows them: the longest stall of the
// window's thread at the first catalog and at later syncs, the memory the library takes, and the
// time to the first window when the process starts again on the library it kept. Prints
// figures; asserts nothing.
//
//   tavori_bench_cameras first N    empty library, one server, then the NAS's N cameras
//   tavori_bench_cameras restart N  the library of the last "first N" run, the NAS gone
#include "../eventpump.h"

#include "app/monitorcoordinator.h"
#include "app/rootviewmodel.h"
#include "app/screens.h"
#include "app/tavoriapp.h"

#include "core/buildsettings.h"
#include "core/monitornetwork.h"
#include "core/monitorstore.h"
#include "nassimprocess.h"
#include "platform/idletimer.h"
#include "platform/settingsstore.h"
#include "platform/strictjson.h"
#include "playback/playbackenvironment.h"

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryFile>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>

using namespace tavori;

namespace {

QElapsedTimer sinceStart;

double rssMiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return -1;
}

QString cameraID(int i) {
    return QStringLiteral("6F2C1A90-0000-4000-8000-%1").arg(i + 1, 12, 10, QLatin1Char('0'));
}

// The longest gap between two ticks of a 5 ms timer on the window's thread: how long the
// window could not answer.
class StallMeter : public QObject {
public:
    StallMeter() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(5);
        connect(&timer_, &QTimer::timeout, this, [this] {
            const qint64 now = clock_.nsecsElapsed();
            longest_ = std::max(longest_, now - last_);
            last_ = now;
        });
        clock_.start();
        timer_.start();
    }
    void reset() {
        last_ = clock_.nsecsElapsed();
        longest_ = 0;
    }
    double longestSeconds() const { return double(longest_) / 1e9; }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 longest_ = 0;
};

// The application's screens as main() builds them, in test mode on the bench's own suite.
struct Screens {
    explicit Screens(const QStringList& arguments) : app(arguments) {
        registerScreenTypes();
        root = std::make_unique<RootViewModel>(app.store(), app.coordinator(), MonitorNetwork::shared(),
                                               IdleTimer::shared());
        engine.setInitialProperties({{QStringLiteral("root"), QVariant::fromValue(root.get())}});
        engine.load(QUrl(mainWindowSource()));
        window = engine.rootObjects().isEmpty() ? nullptr
                                                : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    }
    TavoriApp app;
    std::unique_ptr<RootViewModel> root;
    QQmlApplicationEngine engine;
    QQuickWindow* window = nullptr;
};

// Seconds from the start of the process to the window's first frame.
double firstFrame(QQuickWindow* window) {
    bool drawn = false;
    double at = -1;
    const QMetaObject::Connection connection =
        QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] {
            if (!drawn)
                at = double(sinceStart.nsecsElapsed()) / 1e9;
            drawn = true;
        });
    pumpUntil([&] { return drawn; }, 120000);
    QObject::disconnect(connection);
    return at;
}

// Runs a sync as "立即同步" does and gives the longest stall from its start until 2 s after it ended.
double syncStall(Screens& s, StallMeter& meter) {
    meter.reset();
    s.root->sources()->syncNow();
    pumpUntil([&] { return !s.app.store().syncing(); }, 600000);
    pump(2000);
    return meter.longestSeconds();
}

int first(int count) {
    QTemporaryFile seed;
    seed.open();
    QJsonArray cameras;
    for (int i = 0; i < count; ++i)
        cameras.append(QJsonObject{{"id", cameraID(i)},
                                   {"title", QStringLiteral("摄像头 %1").arg(i + 1)},
                                   {"group", QStringLiteral("区域 %1").arg(i % 12 + 1)},
                                   {"streamName", QStringLiteral("cam%1").arg(i + 1)},
                                   {"previewStreamName", QStringLiteral("cam%1_sub").arg(i + 1)}});
    seed.write(
        QJsonDocument(QJsonObject{{"open", true}, {"cameras", cameras}}).toJson(QJsonDocument::Compact));
    seed.flush();
    nassim::NasSimProcess sim;
    QString error;
    if (!sim.start({"--open", "--no-rtsp", "--seed", seed.fileName()}, &error, 60000)) {
        std::fprintf(stderr, "cameras bench: NAS simulator: %s\n", qPrintable(error));
        return 1;
    }
    // One server of the NAS and no camera yet; no user name, so no password is asked.
    SettingsStore suite = SettingsStore::suite(TavoriApp::testSuiteName());
    suite.wipe();
    const MonitorServer server{QUuid::createUuid(), QStringLiteral("NAS"), sim.apiBase(),
                               QStringLiteral("rtsp://127.0.0.1:9"), QString()};
    suite.setData(
        QLatin1String(MonitorStore::libraryKey),
        QJsonDocument(
            QJsonObject{{"version", 1}, {"servers", QJsonArray{toJson(server)}}, {"cameras", QJsonArray{}}})
            .toJson(QJsonDocument::Compact));

    StallMeter meter;
    Screens s({"tavori", "--uitest"});
    if (!s.window)
        return 1;
    s.window->resize(1280, 800);
    const double window = firstFrame(s.window);
    pump(500);
    const double before = rssMiB();
    meter.reset();
    s.root->appear();
    MonitorStore& store = s.app.store();
    if (!pumpUntil([&] { return store.cameras().size() == count; }, 600000)) {
        std::fprintf(stderr, "cameras bench: the catalog did not arrive\n");
        return 1;
    }
    pumpUntil([&] { return !store.syncing(); }, 60000);
    pump(2000);
    const double firstCatalog = meter.longestSeconds();
    pump(1000);
    const double after = rssMiB();
    const double unchanged = syncStall(s, meter);
    sim.putCamera(cameraID(count / 2), {{"title", QStringLiteral("改名 %1").arg(count)}});
    const double oneChanged = syncStall(s, meter);

    meter.reset();
    s.root->setTab(1);
    pump(2000);
    const double tabSwitch = meter.longestSeconds();
    sim.putCamera(cameraID(count / 3), {{"title", QStringLiteral("又改名 %1").arg(count)}});
    const double onSources = syncStall(s, meter);
    const double end = rssMiB();

    std::printf("%d cameras: first window %.2f s; longest stall: first catalog %.3f s, later sync %.3f s, "
                "sync with one camera changed %.3f s, switch to 视频源 %.3f s, sync on 视频源 %.3f s; "
                "RSS %.0f MiB before the catalog, %.0f MiB after, %.0f MiB at the end\n",
                count, window, firstCatalog, unchanged, oneChanged, tabSwitch, onSources, before, after, end);
    std::fflush(stdout);
    return 0;
}

int restart(int count) {
    StallMeter meter;
    Screens s({"tavori", "--uitest"});
    if (!s.window)
        return 1;
    s.window->resize(1280, 800);
    const double window = firstFrame(s.window);
    meter.reset();
    s.root->appear();
    pump(3000);
    std::printf(
        "%d cameras cached: restart to the first window %.2f s, longest stall in the 3 s after %.3f s, "
        "RSS %.0f MiB (%lld cameras loaded)\n",
        count, window, meter.longestSeconds(), rssMiB(), qint64(s.app.store().cameras().size()));
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    sinceStart.start();
    playback::prepareBeforeApplication();
    QGuiApplication application(argc, argv);
    playback::prepareAfterApplication();
    QGuiApplication::setApplicationName(build::appID());
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    const QStringList args = QGuiApplication::arguments();
    if (args.size() != 3 || (args[1] != QLatin1String("first") && args[1] != QLatin1String("restart"))) {
        std::fprintf(stderr, "usage: tavori_bench_cameras first|restart COUNT\n");
        return 2;
    }
    const int count = args[2].toInt();
    return args[1] == QLatin1String("first") ? first(count) : restart(count);
}
