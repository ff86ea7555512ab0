#pragma once

#include "platform/idletimer.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QObject>
#include <QStringList>
#include <QTest>

namespace tavori::testing {

// A screen saver on the test session's bus. Tests running beside this one share that bus and
// call it too: only the calls of this process are recorded.
class ScreenSaverService : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")

public:
    explicit ScreenSaverService(uint firstCookie) : nextCookie(firstCookie) {}

    QStringList calls;
    uint nextCookie;

public slots:
    uint Inhibit(const QString& application, const QString& reason) {
        Q_UNUSED(application);
        Q_UNUSED(reason);
        if (fromThisProcess())
            calls.append(QStringLiteral("Inhibit"));
        return ++nextCookie;
    }
    void UnInhibit(uint cookie) {
        if (fromThisProcess())
            calls.append(QStringLiteral("UnInhibit %1").arg(cookie));
    }

private:
    bool fromThisProcess() const { return message().service() == connection().baseService(); }
};

// Takes the screen saver's name, waiting while a test beside this one holds it.
inline bool takeScreenSaverName(QDBusConnection& bus) {
    const QString name = QString::fromLatin1(IdleTimer::serviceName);
    QDeadlineTimer deadline(60000);
    while (!bus.registerService(name)) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(50);
    }
    return true;
}

} // namespace tavori::testing
