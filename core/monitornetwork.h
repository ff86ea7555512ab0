#pragma once

#include "core/monitorrecords.h"

#include "platform/canceltoken.h"
#include "platform/clock.h"
#include "platform/httpsession.h"
#include "platform/settingsstore.h"

#include <brindle/network/routerecoverypolicy.h>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>
#include <vector>

namespace brindle::network {
class NetworkPathObserver;
}
namespace brindle::tailcat {
class TailcatDriver;
}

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

    using Drivers = std::vector<std::shared_ptr<brindle::tailcat::TailcatDriver>>;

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
    // Armed while a path observer watches for changes.
    bool isArmed() const { return path_ != nullptr; }
    // The tunnel drivers of the active pair: [API, RTSP] for a tunnel pair, none otherwise.
    const Drivers& drivers() const { return drivers_; }
    const brindle::network::RouteRecoveryPolicy& promotion() const { return promotion_; }

    // The loop, the debounce, the checks and the promotion hold run on this clock.
    void setClock(std::shared_ptr<Clock> clock) { clock_ = std::move(clock); }
    const std::shared_ptr<Clock>& clock() const { return clock_; }
    // Where the path observer reads the kinds of interfaces (a test's own tree).
    void setSysfsNetRoot(QString root) { sysfsNetRoot_ = std::move(root); }

    // Keychain namespace of the platform items, shared with the sign-in screen.
    static QString platformNamespace();

    // The eight settings that identify the route context, joined with the separator.
    QString binding() const;
    // The bound server's identity from "network.serverID"; none when it is not UUID text.
    std::optional<QUuid> serverID() const;

signals:
    void statusChanged();
    void revisionChanged();

private:
    MonitorNetwork();
    ~MonitorNetwork() override;

    QString status_ = QStringLiteral("未启用平台组网");
    qint64 revision_ = 0;
    std::optional<MonitorRoutePair> active_;
    Drivers drivers_;
    std::optional<QString> activeBinding_;
    // The bound server's own addresses when `active` was committed: an edit of them is a new
    // route context, as a new binding is.
    std::optional<MonitorRoutePair> activeLan_;
    std::optional<CancelToken> task_;
    std::optional<CancelToken> pathTask_;
    std::unique_ptr<brindle::network::NetworkPathObserver> path_;
    QPointer<MonitorStore> store_;
    quint64 generation_ = 0;
    brindle::network::RouteRecoveryPolicy promotion_;
    SettingsStore defaults_;
    bool foreground_ = false;
    HttpSessionOptions platformSessionOptions_;
    std::shared_ptr<Clock> clock_;
    QString sysfsNetRoot_ = QStringLiteral("/sys/class/net");

    void setStatus(const QString& status);
    // A pass's text, written only while no stop() came after the pass began.
    void setPassStatus(const QString& status, quint64 epoch);
    void raiseRevision();
    void connectedStatus(const QString& kind, bool raiseOnChange);
    // Clears the active pair and stops its drivers; the loop and the observer stay as they are.
    void dropActive();

    void beginLoop();
    void pathChanged();
    // One pass: keeps a working pair for the bound server. Never throws.
    QCoro::Task<void> evaluate(CancelToken token);
    QCoro::Task<void> checked(MonitorRoutePair pair, MonitorServer server, QString password,
                              CancelToken token);
    // Prepares and tries the tunnel, commits its pair; throws the failure for the final mapping.
    QCoro::Task<void> viaTunnel(MonitorServer server, QString password, quint64 epoch, QString binding,
                                CancelToken token);
    // `lan` is the bound server's LAN pair as the pass read it.
    void commit(const MonitorRoutePair& pair, Drivers resources, quint64 epoch, const QString& binding,
                const MonitorRoutePair& lan, const CancelToken& caller);
    void stopDrivers(Drivers drivers);
};

} // namespace tavori
