// A real player against a real moving camera over a relay, at full speed and held below the
// stream's rate: a tile never shows as playing a picture far behind the camera.
#include "nassimprocess.h"
#include "playback/cameraplayback.h"
#include "playback/videohostview.h"
#include "playbacktestsupport.h"
#include "skiporfail.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QQuickWindow>
#include <QTcpServer>
#include <QTest>
#include <QUuid>

#include <algorithm>
#include <memory>
#include <optional>

using namespace tavori;
using tavori::test::Stage;

namespace {

// The bound the player keeps to, and what a measure taken from outside may add to it: the
// watchdog looks every 0.75 s, and a busy machine's ticks come late.
constexpr double lagBound = 4;
constexpr double measureSlack = 1.5;

// The simulator's RTSP port behind tools/port-forward, at full speed or held to a rate with a
// deep queue, as a slow uplink or tunnel carries it.
class Relay {
public:
    Relay(quint16 target, std::optional<int> bytesPerSecond) {
        const QString program = QStringLiteral(TAVORI_TEST_SOURCE_DIR "/tools/port-forward/port-forward");
        for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
            QTcpServer probe;
            if (!probe.listen(QHostAddress::LocalHost))
                continue;
            port_ = probe.serverPort();
            probe.close();
            QStringList arguments;
            if (bytesPerSecond)
                arguments << QStringLiteral("--rate") << QString::number(*bytesPerSecond);
            arguments << QStringLiteral("%1=%2").arg(port_).arg(target);
            process_.start(program, arguments);
            ready_ = process_.waitForReadyRead(10000) && process_.readLine().trimmed() == "ready";
            if (!ready_) {
                process_.kill();
                process_.waitForFinished(5000);
            }
        }
    }
    ~Relay() {
        process_.kill();
        process_.waitForFinished(5000);
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    bool isReady() const { return ready_; }
    quint16 port() const { return port_; }

private:
    QProcess process_;
    quint16 port_ = 0;
    bool ready_ = false;
};

// What one run through a relay showed.
struct Run {
    // Seconds behind the camera while the tile said it was playing: the player's own measure and
    // one taken from outside, on a client of the session's core against the real clock.
    double playerLag = 0;
    double measuredLag = 0;
    // Fresh sessions the lag rule started, and the longest wait for a picture after one.
    int restarts = 0;
    double longestRecovery = 0;
    // Other phases than playing and the restart's buffering, and restarts shown otherwise.
    QStringList strayPhases;
    // The stream's video bitrate as libmpv counts it, bits a second.
    double bitrate = 0;
    bool playingAtEnd = false;

    QString describe() const {
        return QStringLiteral("player lag %1 s, measured %2 s, %3 restarts, longest recovery %4 s, "
                              "%5 kbit/s, stray phases: %6")
            .arg(playerLag, 0, 'f', 2)
            .arg(measuredLag, 0, 'f', 2)
            .arg(restarts)
            .arg(longestRecovery, 0, 'f', 1)
            .arg(bitrate / 1000, 0, 'f', 0)
            .arg(strayPhases.isEmpty() ? QStringLiteral("none") : strayPhases.join(QStringLiteral(", ")));
    }
};

// A stream's lag measured from outside: media time against the real clock, from the session's
// best moment, as a client of the session's own libmpv core sees it.
class OutsideMeasure {
public:
    void follow(mpv_handle* client) {
        peer_ = client ? std::make_unique<test::MpvPeer>(client) : nullptr;
        if (peer_) {
            peer_->observe("time-pos", MPV_FORMAT_DOUBLE);
            peer_->observe("video-bitrate", MPV_FORMAT_DOUBLE);
        }
        best_.reset();
        last_.reset();
        lag_ = 0;
    }
    bool isFollowing() const { return peer_ && peer_->isOpen(); }
    void sample(double realSeconds) {
        if (!peer_)
            return;
        const auto position = peer_->value("time-pos");
        if (!position || position == last_)
            return;
        const double offset = realSeconds - *position;
        if (!best_ || (last_ && *position < *last_))
            best_ = offset;
        best_ = std::min(*best_, offset);
        last_ = position;
        lag_ = offset - *best_;
    }
    double lag() const { return lag_; }
    std::optional<double> bitrate() const { return peer_ ? peer_->value("video-bitrate") : std::nullopt; }

private:
    std::unique_ptr<test::MpvPeer> peer_;
    std::optional<double> best_;
    std::optional<double> last_;
    double lag_ = 0;
};

} // namespace

class PlaybackLagTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (!sim_.start({QStringLiteral("--user"), user, QStringLiteral("--password"), password,
                         QStringLiteral("--size"), QStringLiteral("320x240"),
                         QStringLiteral("--preview-size"), QStringLiteral("320x240"),
                         QStringLiteral("--picture"), QStringLiteral("moving")},
                        &error_, 30000))
            TAVORI_SKIP_OR_FAIL(qPrintable("the NAS simulator does not run here: " + error_));
        const auto reply = sim_.putCamera(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(),
                                          {{"title", "lag"}, {"streamName", "lag"}});
        QCOMPARE(reply.status, 200);
    }

    // At the stream's own pace nothing falls behind, and the player keeps its one session.
    void fullSpeedRouteKeepsItsSession() {
        const Run run = watch(std::nullopt, 20);
        if (QTest::currentTestFailed())
            return;
        qInfo("full speed: %s", qPrintable(run.describe()));
        QCOMPARE(run.restarts, 0);
        QVERIFY2(run.strayPhases.isEmpty(), qPrintable(run.describe()));
        QVERIFY2(run.measuredLag < lagBound, qPrintable(run.describe()));
        QVERIFY2(run.playerLag < lagBound, qPrintable(run.describe()));
        QVERIFY(run.playingAtEnd);
        QVERIFY2(run.bitrate > 0, qPrintable(run.describe()));
        bitrate_ = run.bitrate;
    }

    // A camera that pauses for longer than the buffering gap sends on with its stream's clock
    // where it stopped, so its picture seems to be as far behind as the pause was long. The
    // picture after the pause is live: the tile shows buffering over the pause and then plays
    // on in the same session.
    void pausedCameraPlaysOnInItsSession() {
        const Run run = watch(std::nullopt, 20, Pause{5, 7});
        if (QTest::currentTestFailed())
            return;
        qInfo("paused: %s", qPrintable(run.describe()));
        QCOMPARE(run.restarts, 0);
        QCOMPARE(run.strayPhases, QStringList{QStringLiteral("buffering ")});
        QVERIFY(run.playingAtEnd);
    }

    // Held to 60% of the stream's rate, the picture falls 0.4 s further behind every second.
    // The tile drops the backlog before the picture is more than the bound behind, shows
    // buffering meanwhile, and plays again at the camera's present, again and again.
    void slowRouteStartsAgainAtTheLiveEdge() {
        if (bitrate_ <= 0) {
            const Run measure = watch(std::nullopt, 10);
            QVERIFY2(measure.bitrate > 0, qPrintable(measure.describe()));
            bitrate_ = measure.bitrate;
        }
        const int bytesPerSecond = int(bitrate_ / 8 * 0.6);
        qInfo("relay held to %d bytes/s", bytesPerSecond);
        const Run run = watch(bytesPerSecond, 75);
        if (QTest::currentTestFailed())
            return;
        qInfo("held: %s", qPrintable(run.describe()));
        QVERIFY2(run.measuredLag < lagBound + measureSlack, qPrintable(run.describe()));
        QVERIFY2(run.playerLag < lagBound + measureSlack, qPrintable(run.describe()));
        QVERIFY2(run.restarts >= 3, qPrintable(run.describe()));
        QVERIFY2(run.strayPhases.isEmpty(), qPrintable(run.describe()));
        QVERIFY2(run.longestRecovery < 10, qPrintable(run.describe()));
        QVERIFY2(run.playingAtEnd, qPrintable(run.describe()));
    }

