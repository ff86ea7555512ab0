#pragma once

#include "brindle/tailcat/tailcaterror.h"

#include <brindle/network/securestore.h>
#include <brindle/network/tunneldriver.h>

#include <QHash>
#include <QString>
#include <QUrl>
#include <memory>

namespace brindle::tailcat {

// Turns one tunnel configuration into a loopback endpoint through the bridge, keeping one node
// identity per identity namespace and service in the secure store. Lives on the main thread;
// its steps interleave only where they await (the store and the bridge's start).
class TailcatDriver final : public network::TunnelDriver {
public:
    TailcatDriver(std::shared_ptr<network::SecureStore> store, QString identityNamespace, quint16 remotePort);
    // Closes the handle that is still open.
    ~TailcatDriver() override;
    TailcatDriver(const TailcatDriver&) = delete;
    TailcatDriver& operator=(const TailcatDriver&) = delete;

    // "http://127.0.0.1:" + local port + "/". Replaces any tunnel the driver had. Throws
    // `NetworkError` (invalidConfiguration, storage, superseded), `TailcatError`,
    // `tavori::UrlError` (cannotConnectToHost) or `tavori::Cancelled`.
    QCoro::Task<QUrl> start(network::TCConfiguration configuration, tavori::CancelToken token = {}) override;
    // Closes the current tunnel and supersedes every start in flight. Runs to its end at the call,
    // so the returned task need not be awaited.
    QCoro::Task<void> stop() override;

    // The identity item's key for a service: namespace + "|identity|" + service id as received.
    static QString identityKey(const QString& identityNamespace, const QString& serviceId);
    quint64 currentHandle() const;

private:
    struct State;
    static QCoro::Task<QUrl> run(std::shared_ptr<State> state, network::TCConfiguration configuration,
                                 tavori::CancelToken token);
    std::shared_ptr<State> state;
};

} // namespace brindle::tailcat
