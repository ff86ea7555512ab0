// The wall of the real application while the routes to the NAS go away one after the other: six
// cameras playing over the LAN entry move to the WAN entry, then to the tunnel, and back to the
// LAN once it works again and the recovery policy allows it. The route loop's waits run in
// virtual time; the players and the peers work in real time.
#include "platform/waitfor.h"
#include "screenfixture.h"

#include "../core/remoteaccesspeers.h"
#include "../playback/playbacktestsupport.h"
#include "playback/cameraplayback.h"
#include "playback/playbackenvironment.h"
#include "skiporfail.h"

#include <QElapsedTimer>
#include <QQuickStyle>
#include <QStandardPaths>

using namespace tavori;
using namespace tavori::testing;
using playback::PlaybackPhase;

class RemoteAccessWallTest : public QObject {
    Q_OBJECT

    // Every tile plays from `rtsp` (its scheme, host and port) and shows frames decoded after the
    // switch.
    static bool allPlayFrom(ScreenFixture& f, const QString& rtsp) {
        const QUrl entry(rtsp);
        const auto report = [&] {
            for (int i = 1; i <= 6; ++i)
                if (CameraPlayback* player = f.coordinator().player(QUuid::fromString(cameraID(i))))
                    qWarning("camera %d: %s %s at %s, %d frames", i, qPrintable(player->phaseText()),
                             qPrintable(player->message()),
                             qPrintable(QUrl(player->currentURL().value_or(QString())).toDisplayString()),
                             player->displayedVideoFrames());
            return false;
        };
        QHash<QUuid, int> framesAtSwitch;
        const bool switched = QTest::qWaitFor(
            [&] {
                for (int i = 1; i <= 6; ++i) {
                    const QUuid id = QUuid::fromString(cameraID(i));
                    CameraPlayback* player = f.coordinator().player(id);
                    if (!player || !player->currentURL() || player->phase() != PlaybackPhase::Playing)
                        return false;
                    const QUrl url(*player->currentURL());
                    if (url.scheme() != entry.scheme() || url.host() != entry.host() ||
                        url.port() != entry.port())
                        return false;
                    if (!framesAtSwitch.contains(id))
                        framesAtSwitch.insert(id, player->displayedVideoFrames());
                }
                return true;
            },
            60000);
        if (!switched)
            return report();
        const bool playing = QTest::qWaitFor(
            [&] {
                for (int i = 1; i <= 6; ++i) {
                    const QUuid id = QUuid::fromString(cameraID(i));
                    CameraPlayback* player = f.coordinator().player(id);
                    if (!player)
                        return false;
                    // A tile that fell behind starts a fresh session, which counts from zero.
                    int& from = framesAtSwitch[id];
                    from = std::min(from, player->displayedVideoFrames());
                    if (player->phase() != PlaybackPhase::Playing ||
                        player->displayedVideoFrames() < from + 10)
                        return false;
                    if (f.text("monitor.state." + cameraID(i)) != QStringLiteral("正在播放"))
                        return false;
                }
                return true;
            },
            30000);
        return playing || report();
    }

private slots:
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            TAVORI_SKIP_OR_FAIL("no D-Bus session with a Secret Service; run under scripts/with-session");
    }

    void wallFollowsTheRoutes() {
        MonitorNetwork& network = MonitorNetwork::shared();
        SettingsStore defaults = SettingsStore::standard();
        defaults.wipe();
        auto routeClock = std::make_shared<remoteaccess::TestClock>();
        network.setClock(routeClock);

        QTemporaryFile seedFile;
        QVERIFY(seedFile.open());
        seedFile.write(QJsonDocument(seed(QStringLiteral("pw"), 6)).toJson());
        seedFile.flush();
        remoteaccess::Peers peers;
        QVERIFY2(
            peers.start({"--seed", seedFile.fileName(), "--size", "640x360", "--preview-size", "320x180"}),
            qPrintable(peers.error));
        peers.signIn();

        MonitorServer server{QUuid::createUuid(), QStringLiteral("家庭 NAS"), peers.lanAPI(), peers.lanRTSP(),
                             QStringLiteral("admin")};
        peers.configure(defaults, server.id);
        {
            ScreenFixture f;
            QVERIFY(f.open({"tavori", "--uitest-reset"}));
            tavori::waitFor(f.app->store().upsertServer(server, QStringLiteral("pw")));
            QVERIFY(remoteaccess::pass(*routeClock, [&] { network.restart(); }));
            QTRY_VERIFY2_WITH_TIMEOUT(network.active() && network.active()->kind == QStringLiteral("局域网"),
                                      qPrintable(network.status()), 30000);

            QVERIFY(f.nextCatalogSync());
            QTRY_COMPARE_WITH_TIMEOUT(f.wall().visibleCount(), 6, 10000);
            for (int i = 1; i <= 6; ++i) {
                QTRY_VERIFY_WITH_TIMEOUT(f.item("monitor.stream." + cameraID(i)), 10000);
                QVERIFY(f.click("monitor.stream." + cameraID(i)));
            }
            QVERIFY(allPlayFrom(f, peers.lanRTSP()));
            QVERIFY(peers.lanRtsp->accepted() >= 6);
            QCOMPARE(peers.wanRtsp->accepted(), 0);

            // LAN gone, then WAN gone: the full fallback, in real seconds.
            QElapsedTimer fallback;
            fallback.start();
            peers.lanApi->close();
            peers.lanRtsp->close();
            QVERIFY(remoteaccess::nextPass(*routeClock));
            QCOMPARE(network.active()->kind, QStringLiteral("公网"));
            QVERIFY(allPlayFrom(f, peers.wanRTSP()));
            QVERIFY(peers.wanRtsp->accepted() >= 6);
            const qint64 onWan = fallback.elapsed();

            peers.wanApi->close();
            peers.wanRtsp->close();
            QVERIFY(remoteaccess::nextPass(*routeClock));
            QCOMPARE(network.status(), QStringLiteral("已连接 · Tailcat · API / RTSP"));
            const MonitorRoutePair tunnel = *network.active();
            QVERIFY(allPlayFrom(f, tunnel.rtsp));
            qInfo("fallback LAN -> WAN -> tunnel with six players: %.2f s (%.2f s to the WAN entry)",
                  fallback.elapsed() / 1000.0, onWan / 1000.0);
            const double committedAt = routeClock->uptime();

            // The LAN is back; the players stay on the tunnel until the policy allows the return.
            const QUrl tunnelEntry(tunnel.rtsp);
            QVERIFY(peers.lanApi->open() && peers.lanRtsp->open());
            while (routeClock->uptime() + 5.0 < committedAt + 60.0) {
                QVERIFY(remoteaccess::nextPass(*routeClock));
                QCOMPARE(network.active(), tunnel);
                for (int i = 1; i <= 6; ++i) {
                    CameraPlayback* player = f.coordinator().player(QUuid::fromString(cameraID(i)));
                    QVERIFY(player && player->currentURL());
                    QCOMPARE(QUrl(*player->currentURL()).port(), tunnelEntry.port());
                    // A tile that falls behind the camera on a busy machine starts again at its
                    // present on the same entry, under the buffering text; nothing else stops it.
                    QVERIFY2(player->phase() == PlaybackPhase::Playing ||
                                 (player->phase() == PlaybackPhase::Buffering &&
                                  player->message() == QStringLiteral("画面正在缓冲")),
                             qPrintable(player->phaseText() + QLatin1Char(' ') + player->message()));
                }
            }
            QVERIFY(allPlayFrom(f, tunnel.rtsp));
            const int lanConnections = peers.lanRtsp->accepted();
            QVERIFY(remoteaccess::nextPass(*routeClock));
            QCOMPARE(routeClock->uptime(), committedAt + 60.0);
            QCOMPARE(network.active()->kind, QStringLiteral("局域网"));
            QVERIFY(allPlayFrom(f, peers.lanRTSP()));
            QVERIFY(peers.lanRtsp->accepted() >= lanConnections + 6);

            network.setForeground(false);
        }
        QTest::qWait(50); // the drivers' stops are posted
        network.setStore(nullptr);
        defaults.wipe();
    }
};

int main(int argc, char* argv[]) {
    tavori::playback::prepareBeforeApplication();
    QGuiApplication app(argc, argv);
    tavori::playback::prepareAfterApplication();
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    RemoteAccessWallTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_remoteaccesswall.moc"
