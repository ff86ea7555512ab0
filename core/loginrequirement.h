#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

namespace tavori {

class MonitorStore;

// Whether a server with a user name still has no password. The keychain is read only when the
// servers change or a password was written, never per render, and a failing read is reported
// to the store once, not again each time its alert is dismissed.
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
    QPointer<MonitorStore> store_;
    bool needsLogin_ = false;
    // The last read failure reported, until a read succeeds again.
    std::optional<QString> reportedFailure_;
};

} // namespace tavori
