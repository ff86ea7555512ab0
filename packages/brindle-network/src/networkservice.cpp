/*
 * Chooses, keeps and replaces the network route. `connect` races probes over the direct routes and
 * prepares the winner first, then the others. If none can be activated, it falls back to a tailcat
 * tunnel that `preconnect`/`warmUp` start alongside the race. `generation_` is raised by
 * `connect`, `stop` and `commitPromotion`, so steps of an older call end with superseded once they
 * resume; `backgroundGeneration_` does the same for pending pauses. Each `retireStandby` cancels
 * the current warm-up and queues a cleanup that first awaits the previous cleanup, so tunnel stops
 * and starts run one after another. `recover` and the three promotion steps feed
 * `RouteRecoveryPolicy` and defer to it.
 */
#include "brindle/network/networkservice.h"

#include "brindle/network/networkerror.h"

#include <algorithm>
#include <cmath>

namespace brindle::network {

using namespace tavori;

namespace {

// Extra wait for each racer except the first after a successful probe, passed to the clock's
// `sleep`.
constexpr double raceHeadStart = 0.15;
// Pause in `recover` between the first and the second test of the active route.
constexpr double recoveryRetest = 0.5;
constexpr double backgroundGrace = 10;
// Standby retry delay is `base * 2^failures`, capped: 1 failure gives 60, 2 give 120, 3 give 240,
// and 4 give 480, which is cut to 300.
constexpr double standbyBackoffBase = 30;
constexpr double standbyBackoffCap = 300;
constexpr int standbyMaximumFailures = 4;

// The coroutines below are free functions taking everything by value: they run on after the
// caller's frame is gone, and g++ 12 mishandles lambdas that capture coroutine parameters.

QCoro::Task<Unit> cleanUp(std::shared_ptr<TunnelDriver> tunnel, SharedTask<Unit> previous,
                          SharedTask<QUrl> retired) {
    // The previous cleanup is awaited first, so stops reach the tunnel in the order the cleanups
    // were queued.
    if (previous.valid()) {
        co_await previous;
    }
    // The retired warm-up is awaited before stopping, so the stop cannot overtake a start still in
    // progress.
    if (retired.valid()) {
        try {
            co_await retired;
        } catch (...) {
            // A retired warm-up's outcome no longer matters; only its end does.
        }
    }
    // Stopping last leaves the tunnel down once this task ends; the `Unit` result lets it be
    // adopted as a `SharedTask<Unit>`.
    co_await tunnel->stop();
    co_return Unit{};
}

// Starts the tunnel and checks the resulting route with `readiness` if one is given, otherwise
// with the probe. It never stops the tunnel itself; callers do that on failure.
QCoro::Task<QUrl> attemptTunnel(TCConfiguration configuration, std::shared_ptr<TunnelDriver> tunnel,
                                std::shared_ptr<RouteReadiness> readiness, std::shared_ptr<RouteProbe> probe,
                                CancelToken token) {
    const QUrl url = co_await tunnel->start(configuration, token);
    // Cancellation is checked after every await, so a cancelled attempt never returns a URL.
    token.throwIfCancelled();
    const Route route(RouteKind::tailcat, url.toString());
    if (readiness) {
        co_await readiness->prepare(route, token);
    } else {
        co_await probe->check(route, token);
    }
    token.throwIfCancelled();
    co_return url;
}

// Tries the cached configuration first. If that fails with an error that permits failover, it
// fetches a fresh configuration and tries again. On any failure the tunnel ends stopped exactly
// once.
QCoro::Task<QUrl> warmUp(SharedTask<Unit> cleanup, std::shared_ptr<ConnectionDirectory> directory,
                         QUuid service, std::shared_ptr<TunnelDriver> tunnel,
                         std::shared_ptr<RouteReadiness> readiness, std::shared_ptr<RouteProbe> probe,
                         CancelToken token) {
    std::optional<QUrl> url;
    // Failures are kept and handled after the try block because C++ does not allow `co_await`
    // inside a catch handler.
    std::exception_ptr failure;
    bool stopped = false; // the failure at hand already stopped the tunnel
    try {
        if (cleanup.valid()) {
            co_await cleanup;
        }
        token.throwIfCancelled();
        // With no cached configuration, `url` stays empty and the fresh path below is taken.
        const std::optional<TCConfiguration> cached = co_await directory->cached(service);
        token.throwIfCancelled();
        if (cached) {
            std::exception_ptr attemptFailure;
            try {
                url = co_await attemptTunnel(*cached, tunnel, readiness, probe, token);
            } catch (...) {
                attemptFailure = std::current_exception();
            }
            if (attemptFailure) {
                // The tunnel is stopped before the failure is judged, so a fresh attempt starts
                // from a stopped tunnel.
                co_await tunnel->stop();
                // If cancellation or the rethrow below leaves this block, the outer handler then
                // skips a second stop.
                stopped = true;
                token.throwIfCancelled();
                // Only a failure of the route is worth a fresh configuration.
                if (!FailurePolicy::permitsFailover(attemptFailure))
                    std::rethrow_exception(attemptFailure);
                // The fresh attempt starts the tunnel again, so a failure there must stop it once
                // more.
                stopped = false;
            }
        }
        if (!url) {
            const TCConfiguration fresh = co_await directory->refresh(service, token);
            token.throwIfCancelled();
            url = co_await attemptTunnel(fresh, tunnel, readiness, probe, token);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Tunnel stops only here, after the try block, since a handler may not await.
        if (!stopped)
            co_await tunnel->stop();
        std::rethrow_exception(failure);
    }
    co_return *url;
}

// Cancellation is reported before staleness, so a cancelled caller gets `Cancelled` even when
// superseded.
void throwIfStale(const CancelToken& token, quint64 generation, quint64 expected) {
    token.throwIfCancelled();
    if (generation != expected)
        throw NetworkError::superseded();
}

// State shared by the racers of one `firstReachable` call. Each racer holds a child token in
// `tokens`, so the winner can cancel all the others. `finished` completes when `remaining` reaches
// zero.
struct Race {
    int remaining = 0;
    std::optional<Route> winner;
    QList<CancelToken> tokens;
    std::shared_ptr<SharedTask<Unit>::State> finished = SharedTask<Unit>::makeState();
};

QCoro::Task<void> raceOne(std::shared_ptr<Race> race, std::shared_ptr<RouteProbe> probe,
                          std::shared_ptr<Clock> clock, Route route, int index, CancelToken token) {
    bool reachable = true;
    try {
        co_await probe->check(route, token);
    } catch (...) {
        reachable = false;
    }
    // Every candidate but the first waits a little, so the preferred one wins a near tie.
    if (reachable && index > 0) {
        try {
            co_await clock->sleep(raceHeadStart, token);
        } catch (...) {
            reachable = false;
        }
    }
    // Only the first racer to get here reachable and uncancelled wins. Racers cancelled by the
    // winner or by the caller never overwrite `winner`.
    if (reachable && !token.isCancelled() && !race->winner) {
        race->winner = route;
        for (const CancelToken& other : race->tokens)
            other.cancel();
    }
    // Every racer decrements, winner or not. With 3 candidates, `finished` completes only after
    // all 3 have ended, even cancelled ones.
    if (--race->remaining == 0) {
        race->finished->value.emplace();
        race->finished->finish();
    }
}

} // namespace

// Runs detached from `preconnect`. The weak pointer keeps it from holding the service alive, and
// `id` lets `standbyFinished` ignore results of retired warm-ups.
QCoro::Task<void> finishStandby(std::weak_ptr<NetworkService> engine, SharedTask<QUrl> warm, QUuid id) {
    std::exception_ptr failure;
    try {
        co_await warm;
    } catch (...) {
        failure = std::current_exception();
    }
    if (auto self = engine.lock())
        self->standbyFinished(failure, id);
}

std::shared_ptr<NetworkService> NetworkService::create(std::shared_ptr<ConnectionDirectory> directory,
                                                       std::shared_ptr<TunnelDriver> tunnel,
                                                       std::shared_ptr<RouteProbe> probe,
                                                       std::shared_ptr<RouteReadiness> readiness,
                                                       Report report, std::shared_ptr<Clock> clock) {
    std::shared_ptr<NetworkService> engine(new NetworkService);
    engine->directory_ = std::move(directory);
    engine->tunnel_ = std::move(tunnel);
    engine->probe_ = std::move(probe);
    engine->readiness_ = std::move(readiness);
    engine->report_ = std::move(report);
    // Without a supplied clock, the system clock is used.
    engine->clock_ = clock ? std::move(clock) : Clock::system();
    return engine;
}

void NetworkService::report(NetworkEvent event) const {
    if (report_)
        report_(event);
}

QCoro::Task<void> NetworkService::stop() {
    auto self = shared_from_this();
    // Raising both generations makes in-flight connects, recoveries and pending background pauses
    // stand down.
    const quint64 g = ++generation_;
    ++backgroundGeneration_;
    backgrounded_ = false;
    active_.reset();
    co_await retireStandby();
    // `stopped` is reported only if no newer call began while the cleanup was awaited.
    if (generation_ == g)
        report(NetworkEvent::stopped());
}

SharedTask<Unit> NetworkService::retireStandby() {
    // Both handles are copied before the members are replaced, so the new cleanup chains onto
    // them.
    const SharedTask<QUrl> retired = warming_;
    const SharedTask<Unit> previous = tunnelCleanup_;
    retired.cancel();
    warming_ = {};
    warmingService_.reset();
    // A fresh ID makes `standbyFinished` drop the result of the warm-up just retired.
    warmingID_ = QUuid::createUuid();
    tunnelCleanup_ = SharedTask<Unit>::adopt(cleanUp(tunnel_, previous, retired));
    return tunnelCleanup_;
}

SharedTask<QUrl> NetworkService::preconnect(QUuid service, bool replacing) {
    // Reuses the running warm-up for the same service unless a replacement is asked for or the
    // last one failed.
    if (!replacing && !standbyFailed_ && warmingService_ == service && warming_.valid())
        return warming_;
    const SharedTask<Unit> cleanup = retireStandby();
    // The state is made first so `warmUp` receives its token, and cancelling the shared task
    // reaches the warm-up.
    auto state = SharedTask<QUrl>::makeState();
    const SharedTask<QUrl> warm = SharedTask<QUrl>::adopt(
        state, warmUp(cleanup, directory_, service, tunnel_, readiness_, probe_, state->token));
    const QUuid id = QUuid::createUuid();
    warmingID_ = id;
    warmingService_ = service;
    warming_ = warm;
    standbyFailed_ = false;
    // Not awaited; the returned task alone lets `connect` wait for the URL.
    finishStandby(weak_from_this(), warm, id);
    return warm;
}

void NetworkService::standbyFinished(std::exception_ptr error, QUuid id) {
    // Results from retired warm-ups are ignored.
    if (id != warmingID_)
        return;
    if (!error) {
        standbyFailures_ = 0;
        standbyRetryAt_ = std::numeric_limits<double>::infinity();
        return;
    }
    standbyFailed_ = true;
    // Failures are clamped at `standbyMaximumFailures`. An error that does not permit failover
    // sets an infinite retry time, so `maintainStandby` never retries it.
    standbyFailures_ = std::min(standbyFailures_ + 1, standbyMaximumFailures);
    standbyRetryAt_ = FailurePolicy::permitsFailover(error)
                          ? clock_->uptime() + std::min(standbyBackoffBase * std::pow(2.0, standbyFailures_),
                                                        standbyBackoffCap)
                          : std::numeric_limits<double>::infinity();
}

// Restarts a failed warm-up once its retry time has come, and only while a route is active and the
// configured service is the one being warmed.
void NetworkService::maintainStandby(const ConnectionConfiguration& configuration) {
    const ConnectionConfiguration checked = configuration.validated();
    if (!active_ || !checked.serviceID || warmingService_ != checked.serviceID)
        return;
    if (standbyFailed_ && clock_->uptime() >= standbyRetryAt_)
        preconnect(*checked.serviceID, true);
}

QCoro::Task<Route> NetworkService::connect(ConnectionConfiguration configuration, CancelToken token) {
    auto self = shared_from_this();
    co_return co_await connect(std::move(configuration), std::nullopt, token);
}

// Telling the policy starts its activation hold and clears its success streaks.
Route NetworkService::activate(Route route) {
    active_ = route;
    recovery_.didActivate(clock_->uptime());
    report(NetworkEvent::connected(route.kind));
    return route;
}

// Uses `readiness_->prepare` when readiness is configured, otherwise a plain probe check.
QCoro::Task<void> NetworkService::test(Route route, CancelToken token) {
    auto self = shared_from_this();
    // Statements of their own: g++ 12 destroys call temporaries of a co_await in an if twice.
    const Route tested = route;
    const CancelToken testToken = token;
    if (readiness_) {
        co_await readiness_->prepare(tested, testToken);
        co_return;
    }
    co_await probe_->check(tested, testToken);
}

QCoro::Task<Route> NetworkService::connect(ConnectionConfiguration configuration,
                                           std::optional<Route> excluded, CancelToken token) {
    auto self = shared_from_this();
    const ConnectionConfiguration checked = configuration.validated();
    const quint64 g = ++generation_;
    report(NetworkEvent::connecting());

    std::optional<SharedTask<QUrl>> standby;
    // If the excluded route is the tunnel, a new warm-up replaces the old one. Without a service
    // ID, any standby is retired.
    if (checked.serviceID)
        standby = preconnect(*checked.serviceID, excluded && excluded->kind == RouteKind::tailcat);
    else
        retireStandby();

    QList<Route> candidates;
    for (const Route& route : checked.direct) {
        // An excluded direct route is dropped by URL; an excluded tunnel leaves every direct route
        // in.
        if (excluded && excluded->kind != RouteKind::tailcat && route.url == excluded->url)
            continue;
        candidates.append(route);
    }
    // Lower kind values come first and get no head start in the race; the stable sort keeps the
    // configured order within a kind.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Route& a, const Route& b) { return int(a.kind) < int(b.kind); });

    std::optional<Route> result;
    std::exception_ptr failure;
    try {
        const std::optional<Route> winner = co_await firstReachable(candidates, token);
        throwIfStale(token, generation_, g);
        QList<Route> order;
        // With no winner, `order` stays empty, so unreachable direct routes are not prepared and
        // the tunnel fallback is used.
        if (winner) {
            order.append(*winner);
            for (const Route& route : candidates)
                if (!(route == *winner))
                    order.append(route);
        }
        for (const Route& route : order) {
            if (readiness_) {
                const std::exception_ptr prepareFailure = (co_await outcomeOf(route, true, token)).failure;
                if (prepareFailure) {
                    throwIfStale(token, generation_, g);
                    // Failover-permitting preparation errors move on to the next route; any other
                    // error aborts the connect.
                    if (FailurePolicy::permitsFailover(prepareFailure))
                        continue;
                    std::rethrow_exception(prepareFailure);
                }
            }
            throwIfStale(token, generation_, g);
            result = activate(route);
            break;
        }
        if (!result) {
            if (!standby)
                throw NetworkError::noRoute();
            // A failed warm-up throws here and ends the connect like any other failure.
            const QUrl url = co_await *standby;
            const Route tunnelRoute(RouteKind::tailcat, url.toString());
            throwIfStale(token, generation_, g);
            co_await test(tunnelRoute, token);
            throwIfStale(token, generation_, g);
            result = activate(tunnelRoute);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Only the newest connect clears the active route and the standby; a superseded one leaves
        // both to its successor.
        if (generation_ == g) {
            active_.reset();
            co_await retireStandby();
            if (generation_ == g)
                report(NetworkEvent::failed());
        }
        std::rethrow_exception(failure);
    }
    co_return *result;
}

QCoro::Task<std::optional<Route>> NetworkService::firstReachable(QList<Route> candidates, CancelToken token) {
    auto self = shared_from_this();
    // With no candidates, the result is empty without probing, unless the caller has already
    // cancelled.
    if (candidates.isEmpty()) {
        token.throwIfCancelled();
        co_return std::nullopt;
    }
    auto race = std::make_shared<Race>();
    race->remaining = int(candidates.size());
    for (qsizetype i = 0; i < candidates.size(); ++i)
        race->tokens.append(token.child());
    for (qsizetype i = 0; i < candidates.size(); ++i)
        raceOne(race, probe_, clock_, candidates[i], int(i), race->tokens[i]);
    // A named handle: g++ 12 destroys a braced temporary inside a co_await twice.
    const SharedTask<Unit> finished = SharedTask<Unit>::of(race->finished);
    co_await finished;
    token.throwIfCancelled();
    // A copy: co_return moves what it names, and late racers still look at the winner.
    co_return std::optional<Route>(race->winner);
}

// Turns the outcome into a value, so callers can inspect the failure outside any try block.
// `prepareOnly` needs `readiness_`; `connect` passes true only when it is set.
QCoro::Task<NetworkService::Outcome> NetworkService::outcomeOf(Route route, bool prepareOnly,
                                                               CancelToken token) {
    auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        if (prepareOnly) {
            co_await readiness_->prepare(route, token);
        } else {
            co_await test(route, token);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    co_return Outcome{failure};
}

// Without a loop around the awaits: g++ 12 destroyed a task awaited in a try inside a loop twice.
QCoro::Task<Route> NetworkService::recover(ConnectionConfiguration configuration, CancelToken token) {
    // With no active route this is a full connect. Otherwise the active route is tested, and if
    // needed tested again after `recoveryRetest`. A second failure records the failure with the
    // policy and reconnects with that route excluded.
    auto self = shared_from_this();
    if (!active_)
        co_return co_await connect(std::move(configuration), std::nullopt, token);
    const Route failed = *active_;
    const quint64 g = generation_;
    // The health epoch is snapshotted, so `keepsRoute` can tell that traffic succeeded while the
    // tests ran.
    const quint64 epoch = healthEpoch_;

    std::exception_ptr failure = (co_await outcomeOf(failed, false, token)).failure;
    if (keepsRoute(failure, token, g, epoch))
        co_return failed;
    co_await clock_->sleep(recoveryRetest, token);
    failure = (co_await outcomeOf(failed, false, token)).failure;
    if (keepsRoute(failure, token, g, epoch))
        co_return failed;
    // Blocks the failed route's promotion for a backoff period before reconnecting without it.
    recovery_.preparationFailed(failed.key(), clock_->uptime());
    co_return co_await connect(std::move(configuration), failed, token);
}

bool NetworkService::keepsRoute(const std::exception_ptr& failure, const CancelToken& token, quint64 g,
                                quint64 epoch) {
    // Throws if cancelled or superseded, or if the failure does not permit failover. Returns true
    // when the route is kept, and reports `retained` in that case.
    throwIfStale(token, generation_, g);
    if (!failure) {
        report(NetworkEvent::retained());
        return true;
    }
    if (!FailurePolicy::permitsFailover(failure))
        std::rethrow_exception(failure);
    // Someone saw the route carry traffic meanwhile.
    if (healthEpoch_ != epoch) {
        report(NetworkEvent::retained());
        return true;
    }
    return false;
}

QCoro::Task<std::optional<Route>> NetworkService::considerPromotion(Route candidate, CancelToken token) {
    auto self = shared_from_this();
    // Only a candidate with a lower kind value than the active route can be promoted.
    if (!active_ || int(candidate.kind) >= int(active_->kind))
        co_return std::nullopt;
    const quint64 g = generation_;
    bool reachable = true;
    try {
        co_await probe_->check(candidate, token);
    } catch (...) {
        // The probe's error is only an observation here.
        reachable = false;
    }
    token.throwIfCancelled();
    if (generation_ != g)
        throw NetworkError::superseded();
    // Failed probes are observed too, so a failure resets the candidate's streak.
    const bool promotable = recovery_.observe(candidate.key(), reachable, clock_->uptime());
    if (reachable && promotable)
        co_return candidate;
    co_return std::nullopt;
}

// Without readiness, only cancellation and staleness are checked.
QCoro::Task<void> NetworkService::preparePromotion(Route candidate, CancelToken token) {
    auto self = shared_from_this();
    const quint64 g = generation_;
    if (readiness_) {
        co_await readiness_->prepare(candidate, token);
    }
    token.throwIfCancelled();
    if (generation_ != g)
        throw NetworkError::superseded();
}

QCoro::Task<void> NetworkService::commitPromotion(Route candidate, Route preparedFrom) {
    // The prepared route must still be active, or the promotion is superseded.
    if (!active_ || !(*active_ == preparedFrom))
        throw NetworkError::superseded();
    // Raising the generation supersedes in-flight connects and recoveries started for the old
    // route.
    ++generation_;
    active_ = candidate;
    recovery_.didPromote(candidate.key(), clock_->uptime());
    report(NetworkEvent::connected(candidate.kind));
    co_return;
}

void NetworkService::promotionFailed(const Route& candidate) {
    // Same backoff as a failed recovery, so a route that fails preparation is not retried at once.
    recovery_.preparationFailed(candidate.key(), clock_->uptime());
}

QCoro::Task<void> NetworkService::enteredBackground(PauseStreams pauseStreams, CancelToken token) {
    auto self = shared_from_this();
    backgrounded_ = true;
    // This number identifies the grace period; any later background, foreground, stop or expiry
    // call raises it and cancels the pause.
    const quint64 b = ++backgroundGeneration_;
    try {
        // Only `Cancelled` is caught; any other error from the sleep ends the call without
        // pausing.
        co_await clock_->sleep(backgroundGrace, token);
    } catch (const Cancelled&) {
        // A cancelled grace period ends early; the pause still follows when it is due.
    }
    if (backgrounded_ && backgroundGeneration_ == b) {
        co_await pauseStreams();
        report(NetworkEvent::paused());
    }
}

QCoro::Task<void> NetworkService::backgroundTimeExpired(PauseStreams pauseStreams) {
    auto self = shared_from_this();
    if (!backgrounded_)
        co_return;
    // Raising the generation stops a pending grace period from pausing a second time.
    ++backgroundGeneration_;
    co_await pauseStreams();
    report(NetworkEvent::paused());
}

QCoro::Task<Route> NetworkService::enteredForeground(ConnectionConfiguration configuration,
                                                     CancelToken token) {
    auto self = shared_from_this();
    // Clears the background state and voids any pending pause before recovering the route.
    backgrounded_ = false;
    ++backgroundGeneration_;
    co_return co_await recover(std::move(configuration), token);
}

} // namespace brindle::network
