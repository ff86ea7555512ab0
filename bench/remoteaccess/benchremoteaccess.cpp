// How long the remote-access walk of the demo takes in real time: six tiles play over the LAN
// entry (the port forwarder in front of the NAS simulator), the entry is killed, and the wall
// moves to the tunnel. Prints, from the kill, when the status reads "已连接 · Tailcat · API / RTSP"
// and when the first and the last tile play over the tunnel. The whole application runs on its
// real clocks, as the program does. Prints figures; asserts nothing.
#include "../eventpump.h"

#include "app/monitorcoordinator.h"
#include "app/monitorscreenmodel.h"
#include "app/rootviewmodel.h"
#include "app/screens.h"
#include "app/tavoriapp.h"
#include "core/monitornetwork.h"
#include "core/monitorstore.h"
#include "nassimprocess.h"
#include "platform/idletimer.h"
#include "platform/settingsstore.h"
#include "platform/waitfor.h"
#include "playback/cameraplayback.h"
#include "playback/playbackenvironment.h"

#include <brindle/network/keychainstore.h>
#include <brindle/network/platformclient.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QRandomGenerator>
#include <QSslCertificate>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

using namespace tavori;

namespace {

// Measures, on real clocks, how the camera wall recovers once its LAN entry dies. It seeds a
// simulator with six cameras, puts a port forwarder in front of it as the LAN entry, and starts a
// tunnel node and a platform simulator; the node's address and the platform's URL and certificate
// are read from the helpers' own output, so that start order is fixed. It then builds the
// application, points the default server at the forwarder, and turns remote access and all six
// streams on. Once every tile plays over the forwarder, it kills the forwarder and times the
// status text and the tiles' return over the tunnel.
const QString tunnelStatus = QStringLiteral("已连接 · Tailcat · API / RTSP");
constexpr int tiles = 6;

// Listening without a port lets the system pick a free loopback port, which is then read back; the
// probe closes when it goes out of scope, so the port is only likely to be free still when the
// forwarder binds it. Returns 0 when listening fails.
quint16 freePort() {
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost) ? probe.serverPort() : 0;
}

// Zero-pads i + 1 to twelve decimal digits as the last group, so i = 0 gives an id ending in
// 000000000001; the seed file, the stream toggles and the player lookups all take their ids from
// here, so they agree.
QString cameraID(int i) {
    return QStringLiteral("6F2C1A90-0000-4000-8000-%1").arg(i + 1, 12, 10, QLatin1Char('0'));
}

// The first field of /proc/loadavg, or -1 when it can't be read; printed beside the figures to
// show how busy the machine was.
double loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().split(' ').first().toDouble() : -1;
}

// A helper program of the demo; false, with what it wrote, when no line holds `until` in time.
class Helper {
public:
    // Each check of pumpUntil appends stdout to output_, so output_ keeps everything the helper
    // wrote for value() to search later. The wait also ends when the process exits, and a process
    // that exited after printing `until` still counts as started.
    bool start(const QString& program, const QStringList& arguments, const QByteArray& until) {
        process_.setProgram(program);
        process_.setArguments(arguments);
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        process_.start();
        const bool ready = pumpUntil(
            [&] {
                output_ += process_.readAllStandardOutput();
                return output_.contains(until) || process_.state() == QProcess::NotRunning;
            },
            30000);
        if (!ready || !output_.contains(until)) {
            std::fprintf(stderr, "remote-access bench: %s did not start: %s%s\n", qPrintable(program),
                         output_.constData(), process_.readAllStandardError().constData());
            return false;
        }
        return true;
    }
    // The rest of the line that starts with `key`.
    QString value(const QByteArray& key) const {
        // The first matching line wins, and `key` carries its own trailing space, as in "address "
        // or "listening on ".
        for (const QByteArray& line : output_.split('\n'))
            if (line.startsWith(key))
                return QString::fromUtf8(line.mid(key.size()).trimmed());
        return {};
    }
    const QByteArray& output() const { return output_; }
    // Used on the LAN forwarder, so its ports stop answering; the kill timer is already running
    // when this is called.
    void kill() {
        process_.terminate();
        process_.waitForFinished(5000);
    }
    // The tunnel node ends when its input closes.
    ~Helper() {
        // The write channel is closed before terminate so the tunnel node can end on its own; a
        // process still running after five seconds is killed.
        if (process_.state() == QProcess::NotRunning)
            return;
        process_.closeWriteChannel();
        process_.terminate();
        if (!process_.waitForFinished(5000))
            process_.kill();
        process_.waitForFinished(5000);
    }

private:
    QProcess process_;
    QByteArray output_;
};