private:
    // The camera stalls from `at` seconds into a run for `seconds`.
    struct Pause {
        double at;
        double seconds;
    };

    // Plays the camera through a relay for `seconds` of real time, with virtual time following
    // real time step by step and never ahead of it, and then until the tile plays again.
    Run watch(std::optional<int> bytesPerSecond, double seconds, std::optional<Pause> pause = std::nullopt) {
        Run run;
        Relay relay(sim_.rtspPort(), bytesPerSecond);
        if (!relay.isReady()) {
            [&] { QFAIL("the relay does not run"); }();
            return run;
        }
        QUrl url(QStringLiteral("rtsp://127.0.0.1:%1/lag").arg(relay.port()));
        url.setUserName(user);
        url.setPassword(password);

        auto clock = std::make_shared<ManualClock>();
        Stage stage;
        CameraPlayback player(clock);
        stage.host->bind(&player);
        QElapsedTimer real;
        real.start();
        const double virtualStart = clock->uptime();
        auto now = [&] { return real.elapsed() / 1000.0; };

        OutsideMeasure outside;
        bool newSession = true;
        bool played = false;
        std::optional<double> restartedAt;
        const auto watching = connect(&player, &CameraPlayback::phaseChanged, this, [&] {
            const PlaybackPhase phase = player.phase();
            if (phase == PlaybackPhase::Playing) {
                played = true;
                if (restartedAt)
                    run.longestRecovery = std::max(run.longestRecovery, now() - *restartedAt);
                restartedAt.reset();
            } else if (phase == PlaybackPhase::Buffering && player.displayedVideoFrames() == 0) {
                // The lag rule's restart, under the buffering text.
                if (player.message() != QStringLiteral("画面正在缓冲"))
                    run.strayPhases << QStringLiteral("restart with ") + player.message();
            } else if (played) {
                run.strayPhases << playback::rawValue(phase) + QLatin1Char(' ') + player.message();
            }
        });
        // A new session begins its frame count at 0; only the lag rule starts one without a
        // phase of its own in between (a retry shows reconnecting).
        int frames = 0;
        const auto counting = connect(&player, &CameraPlayback::displayedVideoFramesChanged, this, [&] {
            if (player.displayedVideoFrames() == 0 && frames > 0) {
                ++run.restarts;
                restartedAt = now();
                newSession = true;
            }
            frames = player.displayedVideoFrames();
        });
        player.start(url.toString(QUrl::FullyEncoded));

        double bitrateSum = 0;
        int bitrateSamples = 0;
        auto step = [&] {
            QTest::qWait(33);
            const double target = virtualStart + now();
            if (target > clock->uptime())
                clock->advance(target - clock->uptime());
            if (newSession || !outside.isFollowing()) {
                if (mpv_handle* client = player.createSessionClient()) {
                    outside.follow(client);
                    newSession = false;
                }
            }
            outside.sample(now());
            if (player.phase() == PlaybackPhase::Playing) {
                run.measuredLag = std::max(run.measuredLag, outside.lag());
                run.playerLag = std::max(run.playerLag, player.lag());
                if (const auto bitrate = outside.bitrate(); bitrate && *bitrate > 0) {
                    bitrateSum += *bitrate;
                    ++bitrateSamples;
                }
            }
        };
        bool stalled = false;
        auto control = [&](const char* action) {
            if (sim_.stream(QStringLiteral("lag"), QString::fromLatin1(action)).status != 200)
                run.strayPhases << QStringLiteral("camera refused ") + QString::fromLatin1(action);
        };
        while (now() < seconds) {
            step();
            if (pause && !stalled && now() >= pause->at) {
                stalled = true;
                control("stall");
            } else if (pause && stalled && now() >= pause->at + pause->seconds) {
                pause.reset();
                control("resume");
            }
        }
        if (pause && stalled)
            control("resume");
        const double endAt = now();
        while (player.phase() != PlaybackPhase::Playing && now() - endAt < 15)
            step();
        run.playingAtEnd = player.phase() == PlaybackPhase::Playing;
        run.bitrate = bitrateSamples ? bitrateSum / bitrateSamples : 0;
        if (!played)
            run.strayPhases << QStringLiteral("never played: ") + player.phaseText() + QLatin1Char(' ') +
                                   player.message();
        disconnect(watching);
        disconnect(counting);
        outside.follow(nullptr);
        player.stop();
        return run;
    }

    static inline const QString user = QStringLiteral("viewer");
    static inline const QString password = QStringLiteral("p@ss word");

    nassim::NasSimProcess sim_;
    QString error_;
    double bitrate_ = 0;
};

TAVORI_PLAYBACK_TEST_MAIN(PlaybackLagTest)
#include "tst_playbacklag.moc"
