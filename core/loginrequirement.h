#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include <optional>

namespace tavori {

class MonitorStore;

// Whether a server with a user name still has no password. The keychain is read only when the
// servers change or a password was written, never per render; its answers may wait on an
// unlock prompt, and only the last read's answer counts. A failing read is no answer: it is
// reported to the store (once, not again each time its alert is dismissed), and the wall
// does not claim the password missing.
class LoginRequirement : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool needsLogin READ needsLogin NOTIFY needsLoginChanged)

public:
    explicit LoginRequirement(MonitorStore* store, QObject* parent = nullptr);

    bool needsLogin() const { return needsLogin_; }
    // Reads the credentials again (after a password was written).
    void recompute();

signals:
    void needsLoginChanged();

private:
    QCoro::Task<void> read(quint64 generation);

    QPointer<MonitorStore> store_;
    quint64 generation_ = 0;
    bool needsLogin_ = false;
};

} // namespace tavori
