#include "platform/idletimer.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>

namespace tavori {

namespace {

QDBusMessage screenSaverCall(const QString& method) {
    return QDBusMessage::createMethodCall(QLatin1String(IdleTimer::serviceName),
                                          QLatin1String(IdleTimer::objectPath),
                                          QLatin1String(IdleTimer::serviceName), method);
}

} // namespace

IdleTimer::IdleTimer(QString applicationName, QObject* parent)
    : QObject(parent), applicationName_(std::move(applicationName)) {}

IdleTimer::~IdleTimer() {
    release();
}

IdleTimer& IdleTimer::shared() {
    // Lives for the process, like the platform's switch.
    static IdleTimer* instance = new IdleTimer(QCoreApplication::applicationName());
    return *instance;
}

void IdleTimer::setDisabled(bool disabled) {
    if (disabled_ != disabled) {
        disabled_ = disabled;
        emit disabledChanged();
    }
    // Applied every time: a service that came up since the last call is asked now.
    if (disabled_)
        inhibit();
    else
        release();
}

void IdleTimer::inhibit() {
    // One request at a time; its answer decides whether the cookie is kept.
    if (cookie_ || requestPending_)
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    QDBusMessage call = screenSaverCall(QStringLiteral("Inhibit"));
    call << applicationName_ << QStringLiteral("camera wall on screen");
    // Asynchronous: the main thread never waits for the bus.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), this);
    requestPending_ = true;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        requestPending_ = false;
        QDBusPendingReply<uint> reply = *w;
        if (!reply.isError()) {
            cookie_ = reply.value();
            // Switched off while the request was on its way.
            if (!disabled_)
                release();
        }
        // No service, or it refused: nothing to hold, the switch stays remembered.
        emit serviceAnswered();
    });
}

void IdleTimer::release() {
    if (!cookie_)
        return;
    QDBusMessage call = screenSaverCall(QStringLiteral("UnInhibit"));
    call << *cookie_;
    cookie_.reset();
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected())
        bus.asyncCall(call);
}

} // namespace tavori
