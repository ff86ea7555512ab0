// The wall's stream button and quality picker, used as the user uses them, seen from both ends:
// what the tiles show, and which RTSP sessions the NAS serves. The players run on virtual time,
// which moves at the pace of real time while a session plays.
#include "screenfixture.h"

#include "../playback/playbacktestsupport.h"
#include "playback/cameraplayback.h"
#include "playback/playbackenvironment.h"

#include <QAccessible>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQuickStyle>
#include <QSignalSpy>

using namespace tavori;
using namespace tavori::testing;

namespace {

// What the NAS serves of one stream: its open client sessions, and the sessions it ever set up.
struct Served {
    int open = -1;
    int setUp = 0;
};

Served served(const ScreenFixture& f, const QString& stream) {
    const QJsonArray streams = f.sim.control("GET", "/streams").json().value("streams").toArray();
    for (const QJsonValue& entry : streams)
        if (entry.toObject().value("name").toString() == stream)
            return {entry.toObject().value("clients").toInt(),
                    int(entry.toObject().value("transports").toArray().size())};
    return {};
}

QString accessibleName(QQuickItem* item) {
    QAccessibleInterface* iface = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
    return iface ? iface->text(QAccessible::Name) : QString();
}

// Lets real time pass with virtual time standing still: libmpv and the NAS go on, while no
// timer of the program (retry, watchdog, catalog loop) can act.
bool waitInRealTime(const std::function<bool()>& done, int ms = 20000) {
    return QTest::qWaitFor(done, ms);
}

} // namespace

class TestWallStreams : public QObject {
    Q_OBJECT

    // The NAS saved as a server, and its cameras on the wall after the first sync.
    static bool syncCameras(ScreenFixture& f, int count) {
        f.addServer(QStringLiteral("pw"));
        f.clock->advance(RootViewModel::catalogInterval);
        return QTest::qWaitFor([&] { return f.wall().visibleCount() == count; }, 10000);
    }

    // The wall's controls, brought back when it went full screen while nobody touched it.
    static bool click(ScreenFixture& f, const QString& name) {
        if (f.wall().isFullscreen() && !f.click(QStringLiteral("monitor.exitFullscreen")))
            return false;
        return QTest::qWaitFor([&] { return f.item(name) != nullptr; }, 5000) && f.click(name);
    }

    // Virtual time moved on while no player has a session, so nothing of libmpv runs behind it;
    // a catalog sync under way (a real exchange with the NAS) is waited for at each step.
    static bool passWithoutSessions(ScreenFixture& f, double seconds) {
        const double end = f.clock->uptime() + seconds;
        while (f.clock->uptime() < end) {
            if (!f.catalogLoopSleeping())
                return false;
            QCoreApplication::processEvents();
            f.clock->advance(1.0 / 30.0);
        }
        return true;
    }

    // Playing, with frames on the tile, at the pace of real time.
    static bool showsFrames(ScreenFixture& f, CameraPlayback* player) {
        return test::pumpUntil(
            *f.clock,
            [&] { return player->phase() == PlaybackPhase::Playing && player->displayedVideoFrames() > 0; },
            30000);
    }

    static QString stateOf(CameraPlayback* player) {
        return player ? player->phaseText() + QLatin1Char(' ') + player->message()
                      : QStringLiteral("no player");
    }

private slots:
    // A playing camera paused with its stream button lets its session go at once and stays
    // paused, whatever happens on the wall, until it is switched on again.
    void pauseReleasesTheSession() {
        ScreenFixture f;
        f.playersOnManualClock = true;
        QVERIFY(f.start(1));
        QVERIFY(syncCameras(f, 1));
        const QString id = cameraID(1);
        QVERIFY(click(f, "monitor.stream." + id));
        CameraPlayback* player = nullptr;
        QTRY_VERIFY((player = f.coordinator().player(QUuid::fromString(id))));
        QVERIFY2(showsFrames(f, player), qPrintable(stateOf(player)));
        QVERIFY(test::pumpUntil(*f.clock, [&] { return served(f, "cam1_sub").open == 1; }));
        // A session sets up one track after another.
        const int perSession = served(f, "cam1_sub").setUp;
        QVERIFY(perSession > 0);

        QVERIFY(click(f, "monitor.stream." + id));
        QTRY_COMPARE(f.text("monitor.state." + id), QStringLiteral("已停止"));
        QTRY_VERIFY(f.item("monitor.failure." + id));
        QVERIFY(f.shownTexts().contains(QStringLiteral("已暂停拉流")));
        QCOMPARE(accessibleName(f.item("monitor.stream." + id)), QStringLiteral("开始 摄像头 1 拉流"));
        QVERIFY2(waitInRealTime([&] { return served(f, "cam1_sub").open == 0; }),
                 "the NAS still serves the paused camera");

        // Nothing wakes it: neither the watchdog's nor the retries' times, nor the wall's
        // reconnect, nor another quality. A session started by mistake would reach the NAS
        // within the real second given to it.
        QVERIFY(passWithoutSessions(f, 2 + 4 + 8 + 15 + 30 + 30 + 30));
        QVERIFY(click(f, "monitor.reconnect"));
        QVERIFY(click(f, "monitor.quality.high"));
        QTRY_VERIFY(f.item("monitor.quality.high")->property("checked").toBool());
        QTest::qWait(1000);
        QVERIFY(passWithoutSessions(f, 30));
        QCOMPARE(player->phase(), PlaybackPhase::Stopped);
        QCOMPARE(player->message(), QStringLiteral("已暂停拉流"));
        QCOMPARE(served(f, "cam1_sub").open, 0);
        QCOMPARE(served(f, "cam1_sub").setUp, perSession);
        QCOMPARE(served(f, "cam1").setUp, 0);
        if (f.wall().isFullscreen())
            QVERIFY(f.click("monitor.exitFullscreen"));
        QTRY_COMPARE(f.text("monitor.state." + id), QStringLiteral("已停止"));
        QVERIFY(f.shownTexts().contains(QStringLiteral("已暂停拉流")));

        // Switched on, it plays again in a session of its own, at the quality now chosen.
        QVERIFY(click(f, "monitor.stream." + id));
        QVERIFY2(showsFrames(f, player), qPrintable(stateOf(player)));
        QVERIFY(test::pumpUntil(*f.clock, [&] { return served(f, "cam1").open == 1; }));
        QCOMPARE(served(f, "cam1").setUp, perSession);
        QCOMPARE(served(f, "cam1_sub").open, 0);
        QTRY_COMPARE(f.text("monitor.state." + id), QStringLiteral("正在播放"));
        QCOMPARE(accessibleName(f.item("monitor.stream." + id)), QStringLiteral("停止 摄像头 1 拉流"));
    }

