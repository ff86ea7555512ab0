#include "platform/idletimer.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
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
    : QObject(parent), applicationName_(std::move(applicationName)) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    watcher_ = new QDBusServiceWatcher(QLatin1String(serviceName), bus,
                                       QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& owner) { ownerChanged(owner); });
}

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
    const quint64 sentAt = ownerChanges_;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, sentAt](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        requestPending_ = false;
        QDBusPendingReply<uint> reply = *w;
        QString answeredBy = reply.reply().service();
        // A service of this very process answers without going over the bus.
        if (answeredBy.isEmpty())
            answeredBy = QDBusConnection::sessionBus().baseService();
        if (!reply.isError()) {
            cookie_ = reply.value();
            cookieOwner_ = answeredBy;
            // Switched off while the request was on its way.
            if (!disabled_)
                release();
        }
        // The name changed hands while the request was on its way: ask the one holding it now.
        if (disabled_ && ownerChanges_ != sentAt && !owner_.isEmpty() && answeredBy != owner_) {
            cookie_.reset();
            inhibit();
        }
        // No service, or it refused: nothing to hold, the switch stays remembered.
        emit serviceAnswered();
    });
}

void IdleTimer::ownerChanged(const QString& owner) {
    owner_ = owner;
    ++ownerChanges_;
    // The service that gave the cookie is gone: nothing to give back to it.
    if (cookie_ && cookieOwner_ != owner)
        cookie_.reset();
    if (disabled_ && !owner.isEmpty())
        inhibit();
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
