#pragma once

#include <QObject>
#include <QString>

#include <optional>

class QDBusServiceWatcher;

namespace tavori {

// The platform's keep-awake switch: while it is on, the session's screen saver is held off
// through the freedesktop ScreenSaver service. At most one inhibition is held; where no such
// service runs on the session bus, the switch is only remembered. A cookie is worth something only
// to the service that gave it: when another takes the service's name (the screen saver
// restarted), the inhibition is asked of it again. Main thread only.
class IdleTimer : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool disabled READ isDisabled NOTIFY disabledChanged)

public:
    static constexpr const char* serviceName = "org.freedesktop.ScreenSaver";
    static constexpr const char* objectPath = "/org/freedesktop/ScreenSaver";

    explicit IdleTimer(QString applicationName, QObject* parent = nullptr);
    ~IdleTimer() override;

    // The process-wide switch of the application.
    static IdleTimer& shared();

    bool isDisabled() const { return disabled_; }
    // Applied every time; at most one inhibition is held.
    void setDisabled(bool disabled);
    // The cookie of the inhibition in force, if any.
    std::optional<uint> cookie() const { return cookie_; }

signals:
    void disabledChanged();
    // After every answer of the service (a cookie arrived or was given back).
    void serviceAnswered();

private:
    void inhibit();
    void release();
    void ownerChanged(const QString& owner);

    QString applicationName_;
    bool disabled_ = false;
    bool requestPending_ = false;
    std::optional<uint> cookie_;
    // The service's connection that gave the cookie, and the one that holds the service's name
    // now (empty while no one does, or before the first change was seen).
    QString cookieOwner_;
    QString owner_;
    quint64 ownerChanges_ = 0;
    QDBusServiceWatcher* watcher_ = nullptr;
};

} // namespace tavori