int walk() {
    // Holds seed.json for the simulator; QTemporaryDir removes it when walk returns.
    QTemporaryDir folder;
    QJsonArray cameras;
    const QStringList names = {"front", "yard", "garage", "living", "kitchen", "stairs"};
    for (int i = 0; i < tiles; ++i)
        cameras.append(QJsonObject{{"id", cameraID(i)},
                                   {"title", names[i]},
                                   {"group", i < 3 ? "outside" : "inside"},
                                   {"streamName", names[i]},
                                   {"previewStreamName", names[i] + "_sub"}});
    const QString password = QStringLiteral("tavori-demo");
    QFile seed(folder.filePath(QStringLiteral("seed.json")));
    if (!seed.open(QIODevice::WriteOnly))
        return 1;
    seed.write(
        QJsonDocument(QJsonObject{{"user", "admin"}, {"password", password}, {"cameras", cameras}}).toJson());
    seed.close();

    // The demo's peers, with its sizes and moving pictures.
    nassim::NasSimProcess sim;
    QString error;
    if (!sim.start({"--seed", seed.fileName(), "--picture", "moving", "--size", "1280x720", "--preview-size",
                    "640x360"},
                   &error, 60000)) {
        std::fprintf(stderr, "remote-access bench: NAS simulator: %s\n", qPrintable(error));
        return 1;
    }
    // Both LAN ports are picked before the forwarder starts; the application is pointed only at
    // these, never at the simulator's own ports.
    const quint16 lanApi = freePort(), lanRtsp = freePort();
    Helper lan;
    if (!lan.start(QStringLiteral(PORT_FORWARD),
                   {QStringLiteral("%1=%2").arg(lanApi).arg(sim.apiPort()),
                    QStringLiteral("%1=%2").arg(lanRtsp).arg(sim.rtspPort())},
                   "ready"))
        return 1;
    Helper node;
    // The node forwards its fixed ports straight to the simulator, not through the forwarder, so
    // the tunnel path outlives the kill.
    if (!node.start(QStringLiteral(TUNNEL_PEER),
                    {"node", "--forward", QStringLiteral("1987=127.0.0.1:%1").arg(sim.apiPort()), "--forward",
                     QStringLiteral("18554=127.0.0.1:%1").arg(sim.rtspPort())},
                    "ready"))
        return 1;
    const QString service = QStringLiteral("3C1B5E7A-2D4F-4A6B-9C8D-0E1F2A3B4C5D");
    Helper platform;
    if (!platform.start(QStringLiteral(PLATFORM_SIM),
                        {"--port", "0", "--account", "demo:tavori-platform", "--service",
                         service + QStringLiteral(":demo:") + node.value("address ")},
                        "END CERTIFICATE"))
        return 1;
    const QString platformURL = platform.value("listening on ");
    HttpSessionOptions options;
    options.caCertificates = QSslCertificate::fromData(platform.output(), QSsl::Pem);
    MonitorNetwork& network = MonitorNetwork::shared();
    network.setPlatformSessionOptions(options);

    // Set to 1 only when the tiles don't all come back; earlier failures return 1 at once.
    int status = 0;
    {
        // The application as its main() builds it, on its real clocks.
        TavoriApp app(QGuiApplication::arguments());
        registerScreenTypes();
        RootViewModel root(app.store(), app.coordinator(), network, IdleTimer::shared());
        // The user looks at the window: it counts as in front.
        root.followApplicationState(false);
        root.setScenePhase(ScenePhase::active);
        QQmlApplicationEngine engine;
        engine.setInitialProperties({{QStringLiteral("root"), QVariant::fromValue(&root)}});
        engine.load(QUrl(mainWindowSource()));
        if (engine.rootObjects().isEmpty())
            return 1;
        auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().constFirst());
        window->resize(1280, 800);
        root.appear();

        // Steps 1 to 6 of the walk: the seeded server's password, the streams on, the platform's
        // session and service, remote access on.
        MonitorServer server;
        // Keeps the stored default server's other fields when it exists; otherwise a blank server
        // gets the default id.
        for (const MonitorServer& s : app.store().servers())
            if (s.id == MonitorStore::defaultServerID())
                server = s;
        server.id = MonitorStore::defaultServerID();
        server.apiURL = QStringLiteral("http://127.0.0.1:%1").arg(lanApi);
        server.rtspURL = QStringLiteral("rtsp://127.0.0.1:%1").arg(lanRtsp);
        tavori::waitFor(app.store().upsertServer(server, password));
        // The seed holds six cameras, so six visible tiles means the wall has read the server's
        // list.
        if (!pumpUntil([&] { return root.monitor()->visibleCount() == tiles; }, 60000)) {
            std::fprintf(stderr, "remote-access bench: the wall did not list the six cameras\n");
            return 1;
        }
        auto client = brindle::network::PlatformClient::create(
            platformURL, QStringLiteral("demo"),
            brindle::network::KeychainStore::create(MonitorNetwork::platformNamespace()), options);
        tavori::waitFor(client->login(QStringLiteral("demo"), QStringLiteral("tavori-platform")));
        SettingsStore defaults = SettingsStore::standard();
        defaults.setBool(QStringLiteral("network.enabled"), true);
        defaults.setString(QStringLiteral("network.serverID"),
                           server.id.toString(QUuid::WithoutBraces).toUpper());
        defaults.setString(QStringLiteral("network.platformURL"), platformURL);
        defaults.setString(QStringLiteral("network.platformAccount"), QStringLiteral("demo"));
        defaults.setString(QStringLiteral("network.selectedService"), service);
        network.restart();
        for (int i = 0; i < tiles; ++i)
            root.monitor()->toggleStream(cameraID(i));

        const auto player = [&](int i) { return app.coordinator().player(QUuid::fromString(cameraID(i))); };
        // A tile plays over `port`: the player shows pictures from that entry. (The tile's own text
        // is hidden once the idle wall goes full screen.)
        const auto playsOver = [&](int i, int port) {
            CameraPlayback* p = player(i);
            return p && p->phase() == PlaybackPhase::Playing && p->currentURL() &&
                   QUrl(*p->currentURL()).port() == port;
        };
        const auto allOver = [&](int port) {
            for (int i = 0; i < tiles; ++i)
                if (!playsOver(i, port))
                    return false;
            return true;
        };
        // Both the LAN status text and all six tiles on lanRtsp must hold before the kill, each
        // within 60 s.
        if (!pumpUntil([&] { return network.status() == QStringLiteral("已连接 · 局域网 · API / RTSP"); },
                       60000) ||
            !pumpUntil([&] { return allOver(lanRtsp); }, 60000)) {
            std::fprintf(stderr, "remote-access bench: the wall did not play over the LAN entry (%s)\n",
                         qPrintable(network.status()));
            return 1;
        }
        // The kill falls anywhere in the five seconds between two re-checks, as a user's would.
        pump(5000 + QRandomGenerator::global()->bounded(5000));

        // Read before the kill, so the figure reflects the machine before the switch starts its
        // work.
        const double load = loadAverage();
        QElapsedTimer sinceKill;
        sinceKill.start();
        lan.kill();
        double statusAt = -1, firstAt = -1, lastAt = -1;
        std::vector<bool> back(tiles, false);
        int tunnelPort = -1;
        // No tile is checked until the tunnel status first appears, since the tunnel's RTSP port
        // is only known then. A tile counts once it has played over the tunnel, even if it stops
        // later, so lastAt is when the sixth tile first got there.
        pumpUntil(
            [&] {
                const double now = sinceKill.nsecsElapsed() / 1e9;
                if (statusAt < 0 && network.status() == tunnelStatus) {
                    statusAt = now;
                    tunnelPort = network.active() ? QUrl(network.active()->rtsp).port() : -1;
                }
                if (tunnelPort < 0)
                    return false;
                int playing = 0;
                for (int i = 0; i < tiles; ++i) {
                    if (!back[i] && playsOver(i, tunnelPort)) {
                        back[i] = true;
                        if (firstAt < 0)
                            firstAt = now;
                    }
                    playing += back[i] ? 1 : 0;
                }
                if (playing == tiles)
                    lastAt = now;
                return lastAt >= 0;
            },
            120000);
        // On a timeout each tile's phase, message, URL and frame count go to stderr; the figures
        // line below still prints, with -1 for each moment that never came.
        if (lastAt < 0) {
            std::fprintf(stderr,
                         "remote-access bench: not every tile back over the tunnel within 120 s (%s)\n",
                         qPrintable(network.status()));
            status = 1;
            for (int i = 0; i < tiles; ++i)
                if (CameraPlayback* p = player(i))
                    std::fprintf(stderr, "  tile %d: %s %s at %s, %d frames\n", i + 1,
                                 qPrintable(p->phaseText()), qPrintable(p->message()),
                                 qPrintable(p->currentURL().value_or(QString())), p->displayedVideoFrames());
        }
        std::printf("kill to \"%s\" %5.2f s; tiles playing over the tunnel: first %5.2f s, last %5.2f s  "
                    "(load %.1f)\n",
                    qPrintable(tunnelStatus), statusAt, firstAt, lastAt, load);
        network.setForeground(false);
    }
    pump(50); // the drivers' stops are posted
    // The shared network outlives the block's application, which was destroyed at the closing
    // brace, so its store is cleared here after the posted stops have run.
    network.setStore(nullptr);
    return status;
}

} // namespace

int main(int argc, char** argv) {
    // Line-buffered stdout, so the figures line shows at once even when the output is piped.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Playback is prepared around the application's construction, in the same order as the
    // playback bench's main.
    playback::prepareBeforeApplication();
    QGuiApplication app(argc, argv);
    playback::prepareAfterApplication();
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    return walk();
}
