#pragma once

#include "nassimprocess.h"
#include "platform/clock.h"
#include "playback/playbackenvironment.h"
#include "playback/videohostview.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQuickWindow>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <mpv/client.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace tavori::test {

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
    // Closes the stream's sessions and keeps it down until it is resumed.
    bool drop(const QString& stream) { return sim_.stream(stream, QStringLiteral("drop")).status == 200; }
    // The transport of every session the camera has set up so far, oldest first: "tcp", "udp"...
    QStringList transports(const QString& stream) const {
        const auto reply = sim_.control("GET", QStringLiteral("/streams"));
        const QJsonArray streams = QJsonDocument::fromJson(reply.body).object().value("streams").toArray();
        for (const QJsonValue& entry : streams)
            if (entry.toObject().value("name").toString() == stream)
                return entry.toObject().value("transports").toVariant().toStringList();
        return {};
    }

private:
    nassim::NasSimProcess sim_;
    QString error_;
    bool ready_ = false;
};

// Another user of a player's libmpv core, as a media key or a second view of the same player
// would be: it sets properties, runs commands and watches properties through a client of its
// own, reading its events in real time. It leaves the core when the core shuts down, which the
// player's teardown waits for.
class MpvPeer : public QObject {
public:
    explicit MpvPeer(mpv_handle* client) : handle_(client) {
        connect(&poll_, &QTimer::timeout, this, &MpvPeer::readEvents);
        poll_.start(5);
    }
    ~MpvPeer() override {
        // Destroying the client waits for its requests; they are answered first, so that this
        // never waits on a core that waits on this thread.
        QElapsedTimer timer;
        timer.start();
        while (handle_ && pending_ > 0 && timer.elapsed() < 5000) {
            readEvents();
            QTest::qWait(5);
        }
        close();
    }
    MpvPeer(const MpvPeer&) = delete;
    MpvPeer& operator=(const MpvPeer&) = delete;

    bool isOpen() const { return handle_ != nullptr; }
    // Every request made so far has been answered.
    bool isAnswered() const { return pending_ == 0; }
    void observe(const char* property, mpv_format format) {
        if (handle_)
            mpv_observe_property(handle_, 0, property, format);
    }
    // The last text seen of an observed STRING property.
    std::optional<QString> text(const char* property) const {
        const auto it = texts_.constFind(QByteArray(property));
        return it == texts_.constEnd() ? std::nullopt : std::optional<QString>(*it);
    }
    // The last value seen of an observed FLAG, INT64 or DOUBLE property.
    std::optional<double> value(const char* property) const {
        const auto it = values_.constFind(QByteArray(property));
        return it == values_.constEnd() ? std::nullopt : std::optional<double>(*it);
    }
    bool setFlag(const char* property, bool value) {
        int flag = value ? 1 : 0;
        return handle_ && track(mpv_set_property_async(handle_, 0, property, MPV_FORMAT_FLAG, &flag));
    }
    bool command(std::initializer_list<const char*> args) {
        std::vector<const char*> argv(args);
        argv.push_back(nullptr);
        return handle_ && track(mpv_command_async(handle_, 0, argv.data()));
    }

private:
    bool track(int result) {
        if (result >= 0)
            ++pending_;
        return result >= 0;
    }
    void readEvents() {
        while (handle_) {
            const mpv_event* event = mpv_wait_event(handle_, 0);
            switch (event->event_id) {
            case MPV_EVENT_NONE:
                return;
            case MPV_EVENT_SHUTDOWN:
                close();
                return;
            case MPV_EVENT_SET_PROPERTY_REPLY:
            case MPV_EVENT_COMMAND_REPLY:
                --pending_;
                break;
            case MPV_EVENT_PROPERTY_CHANGE: {
                const auto* property = static_cast<const mpv_event_property*>(event->data);
                if (!property->data)
                    break;
                if (property->format == MPV_FORMAT_FLAG)
                    values_[QByteArray(property->name)] = *static_cast<const int*>(property->data);
                else if (property->format == MPV_FORMAT_INT64)
                    values_[QByteArray(property->name)] =
                        double(*static_cast<const int64_t*>(property->data));
                else if (property->format == MPV_FORMAT_DOUBLE)
                    values_[QByteArray(property->name)] = *static_cast<const double*>(property->data);
                else if (property->format == MPV_FORMAT_STRING)
                    texts_[QByteArray(property->name)] =
                        QString::fromUtf8(*static_cast<const char* const*>(property->data));
                break;
            }
            default:
                break;
            }
        }
    }
    void close() {
        poll_.stop();
        if (auto* handle = std::exchange(handle_, nullptr))
            mpv_destroy(handle);
    }

    mpv_handle* handle_;
    QTimer poll_;
    int pending_ = 0;
    QHash<QByteArray, double> values_;
    QHash<QByteArray, QString> texts_;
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
