#pragma once

#include "nassimprocess.h"
#include "platform/clock.h"
#include "playback/playbackenvironment.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QTest>
#include <QUrl>
#include <QUuid>

#include <algorithm>
#include <functional>

namespace tavori::test {

// The NAS simulator with one camera per stream name, serving its test pattern over RTSP.
class Cameras {
public:
    static inline const QString user = QStringLiteral("viewer");
    static inline const QString password = QStringLiteral("p@ss word");

    explicit Cameras(const QStringList& streams, const QString& size = QStringLiteral("320x240")) {
        if (!sim_.start({QStringLiteral("--user"), user, QStringLiteral("--password"), password,
                         QStringLiteral("--size"), size, QStringLiteral("--preview-size"), size},
                        &error_))
            return;
        for (const QString& stream : streams) {
            const auto reply = sim_.putCamera(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(),
                                              {{"title", stream}, {"streamName", stream}});
            if (reply.status != 200) {
                error_ = QStringLiteral("camera %1 refused: %2").arg(stream, QString::fromUtf8(reply.body));
                return;
            }
        }
        ready_ = true;
    }

    bool isReady() const { return ready_; }
    QString error() const { return error_; }
    // The encoded address text, as the store gives it.
    QString url(const QString& stream, const QString& name = user, const QString& secret = password) const {
        QUrl url(sim_.rtspBase() + QLatin1Char('/') + stream);
        url.setUserName(name);
        url.setPassword(secret);
        return url.toString(QUrl::FullyEncoded);
    }
    // Freezes a stream with its connections open, as a stalled network would, and lets it go on.
    bool stall(const QString& stream) { return sim_.stream(stream, QStringLiteral("stall")).status == 200; }
    bool resume(const QString& stream) { return sim_.stream(stream, QStringLiteral("resume")).status == 200; }

private:
    nassim::NasSimProcess sim_;
    QString error_;
    bool ready_ = false;
};

// Lets real time pass (libmpv works in it) while virtual time follows at the same pace, until
// `done` holds or `realMs` have gone by.
inline bool pumpUntil(ManualClock& clock, const std::function<bool()>& done, int realMs = 15000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > realMs)
            return false;
        QTest::qWait(33);
        clock.advance(1.0 / 30.0);
    }
    return true;
}

// Moves virtual time on in display-link steps, delivering what libmpv posted in between.
// Only for stretches in which libmpv has nothing to do in real time: no session, a player
// nobody sees, or a stream that sends nothing.
inline void advanceInSteps(ManualClock& clock, double seconds) {
    for (double t = 0; t < seconds; t += 1.0 / 30.0) {
        QCoreApplication::processEvents();
        clock.advance(1.0 / 30.0);
    }
}

// The same up to an exact moment of virtual time, such as a retry's deadline.
inline void advanceTo(ManualClock& clock, double deadline) {
    while (clock.uptime() < deadline) {
        QCoreApplication::processEvents();
        clock.advance(std::min(1.0 / 30.0, deadline - clock.uptime()));
    }
}

} // namespace tavori::test

// The players' GL path needs the render loop and context sharing set before the application.
#define TAVORI_PLAYBACK_TEST_MAIN(TestClass)                                                                 \
    int main(int argc, char** argv) {                                                                        \
        tavori::playback::prepareBeforeApplication();                                                        \
        QGuiApplication app(argc, argv);                                                                     \
        tavori::playback::prepareAfterApplication();                                                         \
        TestClass test;                                                                                      \
        return QTest::qExec(&test, argc, argv);                                                              \
    }
