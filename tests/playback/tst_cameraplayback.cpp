// A real player against a real RTSP camera, drawn through the GL path under Xvfb.
#include "audiosession.h"
#include "cameraplayback.h"
#include "playbacktestsupport.h"
#include "skiporfail.h"
#include "videohostview.h"

#include <QQuickWindow>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

using namespace tavori;
using tavori::test::Cameras;

namespace {

// A window holding one host that fills it.
struct Stage {
    QQuickWindow window;
    VideoHostView* host;
    Stage() {
        window.resize(320, 240);
        host = new VideoHostView(window.contentItem());
        host->setSize(QSizeF(320, 240));
        window.show();
    }
};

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
        cameras_ = std::make_unique<Cameras>(QStringList{"front", "yard"});
        if (!cameras_->isReady())
            TAVORI_SKIP_OR_FAIL(qPrintable("the NAS simulator does not run here: " + cameras_->error()));
    }

    void playsToPlayingAndDrawsUpright() {
        Stage stage;
        CameraPlayback player;
        trace(player);
        QSignalSpy phases(&player, &CameraPlayback::phaseChanged);
        stage.host->bind(&player);
        player.start(cameras_->url("front"));
        QCOMPARE(player.phase(), PlaybackPhase::Connecting);
        QTRY_COMPARE_WITH_TIMEOUT(player.phase(), PlaybackPhase::Playing, 15000);
        QVERIFY(!player.hasMessage());
        QTRY_COMPARE_WITH_TIMEOUT(player.dimensions(), QStringLiteral("320 × 240"), 5000);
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

    void unseenPlayerConsumesFramesAndPlaysOnceShown() {
        auto clock = std::make_shared<ManualClock>();
        CameraPlayback player(clock);
        trace(player);
        VideoHostView offscreenHost; // in no window
        offscreenHost.setSize(QSizeF(320, 240));
        offscreenHost.bind(&player);
        player.start(cameras_->url("front"));
        // Longer than the first-frame time-out in virtual time, while real frames arrive.
        QVERIFY(!test::pumpUntil(
            *clock, [&] { return player.phase() != PlaybackPhase::Connecting; }, 3000));
        tavori::test::advanceInSteps(*clock, 40);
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
        stage.host->bind(&player);
        player.start(cameras_->url("yard"));
        QVERIFY(test::pumpUntil(*clock, [&] { return player.phase() == PlaybackPhase::Playing; }));

        QVERIFY(cameras_->stall("yard"));
        QTest::qWait(300); // let frames already on their way be drawn
        QVERIFY(test::pumpUntil(
            *clock, [&] { return player.phase() == PlaybackPhase::Buffering; }, 8000));
        QCOMPARE(player.message(), QStringLiteral("画面正在缓冲"));
        // Buffering shows after a gap of 4 s (or 1.5 s while the cache waits), the reconnect after 20 s.
        const double bufferingAt = clock->uptime();
        while (player.phase() != PlaybackPhase::Reconnecting && clock->uptime() - bufferingAt < 25)
            tavori::test::advanceInSteps(*clock, 1.0 / 30.0);
        QCOMPARE(player.phase(), PlaybackPhase::Reconnecting);
        QVERIFY2(clock->uptime() - bufferingAt > 15 && clock->uptime() - bufferingAt < 19.5,
                 qPrintable(QString::number(clock->uptime() - bufferingAt)));
        QCOMPARE(player.message(), QStringLiteral("画面暂时停止，正在恢复连接，2 秒后重试"));
        QCOMPARE(player.frameTexture(), 0u);

        QVERIFY(cameras_->resume("yard"));
        tavori::test::advanceInSteps(*clock, 1.9);
        QCOMPARE(player.phase(), PlaybackPhase::Reconnecting);
        tavori::test::advanceInSteps(*clock, 0.2);
        QCOMPARE(player.phase(), PlaybackPhase::Connecting);
        QVERIFY(test::pumpUntil(*clock, [&] { return player.phase() == PlaybackPhase::Playing; }));
        QVERIFY(!player.hasMessage());

        // Another stall soon after waits longer; one after more than 12 s of steady video starts
        // the back-off again.
        QVERIFY(!test::pumpUntil(
            *clock, [&] { return player.phase() != PlaybackPhase::Playing; }, 13000));
        QVERIFY(cameras_->stall("yard"));
        QTest::qWait(300);
        while (player.phase() != PlaybackPhase::Reconnecting && clock->uptime() < bufferingAt + 100)
            tavori::test::advanceInSteps(*clock, 1.0 / 30.0);
        QCOMPARE(player.message(), QStringLiteral("画面暂时停止，正在恢复连接，2 秒后重试"));
        QVERIFY(cameras_->resume("yard"));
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
        const QUrl url = wrongPassword ? cameras_->url("front", Cameras::user, QStringLiteral("wrong"))
                                       : QUrl("rtsp://127.0.0.1:1/cam");
        int attempts = 0;
        connect(&player, &CameraPlayback::phaseChanged, this, [&] {
            if (player.phase() == PlaybackPhase::Connecting)
                ++attempts;
        });
        player.start(url);
        for (int delay : {2, 4, 8, 15, 30, 30}) {
            const int before = attempts;
            QVERIFY(test::pumpUntil(
                *clock, [&] { return player.phase() == PlaybackPhase::Reconnecting; }, 10000));
            QCOMPARE(player.message(), reason + QStringLiteral("，%1 秒后重试").arg(delay));
            tavori::test::advanceInSteps(*clock, delay - 0.1);
            QCOMPARE(player.phase(), PlaybackPhase::Reconnecting);
            QCOMPARE(attempts, before);
            tavori::test::advanceInSteps(*clock, 0.2);
            QCOMPARE(attempts, before + 1);
        }
        QVERIFY(test::pumpUntil(
            *clock, [&] { return player.phase() == PlaybackPhase::Failed; }, 10000));
        QCOMPARE(player.message(), QStringLiteral("连接持续失败，请检查网络和视频源后重连。"));
        tavori::test::advanceInSteps(*clock, 60);
        QCOMPARE(player.phase(), PlaybackPhase::Failed);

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
        player.start(QUrl(address));
        QCOMPARE(player.phase(), PlaybackPhase::Failed);
        QCOMPARE(player.message(), QStringLiteral("视频地址格式不正确。"));
        QCOMPARE(clock->pendingTimers(), 0);
        clock->advance(100);
        QCOMPARE(player.phase(), PlaybackPhase::Failed);
    }

    void silentServerTimesOutWithoutFirstFrame() {
        QTcpServer silent; // accepts and never answers
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        auto clock = std::make_shared<ManualClock>();
        Stage stage;
        CameraPlayback player(clock);
        trace(player);
        stage.host->bind(&player);
        player.start(QUrl(QStringLiteral("rtsp://127.0.0.1:%1/cam").arg(silent.serverPort())));
        tavori::test::advanceInSteps(*clock, 29.9);
        QCOMPARE(player.phase(), PlaybackPhase::Connecting);
        tavori::test::advanceInSteps(*clock, 0.9);
        QCOMPARE(player.phase(), PlaybackPhase::Reconnecting);
        QCOMPARE(player.message(), QStringLiteral("暂未收到可播放的视频画面，2 秒后重试"));
    }

    void streamSwitchCancelsRetryAndResumes() {
        auto clock = std::make_shared<ManualClock>();
        Stage stage;
        CameraPlayback player(clock);
        trace(player);
        stage.host->bind(&player);
        player.start(QUrl(QStringLiteral("rtsp://127.0.0.1:1/cam")));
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
        QVERIFY(test::pumpUntil(*clock, [&] { return player.phase() == PlaybackPhase::Playing; }));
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
    std::unique_ptr<Cameras> cameras_;
};

TAVORI_PLAYBACK_TEST_MAIN(CameraPlaybackTest)
#include "tst_cameraplayback.moc"
