// A real player against a real RTSP camera, drawn through the GL path under Xvfb.
#include "platform/audiosession.h"
#include "playback/cameraplayback.h"
#include "playback/videohostview.h"
#include "playbacktestsupport.h"
#include "skiporfail.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace tavori;
using tavori::test::Cameras;
using tavori::test::Stage;

namespace {

// Prints every phase change, so a failing run shows how the player got there.
void trace(CameraPlayback& player) {
    QObject::connect(&player, &CameraPlayback::changed, &player, [&player] {
        static QString last;
        const QString line = playback::rawValue(player.phase()) + QLatin1Char(' ') + player.message();
        if (line != last)
            qInfo("phase %s", qPrintable(line));
        last = line;
    });
}

// An HTTP camera that answers and then sends nothing but MPEG-TS filler packets, a few a second:
// libmpv goes on reading and waiting for a picture for as long as it runs, so nothing but the
// first-frame time-out can end the attempt, however far virtual time runs ahead.
class FillerCamera : public QObject {
public:
    FillerCamera() {
        server_.listen(QHostAddress::LocalHost);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                socket->write("HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\n\r\n");
                clients_ << socket;
            }
        });
        QByteArray filler(188, char(0xff));
        filler[0] = 0x47;
        filler[1] = 0x1f;
        filler[3] = 0x10;
        connect(&timer_, &QTimer::timeout, this, [this, filler] {
            for (const auto& client : std::as_const(clients_))
                if (client)
                    client->write(filler);
        });
        timer_.start(100);
    }
    bool isListening() const { return server_.isListening(); }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/cam.ts").arg(server_.serverPort()); }

private:
    QTcpServer server_;
    QTimer timer_;
    QList<QPointer<QTcpSocket>> clients_;
};

bool near(QColor c, int r, int g, int b) {
    return std::abs(c.red() - r) <= 40 && std::abs(c.green() - g) <= 40 && std::abs(c.blue() - b) <= 40;
}

// The cameras show red over blue.
void verifyUpright(const QImage& image) {
    QVERIFY(!image.isNull());
    const QColor top = image.pixelColor(image.width() / 2, image.height() / 4);
    const QColor bottom = image.pixelColor(image.width() / 2, image.height() * 3 / 4);
    QVERIFY2(near(top, 255, 0, 0), qPrintable(top.name()));
    QVERIFY2(near(bottom, 0, 0, 255), qPrintable(bottom.name()));
}

} // namespace

class CameraPlaybackTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (withoutGl())
            return;
        cameras_ = std::make_unique<Cameras>(QStringList{"front", "yard", "side", "gate", "porch"});
        if (!cameras_->isReady())
            TAVORI_SKIP_OR_FAIL(qPrintable("the NAS simulator does not run here: " + cameras_->error()));
    }

    // A display that cannot make a GL context (here: Qt's platform without OpenGL, in a child
    // run of this case) fails every start with its text and never tries again.
    void withoutGlEveryStartFailsForGood() {
        if (!withoutGl()) {
            QProcess child;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("minimal"));
            child.setProcessEnvironment(env);
            child.setProcessChannelMode(QProcess::MergedChannels);
            child.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("withoutGlEveryStartFailsForGood")});
            QVERIFY(child.waitForFinished(60000));
            const QByteArray output = child.readAll();
            QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
            QVERIFY2(output.contains("PASS   : CameraPlaybackTest::withoutGlEveryStartFailsForGood()"),
                     output.constData());
            return;
        }
        auto clock = std::make_shared<ManualClock>();
        CameraPlayback player(clock);
        trace(player);
        const QString canvasFailure = QStringLiteral("此设备无法创建视频显示画布。");
        auto failedForGood = [&] {
            QCOMPARE(player.phase(), PlaybackPhase::Failed);
            QCOMPARE(player.message(), canvasFailure);
            QCOMPARE(clock->pendingTimers(), 0);
            clock->advance(100);
            QCOMPARE(player.phase(), PlaybackPhase::Failed);
            QCOMPARE(player.message(), canvasFailure);
        };
        player.start(QStringLiteral("rtsp://127.0.0.1:1/cam"));
        failedForGood();
        player.setStreamEnabled(false);
        QCOMPARE(player.message(), QStringLiteral("已暂停拉流"));
        player.setStreamEnabled(true);
        failedForGood();
        player.reconnect();
        failedForGood();
    }

    void playsToPlayingAndDrawsUpright() {
        Stage stage;
        CameraPlayback player;
        trace(player);
        QSignalSpy phases(&player, &CameraPlayback::phaseChanged);
        QStringList sizes;
        connect(&player, &CameraPlayback::dimensionsChanged, this, [&] { sizes << player.dimensions(); });
        int framesWhenPlaying = -1;
        connect(&player, &CameraPlayback::phaseChanged, this, [&] {
            if (player.phase() == PlaybackPhase::Playing && framesWhenPlaying < 0)
                framesWhenPlaying = player.displayedVideoFrames();
        });
        stage.host->bind(&player);
        player.start(cameras_->url("front"));
        QCOMPARE(player.phase(), PlaybackPhase::Connecting);
        QTRY_COMPARE_WITH_TIMEOUT(player.phase(), PlaybackPhase::Playing, 15000);
        QVERIFY(!player.hasMessage());
        // The first frame is counted as it is shown, not at the next watchdog tick.
        QCOMPARE(framesWhenPlaying, 1);
        QTRY_COMPARE_WITH_TIMEOUT(player.dimensions(), QStringLiteral("320 × 240"), 5000);
        // Width and height come one at a time; the size is published once both are known.
        QCOMPARE(sizes, QStringList{QStringLiteral("320 × 240")});
        QTRY_VERIFY_WITH_TIMEOUT(player.displayedVideoFrames() > 10, 5000);
        QCOMPARE(player.frameSize(), QSize(320, 240));

        verifyUpright(player.frameImage());
        // What the window shows, not only what the framebuffer holds.
        QTest::qWait(100);
        verifyUpright(stage.window.grabWindow());

        // The same address again while playing changes nothing.
        phases.clear();
        player.start(cameras_->url("front"));
        QCOMPARE(phases.count(), 0);
        QCOMPARE(player.phase(), PlaybackPhase::Playing);

        player.stop();
        QCOMPARE(player.phase(), PlaybackPhase::Stopped);
        QVERIFY(!player.hasMessage());
        QCOMPARE(player.frameTexture(), 0u);
        // After a stop the same address starts a fresh session.
        player.start(cameras_->url("front"));
        QCOMPARE(player.phase(), PlaybackPhase::Connecting);
        QTRY_COMPARE_WITH_TIMEOUT(player.phase(), PlaybackPhase::Playing, 15000);
    }

    // A session takes nothing from the user's own libmpv configuration (here one that turns the
    // picture upside down) and writes nothing on the terminal: not its status, not the address
    // it plays with the password in it, not what it finds missing while probing for hardware
    // decoders. A child run of a playing case shows only the test's own lines.
    void sessionsIgnoreTheUsersConfigurationAndPrintNothing() {
        QTemporaryDir config;
        QVERIFY(config.isValid());
        QVERIFY(QDir(config.path()).mkpath(QStringLiteral("mpv")));
        QFile file(config.filePath(QStringLiteral("mpv/mpv.conf")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("vf=vflip\n");
        file.close();
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        const QString run = QStringLiteral("playsToPlayingAndDrawsUpright");
        child.start(QCoreApplication::applicationFilePath(), {run});
        QVERIFY(child.waitForFinished(120000));
        const QString output = QString::fromUtf8(child.readAll());
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, qPrintable(output));
        QVERIFY2(output.contains(QStringLiteral("PASS   : CameraPlaybackTest::%1()").arg(run)),
                 qPrintable(output));
        static const QRegularExpression ownLine(
            QStringLiteral("^(\\*{9}.*|Config: .*|Totals: .*|PASS   : .*|QINFO  : .*|QDEBUG : .*|$)"));
        for (const QString& line : output.split(QLatin1Char('\n')))
            QVERIFY2(ownLine.match(line).hasMatch(), qPrintable(line));
        QVERIFY(!output.contains(QString::fromLatin1(QUrl::toPercentEncoding(Cameras::password))));
        QVERIFY(!output.contains(Cameras::password));
    }

    // The store keeps an address's scheme as it was written; the libraries below match it case by case.
    void addressSchemeInAnyCasePlays_data() {
        QTest::addColumn<QString>("scheme");
        QTest::newRow("lower") << QStringLiteral("rtsp");
        QTest::newRow("upper") << QStringLiteral("RTSP");
        QTest::newRow("mixed") << QStringLiteral("Rtsp");
    }
    void addressSchemeInAnyCasePlays() {
        QFETCH(QString, scheme);
        Stage stage;
        CameraPlayback player;
        trace(player);
        stage.host->bind(&player);
        const QString address = cameras_->url("yard");
        QVERIFY(address.startsWith(QStringLiteral("rtsp:")));
        player.start(scheme + address.mid(4));
        QCOMPARE(player.currentURL(), scheme + address.mid(4));
        QTRY_COMPARE_WITH_TIMEOUT(player.phase(), PlaybackPhase::Playing, 15000);
    }

    // What the tile and the full-screen view show over the picture, per phase: the text where
    // there is no message, the spinner and the failure overlay.
    void busyAndFailedFollowThePhase_data() {
        QTest::addColumn<PlaybackPhase>("phase");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<bool>("failed");
        QTest::newRow("idle") << PlaybackPhase::Idle << "尚未连接" << false << false;
        QTest::newRow("connecting") << PlaybackPhase::Connecting << "正在连接" << true << false;
        QTest::newRow("playing") << PlaybackPhase::Playing << "正在播放" << false << false;
        QTest::newRow("buffering") << PlaybackPhase::Buffering << "缓冲中" << false << false;
        QTest::newRow("reconnecting") << PlaybackPhase::Reconnecting << "正在重连" << true << false;
        QTest::newRow("failed") << PlaybackPhase::Failed << "连接失败" << false << true;
        QTest::newRow("stopped") << PlaybackPhase::Stopped << "已停止" << false << true;
    }
    void busyAndFailedFollowThePhase() {
        QFETCH(PlaybackPhase, phase);
        QTEST(playback::displayText(phase), "text");
        QTEST(playback::isBusy(phase), "busy");
        QTEST(playback::isFailed(phase), "failed");
    }

    void unseenPlayerConsumesFramesAndPlaysOnceShown() {
        auto clock = std::make_shared<ManualClock>();
        CameraPlayback player(clock);
        trace(player);
        VideoHostView offscreenHost; // in no window
        offscreenHost.setSize(QSizeF(320, 240));
        offscreenHost.bind(&player);
        player.start(cameras_->url("front"));
        // Longer than the first-frame time-out in virtual time, while real frames arrive: not
        // a single phase change, not even a retry that ends before it is looked at.
        QList<PlaybackPhase> phases;
        connect(&player, &CameraPlayback::phaseChanged, this, [&] { phases << player.phase(); });
        QVERIFY(!test::pumpUntil(
            *clock, [&] { return player.phase() != PlaybackPhase::Connecting; }, 3000));
        tavori::test::advanceInSteps(*clock, 40);
        QCOMPARE(phases, QList<PlaybackPhase>{});
        QCOMPARE(player.phase(), PlaybackPhase::Connecting);
        QCOMPARE(player.displayedVideoFrames(), 0);

        Stage stage;
        stage.host->bind(&player);
        QVERIFY(test::pumpUntil(*clock, [&] { return player.phase() == PlaybackPhase::Playing; }));
    }

    void stallBuffersThenReconnectsAndRecovers() {
        auto clock = std::make_shared<ManualClock>();
        Stage stage;
        CameraPlayback player(clock);
        trace(player);
        double reconnectingSince = 0;
        connect(&player, &CameraPlayback::phaseChanged, this, [&] {
            if (player.phase() == PlaybackPhase::Reconnecting)
                reconnectingSince = clock->uptime();
        });
        stage.host->bind(&player);
        player.start(cameras_->url("yard"));
        QVERIFY(test::pumpUntil(*clock, [&] { return player.phase() == PlaybackPhase::Playing; }));

        // Frames already on their way are drawn in real time: buffering is seen at the pace of
        // real time, and only then, with nothing more to come, may virtual time run ahead.
        auto stallUntilReconnect = [&] {
            QVERIFY(cameras_->stall("yard"));
            QVERIFY(test::pumpUntil(
                *clock, [&] { return player.phase() == PlaybackPhase::Buffering; }, 15000));
            QCOMPARE(player.message(), QStringLiteral("画面正在缓冲"));
            // Buffering shows after a gap of 4 s, the reconnect after 20 s.
            const double bufferingAt = clock->uptime();
            while (player.phase() != PlaybackPhase::Reconnecting && clock->uptime() - bufferingAt < 25)
                tavori::test::advanceInSteps(*clock, 1.0 / 30.0);
            QCOMPARE(player.phase(), PlaybackPhase::Reconnecting);
            QVERIFY2(clock->uptime() - bufferingAt > 15 && clock->uptime() - bufferingAt < 19.5,
                     qPrintable(QString::number(clock->uptime() - bufferingAt)));
            QCOMPARE(player.message(), QStringLiteral("画面暂时停止，正在恢复连接，2 秒后重试"));
            QCOMPARE(player.frameTexture(), 0u);
        };
        stallUntilReconnect();
        if (QTest::currentTestFailed()) {
            cameras_->resume("yard");
            return;
        }

        QVERIFY(cameras_->resume("yard"));
        tavori::test::advanceTo(*clock, reconnectingSince + 1.95);
        QCOMPARE(player.phase(), PlaybackPhase::Reconnecting);
        tavori::test::advanceTo(*clock, reconnectingSince + 2);
        QCOMPARE(player.phase(), PlaybackPhase::Connecting);
        QVERIFY(test::pumpUntil(*clock, [&] { return player.phase() == PlaybackPhase::Playing; }));
        QVERIFY(!player.hasMessage());

        // More than 12 s of steady video (virtual time, however slowly real time lets it pass)
        // start the back-off again: the next stall waits 2 s, not 4.
        const double playingAt = clock->uptime();
        QVERIFY(test::pumpUntil(
            *clock,
            [&] { return player.phase() != PlaybackPhase::Playing || clock->uptime() - playingAt > 13; },
            40000));
        QCOMPARE(player.phase(), PlaybackPhase::Playing);
        stallUntilReconnect();
        QVERIFY(cameras_->resume("yard"));
    }

    // A short stall shows buffering with its message, which the watchdog puts back on every tick
    // while the gap lasts; the first new frame after it plays on with no message left.
    void shortStallBuffersAndTheNextFrameClearsTheMessage() {
        const QString stream = QStringLiteral("side");
        auto clock = std::make_shared<ManualClock>();
        Stage stage;
        CameraPlayback player(clock);
        trace(player);
        stage.host->bind(&player);
        player.start(cameras_->url(stream));
        QVERIFY(test::pumpUntil(*clock, [&] { return player.phase() == PlaybackPhase::Playing; }));
        QList<PlaybackPhase> phases;
        connect(&player, &CameraPlayback::phaseChanged, this, [&] { phases << player.phase(); });

        QVERIFY(cameras_->stall(stream));
        const bool buffering =
            test::pumpUntil(*clock, [&] { return player.phase() == PlaybackPhase::Buffering; });
        if (buffering) {
            QCOMPARE(player.message(), QStringLiteral("画面正在缓冲"));
            // Another text in between (a refused sound switch) gives way at the next tick.
            int switches = 0;
            while (player.message() == QStringLiteral("画面正在缓冲") && switches < 4000)
                player.setMuted(++switches % 2 == 0);
            QCOMPARE(player.message(), QStringLiteral("无法更新声音设置，请重连后再试。"));
            QVERIFY(test::pumpUntil(
                *clock, [&] { return player.message() == QStringLiteral("画面正在缓冲"); }, 3000));
        }
        QVERIFY(cameras_->resume(stream));
        QVERIFY(buffering);
        QVERIFY(test::pumpUntil(*clock, [&] { return player.phase() == PlaybackPhase::Playing; }));
        QVERIFY2(!player.hasMessage(), qPrintable(player.message()));
        QCOMPARE(phases, (QList<PlaybackPhase>{PlaybackPhase::Buffering, PlaybackPhase::Playing}));
    }

    // A server that pauses for less than the stall gap sends on with its timestamps moved
    // forward over the pause. Every tile must be live again within seconds, not wait out the
    // jump and then play the past while saying it plays.
    void everyTileIsLiveAgainSoonAfterAShortStall() {
        auto clock = std::make_shared<ManualClock>();
        QQuickWindow window;
        window.resize(320, 240);
        const QStringList streams{"front", "yard", "front", "yard"};
        std::vector<std::unique_ptr<CameraPlayback>> players;
        for (int i = 0; i < streams.size(); ++i) {
            auto* host = new VideoHostView(window.contentItem());
            host->setPosition(QPointF((i % 2) * 160, (i / 2) * 120));
            host->setSize(QSizeF(160, 120));
            players.push_back(std::make_unique<CameraPlayback>(clock));
            host->bind(players.back().get());
        }
        window.show();
        for (int i = 0; i < streams.size(); ++i)
            players[std::size_t(i)]->start(cameras_->url(streams[i]));
        auto all = [&](PlaybackPhase phase) {
            return std::all_of(players.begin(), players.end(), [&](auto& p) { return p->phase() == phase; });
        };
        QVERIFY(test::pumpUntil(*clock, [&] { return all(PlaybackPhase::Playing); }));

        auto stallAll = [&](bool stalled) {
            for (const QString& stream : {QStringLiteral("front"), QStringLiteral("yard")})
                QVERIFY(stalled ? cameras_->stall(stream) : cameras_->resume(stream));
        };
        // Live means frames at the camera's pace, and a stall of the camera seen at once.
        // Frame counts over the last 3 s of virtual time, sampled at every pump step.
        std::vector<std::vector<std::pair<double, int>>> history(players.size());
        auto liveForThreeSeconds = [&] {
            bool live = true;
            for (std::size_t i = 0; i < players.size(); ++i) {
                auto& h = history[i];
                h.emplace_back(clock->uptime(), players[i]->displayedVideoFrames());
                while (h.size() > 1 && h[1].first <= clock->uptime() - 3)
                    h.erase(h.begin());
                live = live && players[i]->phase() == PlaybackPhase::Playing &&
                       h.front().first <= clock->uptime() - 3 && h.back().second - h.front().second >= 50;
            }
            return live;
        };

        // A pause of 15 s, in real time so that the camera's clock moves on over it.
        stallAll(true);
        const double pausedAt = clock->uptime();
        QVERIFY(test::pumpUntil(
            *clock, [&] { return clock->uptime() - pausedAt >= 15; }, 30000));
        for (auto& p : players)
            QCOMPARE(p->phase(), PlaybackPhase::Buffering);
        stallAll(false);
        const bool liveAgain = test::pumpUntil(*clock, liveForThreeSeconds, 9000);
        for (std::size_t i = 0; i < players.size(); ++i)
            qInfo("tile %d: %s, %d frames in the last %.1f s", int(i), qPrintable(players[i]->phaseText()),
                  history[i].back().second - history[i].front().second,
                  history[i].back().first - history[i].front().first);
        QVERIFY(liveAgain);

        // A tile that plays the past shows the next stall only once its backlog of the 15 s pause
        // has played. A live one shows it after the 4 s gap and the frames still on their way,
        // which on a busy machine take a few seconds more.
        stallAll(true);
        const double stalledAt = clock->uptime();
        const bool bufferingSoon = test::pumpUntil(
            *clock, [&] { return all(PlaybackPhase::Buffering); }, 30000);
        stallAll(false);
        QVERIFY(bufferingSoon);
        QVERIFY2(clock->uptime() - stalledAt < 10, qPrintable(QString::number(clock->uptime() - stalledAt)));
    }

    void failuresFollowTheRetryScheduleThenFail_data() {
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("wrongPassword");
        QTest::newRow("wrong credentials") << QStringLiteral("视频连接已中断") << true;
        QTest::newRow("refused connection") << QStringLiteral("视频连接已中断") << false;
    }
    void failuresFollowTheRetryScheduleThenFail() {
        QFETCH(QString, reason);
        QFETCH(bool, wrongPassword);
        auto clock = std::make_shared<ManualClock>();
        Stage stage;
        CameraPlayback player(clock);
        trace(player);
        stage.host->bind(&player);
        const QString url = wrongPassword ? cameras_->url("front", Cameras::user, QStringLiteral("wrong"))
                                          : QStringLiteral("rtsp://127.0.0.1:1/cam");
        int attempts = 0;
        double reconnectingSince = 0;
        connect(&player, &CameraPlayback::phaseChanged, this, [&] {
            if (player.phase() == PlaybackPhase::Connecting)
                ++attempts;
            if (player.phase() == PlaybackPhase::Reconnecting)
                reconnectingSince = clock->uptime();
        });
        player.start(url);
        for (int delay : {2, 4, 8, 15, 30, 30}) {
            const int before = attempts;
            // libmpv fails the attempt in real time; virtual time only follows it.
            QVERIFY(test::pumpUntil(
                *clock, [&] { return player.phase() == PlaybackPhase::Reconnecting; }, 10000));
            QCOMPARE(player.message(), reason + QStringLiteral("，%1 秒后重试").arg(delay));
            // The wait holds no session, so it runs in virtual time alone, counted from the
            // failure (which may have come in the middle of a step).
            tavori::test::advanceTo(*clock, reconnectingSince + delay - 0.05);
            QCOMPARE(player.phase(), PlaybackPhase::Reconnecting);
            QCOMPARE(attempts, before);
            tavori::test::advanceTo(*clock, reconnectingSince + delay);
            QCOMPARE(player.phase(), PlaybackPhase::Connecting);
            QVERIFY2(!player.hasMessage(), qPrintable(player.message()));
            QCOMPARE(attempts, before + 1);
        }
        // The seventh failure is the last: no further wait, no further attempt.
        QVERIFY(test::pumpUntil(
            *clock, [&] { return player.phase() != PlaybackPhase::Connecting; }, 10000));
        QCOMPARE(player.phase(), PlaybackPhase::Failed);
        QCOMPARE(player.message(), QStringLiteral("连接持续失败，请检查网络和视频源后重连。"));
        tavori::test::advanceInSteps(*clock, 60);
        QCOMPARE(player.phase(), PlaybackPhase::Failed);
        QCOMPARE(attempts, 7);

        // Starting it again begins a fresh back-off.
        player.start(url);
        QCOMPARE(player.phase(), PlaybackPhase::Connecting);
        QVERIFY(test::pumpUntil(
            *clock, [&] { return player.phase() == PlaybackPhase::Reconnecting; }, 10000));
        QCOMPARE(player.message(), reason + QStringLiteral("，2 秒后重试"));
    }

    void malformedAddressFailsAtOnce_data() {
        QTest::addColumn<QString>("address");
        QTest::newRow("ftp") << QStringLiteral("ftp://127.0.0.1/cam");
        QTest::newRow("no host") << QStringLiteral("rtsp:///cam");
        QTest::newRow("no scheme") << QStringLiteral("127.0.0.1/cam");
        QTest::newRow("empty") << QString();
    }
    void malformedAddressFailsAtOnce() {
        QFETCH(QString, address);
        auto clock = std::make_shared<ManualClock>();
        CameraPlayback player(clock);
        trace(player);
        player.start(address);
        QCOMPARE(player.phase(), PlaybackPhase::Failed);
        QCOMPARE(player.message(), QStringLiteral("视频地址格式不正确。"));
        QCOMPARE(clock->pendingTimers(), 0);
        clock->advance(100);
        QCOMPARE(player.phase(), PlaybackPhase::Failed);
    }

    // Every scheme a camera may be reached by is tried, in any case; it fails, if at all, at the
    // connection (nothing listens on port 1), never as a malformed address.
    void playableSchemesAreTried_data() {
        QTest::addColumn<QString>("address");
        for (const char* scheme : {"rtsp", "rtsps", "http", "https", "HTTPS"})
            QTest::newRow(scheme) << QStringLiteral("%1://127.0.0.1:1/cam").arg(QLatin1String(scheme));
    }
    void playableSchemesAreTried() {
        QFETCH(QString, address);
        auto clock = std::make_shared<ManualClock>();
        CameraPlayback player(clock);
        trace(player);
        player.start(address);
        QCOMPARE(player.phase(), PlaybackPhase::Connecting);
        QVERIFY(!player.hasMessage());
        player.stop();
    }

    void streamWithoutPictureTimesOutWithoutFirstFrame() {
        FillerCamera camera;
        QVERIFY(camera.isListening());
        auto clock = std::make_shared<ManualClock>();
        Stage stage;
        CameraPlayback player(clock);
        trace(player);
        stage.host->bind(&player);
        player.start(camera.url());
        tavori::test::advanceInSteps(*clock, 29.9);
        QCOMPARE(player.phase(), PlaybackPhase::Connecting);
        tavori::test::advanceInSteps(*clock, 0.9);
        QCOMPARE(player.phase(), PlaybackPhase::Reconnecting);
        QCOMPARE(player.message(), QStringLiteral("暂未收到可播放的视频画面，2 秒后重试"));
    }

    // The first-frame time-out counts from the moment the surface is seen where it is now.
    void firstFrameClockStartsWhenSeen_data() {
        QTest::addColumn<bool>("moved");
        QTest::newRow("hidden host shown again") << false;
        QTest::newRow("moved to another host") << true;
    }
    void firstFrameClockStartsWhenSeen() {
        QFETCH(bool, moved);
        FillerCamera camera;
        QVERIFY(camera.isListening());
        auto clock = std::make_shared<ManualClock>();
        Stage first;
        Stage second;
        CameraPlayback player(clock);
        trace(player);
        first.host->bind(&player);
        if (!moved)
            first.host->setVisible(false);
        player.start(camera.url());
        tavori::test::advanceInSteps(*clock, moved ? 20 : 40);
        QCOMPARE(player.phase(), PlaybackPhase::Connecting);
        if (moved)
            second.host->bind(&player);
        else
            first.host->setVisible(true);
        tavori::test::advanceInSteps(*clock, 29.9);
        QCOMPARE(player.phase(), PlaybackPhase::Connecting);
        tavori::test::advanceInSteps(*clock, 0.9);
        QCOMPARE(player.phase(), PlaybackPhase::Reconnecting);
        QCOMPARE(player.message(), QStringLiteral("暂未收到可播放的视频画面，2 秒后重试"));
    }

    // Steady video resets the back-off only after 12 s in which it was seen where it is now and
    // went on without a gap: video that was hidden, moved or buffering in between has not proven
    // the connection yet.
    void steadyRunStartsAgainWhenSeen_data() {
        QTest::addColumn<QString>("interruption");
        QTest::newRow("hidden a while") << "hidden";
        QTest::newRow("moved to another host") << "moved";
        QTest::newRow("buffering a while") << "buffering";
    }
    void steadyRunStartsAgainWhenSeen() {
        QFETCH(QString, interruption);
        const QString stream = QStringLiteral("side");
        auto clock = std::make_shared<ManualClock>();
        Stage first;
        Stage second;
        CameraPlayback player(clock);
        trace(player);
        double reconnectingSince = 0;
        connect(&player, &CameraPlayback::phaseChanged, this, [&] {
            if (player.phase() == PlaybackPhase::Reconnecting)
                reconnectingSince = clock->uptime();
        });
        first.host->bind(&player);
        auto since = [&](double t) { return clock->uptime() - t; };

        // One failed attempt first, so that the back-off stands at its second step.
        QVERIFY(cameras_->drop(stream));
        player.start(cameras_->url(stream));
        QVERIFY(test::pumpUntil(*clock, [&] { return player.phase() == PlaybackPhase::Reconnecting; }));
        QCOMPARE(player.message(), QStringLiteral("视频连接已中断，2 秒后重试"));
        QVERIFY(cameras_->resume(stream));
        tavori::test::advanceTo(*clock, reconnectingSince + 2);
        QVERIFY(test::pumpUntil(*clock, [&] { return player.phase() == PlaybackPhase::Playing; }));

        const double playingAt = clock->uptime();
        if (interruption == "moved") {
            QVERIFY(test::pumpUntil(
                *clock, [&] { return since(playingAt) > 10.5; }, 40000));
            second.host->bind(&player);
        } else if (interruption == "hidden") {
            QVERIFY(test::pumpUntil(*clock, [&] { return since(playingAt) > 2; }));
            first.host->setVisible(false);
            tavori::test::advanceInSteps(*clock, 13);
            first.host->setVisible(true);
        } else {
            QVERIFY(test::pumpUntil(*clock, [&] { return since(playingAt) > 2; }));
            QVERIFY(cameras_->stall(stream));
            const bool buffering =
                test::pumpUntil(*clock, [&] { return player.phase() == PlaybackPhase::Buffering; });
            QVERIFY(cameras_->resume(stream));
            QVERIFY(buffering);
            QVERIFY(test::pumpUntil(*clock, [&] { return player.phase() == PlaybackPhase::Playing; }));
        }
        // More than 12 s after the first frame, less than 12 s after the interruption.
        const double seenAt = clock->uptime();
        QVERIFY(test::pumpUntil(
            *clock, [&] { return since(seenAt) > 2.5 && since(playingAt) > 13; }, 40000));
        QVERIFY2(since(seenAt) < 8, qPrintable(QString::number(since(seenAt))));
        QCOMPARE(player.phase(), PlaybackPhase::Playing);

        QVERIFY(cameras_->stall(stream));
        const bool buffering =
            test::pumpUntil(*clock, [&] { return player.phase() == PlaybackPhase::Buffering; });
        const double bufferingAt = clock->uptime();
        while (buffering && player.phase() != PlaybackPhase::Reconnecting && since(bufferingAt) < 25)
            tavori::test::advanceInSteps(*clock, 1.0 / 30.0);
        QVERIFY(cameras_->resume(stream));
        QVERIFY(buffering);
        QCOMPARE(player.message(), QStringLiteral("画面暂时停止，正在恢复连接，4 秒后重试"));
    }

    // Switching the stream off and on, or reconnecting, begins the back-off from its first step.
    void freshBackOffAfterASwitch_data() {
        QTest::addColumn<bool>("reconnect");
        QTest::newRow("stream switched off and on") << false;
        QTest::newRow("reconnected") << true;
    }
    void freshBackOffAfterASwitch() {
        QFETCH(bool, reconnect);
        auto clock = std::make_shared<ManualClock>();
        Stage stage;
        CameraPlayback player(clock);
        trace(player);
        double reconnectingSince = 0;
        connect(&player, &CameraPlayback::phaseChanged, this, [&] {
            if (player.phase() == PlaybackPhase::Reconnecting)
                reconnectingSince = clock->uptime();
        });
        stage.host->bind(&player);
        player.start(QStringLiteral("rtsp://127.0.0.1:1/cam"));
        for (int delay : {2, 4}) {
            QVERIFY(test::pumpUntil(*clock, [&] { return player.phase() == PlaybackPhase::Reconnecting; }));
            QCOMPARE(player.message(), QStringLiteral("视频连接已中断，%1 秒后重试").arg(delay));
            tavori::test::advanceTo(*clock, reconnectingSince + delay);
            QCOMPARE(player.phase(), PlaybackPhase::Connecting);
        }
        if (reconnect) {
            player.reconnect();
        } else {
            player.setStreamEnabled(false);
            player.setStreamEnabled(true);
        }
        QCOMPARE(player.phase(), PlaybackPhase::Connecting);
        QVERIFY(test::pumpUntil(*clock, [&] { return player.phase() == PlaybackPhase::Reconnecting; }));
        QCOMPARE(player.message(), QStringLiteral("视频连接已中断，2 秒后重试"));
    }

    // A tile laid out smaller than a pixel has no drawable: every draw fails, and the player
    // tries again rather than stay black, at the twelfth failure in a row. A good draw in between
    // starts the count again. The draws fail before libmpv is asked, so the display-link ticks
    // may run in virtual time alone.
    void drawsThatKeepFailingRetry() {
        auto clock = std::make_shared<ManualClock>();
        Stage stage;
        const QSizeF tiny(0.3, 0.3);
        stage.host->setSize(tiny);
        CameraPlayback player(clock);
        trace(player);
        stage.host->bind(&player);
        player.start(cameras_->url("front"));
        auto failDraws = [&](int count) {
            for (int i = 0; i < count; ++i)
                clock->advance(1.0 / 30.0 + 1e-6);
        };
        failDraws(11);
        QCOMPARE(player.phase(), PlaybackPhase::Connecting);
        // A good draw: the host at a real size for one tick.
        stage.host->setSize(QSizeF(320, 240));
        failDraws(1);
        stage.host->setSize(tiny);
        failDraws(11);
        QCOMPARE(player.phase(), PlaybackPhase::Connecting);
        QVERIFY(!player.hasMessage());
        failDraws(1);
        QCOMPARE(player.phase(), PlaybackPhase::Reconnecting);
        QCOMPARE(player.message(), QStringLiteral("视频画面暂时无法显示，2 秒后重试"));
    }

    // A direct camera that accepts the connection and then never answers ends the attempt after
    // libmpv's 15 s network time-out, in real time, long before the 30 s first-frame time-out.
    void silentCameraTimesOutOnTheNetwork() {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        QList<QTcpSocket*> held;
        connect(&silent, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket* socket = silent.nextPendingConnection())
                held << socket;
        });
        auto clock = std::make_shared<ManualClock>();
        Stage stage;
        CameraPlayback player(clock);
        trace(player);
        stage.host->bind(&player);
        QElapsedTimer real;
        real.start();
        player.start(QStringLiteral("http://127.0.0.1:%1/cam.ts").arg(silent.serverPort()));
        QVERIFY(test::pumpUntil(
            *clock, [&] { return player.phase() != PlaybackPhase::Connecting; }, 60000));
        QCOMPARE(player.message(), QStringLiteral("视频连接已中断，2 秒后重试"));
        QVERIFY2(real.elapsed() > 13000, qPrintable(QString::number(real.elapsed())));
        QVERIFY(!held.isEmpty());
    }

    // The NAS sees the stream asked for over the RTSP connection itself (interleaved TCP), which
    // crosses NAT and the tunnel, at every session: the first and each one after it.
    void rtspGoesOverTcp() {
        const QString stream = QStringLiteral("gate");
        auto clock = std::make_shared<ManualClock>();
        Stage stage;
        CameraPlayback player(clock);
        trace(player);
        stage.host->bind(&player);
        player.start(cameras_->url(stream));
        QVERIFY(test::pumpUntil(*clock, [&] { return player.phase() == PlaybackPhase::Playing; }));
        player.reconnect();
        QVERIFY(test::pumpUntil(*clock, [&] { return player.phase() == PlaybackPhase::Playing; }));
        QCOMPARE(cameras_->transports(stream), (QStringList{"tcp", "tcp"}));
    }

    // The sound the user chose holds in the running session and in every session after it, a
    // reconnect's or a retry's, as libmpv's own mute and audio track say.
    void soundChoiceHoldsInEveryNewSession_data() {
        QTest::addColumn<QString>("unmuted");
        QTest::addColumn<bool>("retry");
        QTest::newRow("never unmuted, reconnected") << "never" << false;
        QTest::newRow("unmuted before the start, reconnected") << "before" << false;
        QTest::newRow("unmuted before the start, retried") << "before" << true;
        QTest::newRow("unmuted while playing, reconnected") << "playing" << false;
        QTest::newRow("unmuted while playing, retried") << "playing" << true;
        QTest::newRow("unmuted before the start, muted while playing") << "muted again" << false;
    }
    void soundChoiceHoldsInEveryNewSession() {
        QFETCH(QString, unmuted);
        QFETCH(bool, retry);
        const QString stream = QStringLiteral("porch");
        auto clock = std::make_shared<ManualClock>();
        Stage stage;
        CameraPlayback player(clock);
        trace(player);
        double reconnectingSince = 0;
        connect(&player, &CameraPlayback::phaseChanged, this, [&] {
            if (player.phase() == PlaybackPhase::Reconnecting)
                reconnectingSince = clock->uptime();
        });
        stage.host->bind(&player);
        if (unmuted == "before" || unmuted == "muted again")
            player.setMuted(false);
        player.start(cameras_->url(stream));
        QVERIFY(test::pumpUntil(*clock, [&] { return player.phase() == PlaybackPhase::Playing; }));
        const bool muted = unmuted == "never" || unmuted == "muted again";
        // What libmpv's core has now: its mute flag and its audio track choice.
        auto verifySound = [&] {
            test::MpvPeer peer(player.createSessionClient());
            QVERIFY(peer.isOpen());
            peer.observe("mute", MPV_FORMAT_FLAG);
            peer.observe("options/aid", MPV_FORMAT_STRING);
            QVERIFY(test::pumpUntil(
                *clock, [&] { return peer.value("mute") && peer.text("options/aid"); }, 5000));
            QCOMPARE(*peer.value("mute"), muted ? 1.0 : 0.0);
            QCOMPARE(*peer.text("options/aid"), muted ? QStringLiteral("no") : QStringLiteral("auto"));
        };
        if (unmuted == "playing" || unmuted == "muted again") {
            player.setMuted(muted);
            QCOMPARE(player.isMuted(), muted);
            verifySound();
            if (QTest::currentTestFailed())
                return;
        }
        if (retry) {
            QVERIFY(cameras_->drop(stream));
            const bool reconnecting =
                test::pumpUntil(*clock, [&] { return player.phase() == PlaybackPhase::Reconnecting; });
            QVERIFY(cameras_->resume(stream));
            QVERIFY(reconnecting);
            tavori::test::advanceTo(*clock, reconnectingSince + 2);
        } else {
            player.reconnect();
        }
        QVERIFY(test::pumpUntil(*clock, [&] { return player.phase() == PlaybackPhase::Playing; }));
        QCOMPARE(player.isMuted(), muted);
        verifySound();
    }

    // Someone else on the same libmpv core pauses playback: the player plays on at once.
    void pauseIsUndoneAtOnce() {
        auto clock = std::make_shared<ManualClock>();
        Stage stage;
        CameraPlayback player(clock);
        trace(player);
        stage.host->bind(&player);
        player.start(cameras_->url("front"));
        QVERIFY(test::pumpUntil(*clock, [&] { return player.phase() == PlaybackPhase::Playing; }));
        test::MpvPeer peer(player.createSessionClient());
        QVERIFY(peer.isOpen());
        peer.observe("pause", MPV_FORMAT_FLAG);
        QList<PlaybackPhase> phases;
        connect(&player, &CameraPlayback::phaseChanged, this, [&] { phases << player.phase(); });
        QVERIFY(peer.setFlag("pause", true));
        QVERIFY(test::pumpUntil(
            *clock, [&] { return peer.isAnswered(); }, 5000));
        const int frames = player.displayedVideoFrames();
        // 25 frames a second: half of them within 2 s.
        QVERIFY(test::pumpUntil(
            *clock, [&] { return player.displayedVideoFrames() >= frames + 25; }, 4000));
        QCOMPARE(peer.value("pause"), std::optional<qint64>(0));
        QCOMPARE(phases, QList<PlaybackPhase>{});
    }

    // A player nobody sees takes each frame off libmpv as it comes, without drawing it, so the
    // stream plays on at the camera's pace instead of backing up behind it.
    void unseenPlayerKeepsPace() {
        auto clock = std::make_shared<ManualClock>();
        CameraPlayback player(clock);
        trace(player);
        VideoHostView offscreenHost; // in no window
        offscreenHost.setSize(QSizeF(320, 240));
        offscreenHost.bind(&player);
        player.start(cameras_->url("front"));
        test::MpvPeer peer(player.createSessionClient());
        QVERIFY(peer.isOpen());
        peer.observe("playback-time", MPV_FORMAT_DOUBLE);
        QVERIFY(test::pumpUntil(*clock, [&] { return peer.value("playback-time").value_or(0) > 0.2; }));
        const double from = *peer.value("playback-time");
        QElapsedTimer real;
        real.start();
        QVERIFY(test::pumpUntil(
            *clock, [&] { return real.elapsed() > 3000; }, 5000));
        const double played = *peer.value("playback-time") - from;
        const double elapsed = real.elapsed() / 1000.0;
        QVERIFY2(played > 0.6 * elapsed,
                 qPrintable(QStringLiteral("%1 s played in %2 s").arg(played).arg(elapsed)));
        QCOMPARE(player.phase(), PlaybackPhase::Connecting);
        QCOMPARE(player.displayedVideoFrames(), 0);
    }

    // A sound switch that libmpv refuses says so and leaves the picture alone. libmpv refuses
    // requests once its answers pile up unread, which they do while the event tick waits.
    void refusedSoundSwitchShowsTheMessage() {
        auto clock = std::make_shared<ManualClock>();
        Stage stage;
        CameraPlayback player(clock);
        trace(player);
        stage.host->bind(&player);
        player.start(cameras_->url("front"));
        QVERIFY(test::pumpUntil(*clock, [&] { return player.phase() == PlaybackPhase::Playing; }));
        QVERIFY(!player.hasMessage());
        int switches = 0;
        while (!player.hasMessage() && switches < 4000)
            player.setMuted(++switches % 2 == 0);
        QCOMPARE(player.message(), QStringLiteral("无法更新声音设置，请重连后再试。"));
        QCOMPARE(player.phase(), PlaybackPhase::Playing);
        qInfo("refused after %d switches", switches);
        // The next frame shown takes the text away.
        QVERIFY(test::pumpUntil(
            *clock, [&] { return !player.hasMessage(); }, 5000));
        QCOMPARE(player.phase(), PlaybackPhase::Playing);
    }

    void streamSwitchCancelsRetryAndResumes() {
        auto clock = std::make_shared<ManualClock>();
        Stage stage;
        CameraPlayback player(clock);
        trace(player);
        stage.host->bind(&player);
        player.start(QStringLiteral("rtsp://127.0.0.1:1/cam"));
        QVERIFY(test::pumpUntil(*clock, [&] { return player.phase() == PlaybackPhase::Reconnecting; }));
        player.setStreamEnabled(false);
        QCOMPARE(player.phase(), PlaybackPhase::Stopped);
        QCOMPARE(player.message(), QStringLiteral("已暂停拉流"));
        tavori::test::advanceInSteps(*clock, 5);
        QCOMPARE(player.phase(), PlaybackPhase::Stopped);

        // A disabled player keeps a new address for later and starts it when switched on.
        player.start(cameras_->url("front"));
        QCOMPARE(player.phase(), PlaybackPhase::Stopped);
        QCOMPARE(player.message(), QStringLiteral("已暂停拉流"));
        player.setStreamEnabled(true);
        QCOMPARE(player.phase(), PlaybackPhase::Connecting);
        QVERIFY(!player.hasMessage());
        QVERIFY(test::pumpUntil(*clock, [&] { return player.phase() == PlaybackPhase::Playing; }));
    }

    // A stop leaves no text behind, whatever was shown before it.
    void stopLeavesNoMessage_data() {
        QTest::addColumn<QString>("before");
        QTest::newRow("waiting to retry") << "retry";
        QTest::newRow("switched off") << "off";
        QTest::newRow("malformed address") << "malformed";
    }
    void stopLeavesNoMessage() {
        QFETCH(QString, before);
        auto clock = std::make_shared<ManualClock>();
        Stage stage;
        CameraPlayback player(clock);
        trace(player);
        stage.host->bind(&player);
        if (before == "malformed") {
            player.start(QStringLiteral("ftp://127.0.0.1/cam"));
        } else {
            player.start(QStringLiteral("rtsp://127.0.0.1:1/cam"));
            if (before == "off")
                player.setStreamEnabled(false);
            else
                QVERIFY(
                    test::pumpUntil(*clock, [&] { return player.phase() == PlaybackPhase::Reconnecting; }));
        }
        QVERIFY(player.hasMessage());
        player.stop();
        QCOMPARE(player.phase(), PlaybackPhase::Stopped);
        QVERIFY2(!player.hasMessage(), qPrintable(player.message()));
        QVERIFY(!player.currentURL());
        tavori::test::advanceInSteps(*clock, 5);
        QCOMPARE(player.phase(), PlaybackPhase::Stopped);
    }

    void muteIsPublishedEveryTime() {
        CameraPlayback player;
        trace(player);
        QSignalSpy spy(&player, &CameraPlayback::isMutedChanged);
        QVERIFY(player.isMuted());
        player.setMuted(true);
        player.setMuted(false);
        QCOMPARE(spy.count(), 2);
        QVERIFY(!player.isMuted());
        QCOMPARE(player.phase(), PlaybackPhase::Idle);
    }

    void soundSwitchOnALiveSession() {
        Stage stage;
        CameraPlayback player;
        trace(player);
        stage.host->bind(&player);
        player.setMuted(false);
        player.start(cameras_->url("front"));
        QVERIFY(AudioSession::shared().isActive());
        QCOMPARE(AudioSession::shared().category(), QStringLiteral("playback"));
        QTRY_COMPARE_WITH_TIMEOUT(player.phase(), PlaybackPhase::Playing, 15000);
        player.setMuted(true);
        player.setMuted(false);
        QTest::qWait(500);
        QCOMPARE(player.phase(), PlaybackPhase::Playing);
        QVERIFY(!player.hasMessage());
    }

private:
    static bool withoutGl() { return QGuiApplication::platformName() == QLatin1String("minimal"); }

    std::unique_ptr<Cameras> cameras_;
};

TAVORI_PLAYBACK_TEST_MAIN(CameraPlaybackTest)
#include "tst_cameraplayback.moc"
