#pragma once

#include "monitorrecords.h"

#include "httpsession.h"
#include "settingsstore.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <optional>

namespace tavori {

class MonitorStore;

// A working address pair for the bound server.
struct MonitorRoutePair {
    QString api;
    QString rtsp;
    QString kind; // "局域网", "公网" or "Tailcat"
    friend bool operator==(const MonitorRoutePair&, const MonitorRoutePair&) = default;
};

// The process-wide remote-access coordinator: binds one stored server to a working address pair
// and hands its bases to everything that talks to the NAS. Main thread only.
class MonitorNetwork : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(qint64 revision READ revision NOTIFY revisionChanged)

public:
    static MonitorNetwork& shared();

    static constexpr const char* separator = "|#|";

    QString status() const { return status_; }
    qint64 revision() const { return revision_; }
    std::optional<MonitorRoutePair> active() const { return active_; }
    std::optional<QString> activeBinding() const { return activeBinding_; }

    // Held weakly: the store's servers and passwords are used while it exists.
    MonitorStore* store() const;
    void setStore(MonitorStore* store);
    SettingsStore& defaults() { return defaults_; }

    // The HTTP options of every platform client the application makes (the pass's and the
    // sign-in screen's): a local platform's own CA is trusted on top of the system's.
    const HttpSessionOptions& platformSessionOptions() const { return platformSessionOptions_; }
    void setPlatformSessionOptions(HttpSessionOptions options) {
        platformSessionOptions_ = std::move(options);
    }

    Q_INVOKABLE bool isEnabled() const;

    // The server with the active pair's bases when remote access is bound to that very server
    // (the stored copy unchanged), else the server as given.
    MonitorServer effective(const MonitorServer& server) const;

    // The application's foreground, set by the root view's activity rule: a change restarts
    // (foreground) or stops (background) remote access.
    bool isForeground() const { return foreground_; }
    void setForeground(bool foreground);
    // Stops, then arms again when the application is in the foreground and remote access is on,
    // or says in the status why not.
    void restart();
    // Disarms and drops the active pair.
    void stop();
    quint64 generation() const { return generation_; }

    // The eight settings that identify the route context, joined with the separator.
    QString binding() const;
    // The bound server's identity from "network.serverID"; none when it is not UUID text.
    std::optional<QUuid> serverID() const;

signals:
    void statusChanged();
    void revisionChanged();

private:
    MonitorNetwork();

    QString status_ = QStringLiteral("未启用平台组网");
    qint64 revision_ = 0;
    std::optional<MonitorRoutePair> active_;
    std::optional<QString> activeBinding_;
    QPointer<MonitorStore> store_;
    quint64 generation_ = 0;
    SettingsStore defaults_;
    bool foreground_ = false;
    HttpSessionOptions platformSessionOptions_;

    void setStatus(const QString& status);
};

} // namespace tavori