    // Another quality reaches the players at once: a camera with a preview stream moves its
    // session to the stream of the chosen quality and lets the old one go; a camera without one
    // plays its main stream at both and keeps its session.
    void qualityMovesTheSessions_data() {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::newRow("流畅 to 高清") << "fluid"
                                      << "high";
        QTest::newRow("高清 to 流畅") << "high"
                                      << "fluid";
    }
    void qualityMovesTheSessions() {
        QFETCH(QString, from);
        QFETCH(QString, to);
        const auto streamAt = [](const QString& quality) {
            return quality == "fluid" ? QStringLiteral("cam1_sub") : QStringLiteral("cam1");
        };
        const auto sizeAt = [](const QString& quality) {
            return quality == "fluid" ? QStringLiteral("320 × 180") : QStringLiteral("640 × 360");
        };
        ScreenFixture f;
        f.playersOnManualClock = true;
        QVERIFY(f.start(2));
        QCOMPARE(f.sim.putCamera(cameraID(2), {{"previewStreamName", ""}}).status, 200);
        QVERIFY(syncCameras(f, 2));
        if (from == "high")
            QVERIFY(click(f, "monitor.quality.high"));
        QVERIFY(click(f, "monitor.stream." + cameraID(1)));
        QVERIFY(click(f, "monitor.stream." + cameraID(2)));
        CameraPlayback* moving = nullptr;
        CameraPlayback* kept = nullptr;
        QTRY_VERIFY((moving = f.coordinator().player(QUuid::fromString(cameraID(1)))) &&
                    (kept = f.coordinator().player(QUuid::fromString(cameraID(2)))));
        const auto playing = [](CameraPlayback* player) {
            return player->phase() == PlaybackPhase::Playing && player->displayedVideoFrames() > 0;
        };
        QVERIFY2(test::pumpUntil(
                     *f.clock,
                     [&] { return playing(moving) && playing(kept) && moving->dimensions() == sizeAt(from); },
                     30000),
                 qPrintable(stateOf(moving) + " / " + stateOf(kept) + " " + moving->dimensions()));
        QVERIFY(test::pumpUntil(*f.clock, [&] {
            return served(f, streamAt(from)).open == 1 && served(f, QStringLiteral("cam2")).open == 1;
        }));
        QCOMPARE(served(f, streamAt(to)).setUp, 0);
        const int perSession = served(f, streamAt(from)).setUp;
        const int keptSetUp = served(f, QStringLiteral("cam2")).setUp;
        QSignalSpy keptPhases(kept, &CameraPlayback::phaseChanged);

        QVERIFY(click(f, "monitor.quality." + to));
        QTRY_VERIFY(f.item("monitor.quality." + to)->property("checked").toBool());
        // At once: virtual time stands still until the NAS serves the new stream alone.
        QVERIFY2(waitInRealTime([&] {
                     return served(f, streamAt(to)).open == 1 && served(f, streamAt(from)).open == 0;
                 }),
                 qPrintable(QStringLiteral("%1 open %2, %3 open %4")
                                .arg(streamAt(to))
                                .arg(served(f, streamAt(to)).open)
                                .arg(streamAt(from))
                                .arg(served(f, streamAt(from)).open)));
        QCOMPARE(served(f, streamAt(to)).setUp, perSession);
        QVERIFY2(test::pumpUntil(
                     *f.clock, [&] { return playing(moving) && moving->dimensions() == sizeAt(to); }, 30000),
                 qPrintable(stateOf(moving) + " " + moving->dimensions()));
        if (f.wall().isFullscreen())
            QVERIFY(f.click("monitor.exitFullscreen"));
        QTRY_VERIFY(f.shownTexts().contains(sizeAt(to)));
        QCOMPARE(f.text("monitor.state." + cameraID(1)), QStringLiteral("正在播放"));

        // A restart of the camera without a preview stream would have shown by now.
        QElapsedTimer waited;
        waited.start();
        QVERIFY(test::pumpUntil(*f.clock, [&] { return waited.elapsed() >= 2000; }));
        QCOMPARE(keptPhases.count(), 0);
        QCOMPARE(served(f, QStringLiteral("cam2")).open, 1);
        QCOMPARE(served(f, QStringLiteral("cam2")).setUp, keptSetUp);
        QCOMPARE(f.text("monitor.state." + cameraID(2)), QStringLiteral("正在播放"));
    }
};

int main(int argc, char* argv[]) {
    tavori::playback::prepareBeforeApplication();
    QGuiApplication app(argc, argv);
    tavori::playback::prepareAfterApplication();
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    TestWallStreams test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_wallstreams.moc"
