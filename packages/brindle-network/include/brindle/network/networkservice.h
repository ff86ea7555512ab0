#pragma once

#include "brindle/network/connectiondirectory.h"
#include "brindle/network/failoverrecords.h"
#include "brindle/network/routerecoverypolicy.h"
#include "brindle/network/sharedtask.h"
#include "brindle/network/tunneldriver.h"

#include "platform/clock.h"

#include <QUrl>
#include <QUuid>

#include <functional>
#include <limits>
#include <memory>
#include <optional>

namespace brindle::network {

// The failover engine: keeps one active route to a NAS. It races the direct routes, keeps the
// service's tunnel warm as a standby, falls back to it, re-checks and recovers the active route,
// promotes back to a better route under the recovery policy, and pauses in the background.
// Every change is reported as a NetworkEvent. All calls come from the main thread; a call that
// awaits lets others run in between, and every step re-checks the generation after an await.
class NetworkService : public std::enable_shared_from_this<NetworkService> {
public:
    using Report = std::function<void(NetworkEvent)>;
    using PauseStreams = std::function<QCoro::Task<void>()>;

    static std::shared_ptr<NetworkService>
    create(std::shared_ptr<ConnectionDirectory> directory, std::shared_ptr<TunnelDriver> tunnel,
           std::shared_ptr<RouteProbe> probe, std::shared_ptr<RouteReadiness> readiness, Report report,
           std::shared_ptr<tavori::Clock> clock = tavori::Clock::system());

    void recordHealthy() { ++healthEpoch_; }
    std::optional<Route> currentRoute() const { return active_; }
    QCoro::Task<void> stop();
    // Retries a failed standby warm-up once its back-off has passed; throws only for an
    // invalid configuration.
    void maintainStandby(const ConnectionConfiguration& configuration);

    QCoro::Task<Route> connect(ConnectionConfiguration configuration, tavori::CancelToken token = {});
    QCoro::Task<Route> recover(ConnectionConfiguration configuration, tavori::CancelToken token = {});
    QCoro::Task<std::optional<Route>> considerPromotion(Route candidate, tavori::CancelToken token = {});
    QCoro::Task<void> preparePromotion(Route candidate, tavori::CancelToken token = {});
    void resetPromotionObservations() { recovery_.resetObservations(); }
    QCoro::Task<void> commitPromotion(Route candidate, Route preparedFrom);
    void promotionFailed(const Route& candidate);

    QCoro::Task<void> enteredBackground(PauseStreams pauseStreams, tavori::CancelToken token = {});
    QCoro::Task<void> backgroundTimeExpired(PauseStreams pauseStreams);
    QCoro::Task<Route> enteredForeground(ConnectionConfiguration configuration,
                                         tavori::CancelToken token = {});

    // What a host or a test may look at.
    bool standbyFailed() const { return standbyFailed_; }
    double standbyRetryAt() const { return standbyRetryAt_; }
    int standbyFailures() const { return standbyFailures_; }
    std::optional<QUuid> warmingService() const { return warmingService_; }
    const RouteRecoveryPolicy& recovery() const { return recovery_; }

private:
    NetworkService() = default;

    SharedTask<Unit> retireStandby();
    SharedTask<QUrl> preconnect(QUuid service, bool replacing);
    void standbyFinished(std::exception_ptr error, QUuid id);
    QCoro::Task<Route> connect(ConnectionConfiguration configuration, std::optional<Route> excluded,
                               tavori::CancelToken token);
    QCoro::Task<std::optional<Route>> firstReachable(QList<Route> candidates, tavori::CancelToken token);
    Route activate(Route route);
    QCoro::Task<void> test(Route route, tavori::CancelToken token);
    struct Outcome {
        std::exception_ptr failure;
    };
    QCoro::Task<Outcome> outcomeOf(Route route, bool prepareOnly, tavori::CancelToken token);
    bool keepsRoute(const std::exception_ptr& failure, const tavori::CancelToken& token, quint64 g,
                    quint64 epoch);
    void report(NetworkEvent event) const;
    friend QCoro::Task<void> finishStandby(std::weak_ptr<NetworkService>, SharedTask<QUrl>, QUuid);

    std::shared_ptr<ConnectionDirectory> directory_;
    std::shared_ptr<TunnelDriver> tunnel_;
    std::shared_ptr<RouteProbe> probe_;
    std::shared_ptr<RouteReadiness> readiness_;
    SharedTask<QUrl> warming_;
    std::optional<QUuid> warmingService_;
    QUuid warmingID_ = QUuid::createUuid();
    bool standbyFailed_ = false;
    double standbyRetryAt_ = std::numeric_limits<double>::infinity();
    int standbyFailures_ = 0;
    SharedTask<Unit> tunnelCleanup_;
    Report report_;
    quint64 generation_ = 0;
    std::optional<Route> active_;
    RouteRecoveryPolicy recovery_;
    quint64 backgroundGeneration_ = 0;
    bool backgrounded_ = false;
    quint64 healthEpoch_ = 0;
    std::shared_ptr<tavori::Clock> clock_;
};

} // namespace brindle::network
