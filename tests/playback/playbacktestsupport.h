#pragma once

#include "clock.h"
#include "playbackenvironment.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QTest>
#include <QUrl>

#include <csignal>
#include <functional>

namespace tavori::test {

// A test-pattern RTSP camera in its own process (shared by every client of its mount).
class RtspCamera {
public:
    struct Options {
        QString user;
        QString password;
        QSize size{320, 240};
        int fps = 25;
        QString pattern = QStringLiteral("smpte");
    };

    explicit RtspCamera(const Options& options) : options_(options) {
        QStringList args{QStringLiteral("--size"),
                         QStringLiteral("%1x%2").arg(options.size.width()).arg(options.size.height()),
                         QStringLiteral("--fps"),
                         QString::number(options.fps),
                         QStringLiteral("--pattern"),
                         options.pattern};
        if (!options.user.isEmpty())
            args << QStringLiteral("--user") << options.user << QStringLiteral("--password")
                 << options.password;
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral(TAVORI_RTSP_CAMERA), args);
        if (!process_.waitForStarted(5000))
            return;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 5000 && !process_.canReadLine())
            process_.waitForReadyRead(100);
        const QByteArray line = process_.readLine().trimmed();
        if (line.startsWith("port "))
            port_ = line.mid(5).toInt();
    }
    ~RtspCamera() {
        resume();
        process_.kill();
        process_.waitForFinished(3000);
    }

    bool isListening() const { return port_ > 0; }
    int port() const { return port_; }
    QUrl url(const QString& user = {}, const QString& password = {}) const {
        QUrl url(QStringLiteral("rtsp://127.0.0.1:%1/cam").arg(port_));
        if (!user.isEmpty()) {
            url.setUserName(user);
            url.setPassword(password);
        }
        return url;
    }
    // Freezes the camera with its connections open, as a stalled network would.
    void pause() { ::kill(pid_t(process_.processId()), SIGSTOP); }
    void resume() {
        if (process_.state() == QProcess::Running)
            ::kill(pid_t(process_.processId()), SIGCONT);
    }

private:
    Options options_;
    QProcess process_;
    int port_ = 0;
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
inline void advanceInSteps(ManualClock& clock, double seconds) {
    for (double t = 0; t < seconds; t += 1.0 / 30.0) {
        QCoreApplication::processEvents();
        clock.advance(1.0 / 30.0);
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
