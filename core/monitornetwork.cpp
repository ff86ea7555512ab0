/*
 * Coordinates remote access for one bound server. While the app is in the foreground and
 * "network.enabled" is on, restart arms a path observer and a loop that runs evaluate every five
 * seconds. Path changes, debounced by 0.15 seconds, restart that loop. Each stop raises a
 * generation counter so that late passes can tell they are stale. commit installs a pair and its
 * tunnel drivers only while the generation, the eight-setting binding and the caller's token are
 * all still current. effective hands the active pair's bases to NAS clients.
 */
#include "core/monitornetwork.h"

#include "core/buildsettings.h"
#include "core/monitorstore.h"

#include "platform/strictjson.h"

#include <brindle/network/networkpathobserver.h>
#include <brindle/tailcat/tailcatdriver.h>

#include <QStringList>

namespace tavori {

MonitorNetwork::MonitorNetwork() : defaults_(SettingsStore::standard()), clock_(Clock::system()) {}

MonitorNetwork::~MonitorNetwork() = default;

// The namespace is derived from the app ID, so apps with different IDs keep their platform items
// apart.
QString MonitorNetwork::platformNamespace() {
    return build::appID() + QStringLiteral(".platform.v1");
}

MonitorNetwork& MonitorNetwork::shared() {
    // Never destroyed: it lives for the process, and static destruction order would be a trap.
    static MonitorNetwork* instance = new MonitorNetwork;
    return *instance;
}

MonitorStore* MonitorNetwork::store() const {
    return store_.data();
}

void MonitorNetwork::setStore(MonitorStore* store) {
    store_ = store;
}

// Remote access counts as off until the setting has been written true.
bool MonitorNetwork::isEnabled() const {
    return defaults_.boolean(QStringLiteral("network.enabled"), false);
}

void MonitorNetwork::setStatus(const QString& status) {
    // Equal text emits nothing, so repeated passes with the same outcome do not notify listeners.
    if (status_ == status)
        return;
    status_ = status;
    emit statusChanged();
}

void MonitorNetwork::setPassStatus(const QString& status, quint64 epoch) {
    // A pass captures the generation when it begins, and any stop since then raises it, so a stale
    // pass's text is dropped.
    if (epoch == generation_)
        setStatus(status);
}

void MonitorNetwork::raiseRevision() {
    // The revision only grows. It is raised when the active pair appears, changes or is dropped.
    ++revision_;
    emit revisionChanged();
}

void MonitorNetwork::setForeground(bool foreground) {
    // Setting the same value again is ignored, so only a real change restarts or stops remote
    // access.
    if (foreground_ == foreground)
        return;
    foreground_ = foreground;
    if (foreground)
        restart();
    else
        stop();
}

void MonitorNetwork::restart() {
    // Starting with stop raises the generation and drops any pair, so each arming begins from
    // nothing.
    stop();
    if (foreground_ && isEnabled()) {
        const quint64 armedAt = generation_;
        QPointer<MonitorNetwork> self(this);
        // Called on the observer's own thread: it only posts.
        path_ = std::make_unique<brindle::network::NetworkPathObserver>(
            [self] {
                QMetaObject::invokeMethod(
                    self.data(),
                    [self] {
                        if (self)
                            self->pathChanged();
                    },
                    Qt::QueuedConnection);
            },
            sysfsNetRoot_);
        path_->start();
        // If anything during the observer's start raised the generation, no loop is begun for this
        // arming, which is already stale.
        if (generation_ == armedAt)
            beginLoop();
        return;
    }
    // When not armed, the status tells whether the background or the setting keeps remote access
    // off.
    setStatus(isEnabled() ? QStringLiteral("后台已停止组网") : QStringLiteral("未启用平台组网"));
}

void MonitorNetwork::stop() {
    // Raising the generation first makes every running pass and pending commit stale, even before
    // their tokens are cancelled.
    ++generation_;
    if (task_)
        task_->cancel();
    task_.reset();
    if (pathTask_)
        pathTask_->cancel();
    pathTask_.reset();
    if (path_)
        path_->cancel();
    path_.reset();
    dropActive();
}

void MonitorNetwork::dropActive() {
    // The drivers are taken out before they are stopped, so drivers_ is empty at once even though
    // the stops run later.
    Drivers old = std::exchange(drivers_, {});
    // The revision is raised only when there was a pair to lose.
    if (active_) {
        active_.reset();
        raiseRevision();
    }
    stopDrivers(std::move(old));
}

void MonitorNetwork::stopDrivers(Drivers drivers) {
    // Later, in list order, each to its end: a stop never fails.
    QMetaObject::invokeMethod(
        this,
        [drivers = std::move(drivers)] {
            for (const auto& driver : drivers)
                driver->stop();
        },
        Qt::QueuedConnection);
}

void MonitorNetwork::pathChanged() {
    // Each path change cancels the previous debounce, so a burst of changes leads to one loop
    // restart, 0.15 seconds after the last change.
    if (pathTask_)
        pathTask_->cancel();
    const CancelToken token;
    pathTask_ = token;
    [](QPointer<MonitorNetwork> self, std::shared_ptr<Clock> clock, CancelToken token) -> QCoro::Task<void> {
        try {
            co_await clock->sleep(0.15, token);
        } catch (...) {
            // The wait's own outcome does not matter; the token below decides.
        }
        // A newer path change or a stop cancels this token, and the object may also be gone by the
        // end of the wait.
        if (token.isCancelled() || !self)
            co_return;
        // The running loop is cancelled before a new one begins, so the old and the new loop do
        // not both keep evaluating.
        if (self->task_)
            self->task_->cancel();
        self->beginLoop();
    }(this, clock_, token);
}

void MonitorNetwork::beginLoop() {
    // Each loop gets a fresh token stored in task_. Cancelling that token ends the loop at its
    // next check or sleep.
    const CancelToken token;
    task_ = token;
    [](QPointer<MonitorNetwork> self, CancelToken token) -> QCoro::Task<void> {
        if (!self)
            co_return;
        // Never destroyed (the shared instance), so holding it for the loop's life is plain.
        MonitorNetwork* network = self.data();
        const std::shared_ptr<Clock> clock = network->clock_;
        // Before each pass, the loop also checks the foreground and the setting, so it ends on its
        // own once either turns off.
        while (!token.isCancelled() && network->foreground_ && network->isEnabled()) {
            co_await network->evaluate(token);
            try {
                co_await clock->sleep(5.0, token);
            } catch (...) {
                co_return; // cancelled
            }
        }
    }(this, token);
}

void MonitorNetwork::connectedStatus(const QString& kind, bool raiseOnChange) {
    const QString text = QStringLiteral("已连接 · ") + kind + QStringLiteral(" · API / RTSP");
    // With raiseOnChange, a pass that finds the same text neither emits nor raises the revision.
    // Without it, as when called from commit, the status is written and announced every time.
    if (raiseOnChange) {
        if (status_ != text) {
            setStatus(text);
            raiseRevision();
        }
        return;
    }
    status_ = text;
    emit statusChanged(); // always written by a commit
}

void MonitorNetwork::commit(const MonitorRoutePair& pair, Drivers resources, quint64 epoch,
                            const QString& binding, const MonitorRoutePair& lan, const CancelToken& caller) {
    // A commit counts only if no stop came since the pass began, the eight settings still match
    // what the pass read, and the caller was not cancelled. Otherwise the newly started drivers
    // are stopped and nothing else changes.
    const bool fresh = epoch == generation_ && binding == this->binding() && !caller.isCancelled();
    if (!fresh) {
        stopDrivers(std::move(resources));
        return;
    }
    Drivers old = std::exchange(drivers_, std::move(resources));
    // Pairs are compared by value, so committing an identical pair again refreshes the status
    // without raising the revision.
    const bool same = active_ && *active_ == pair;
    active_ = pair;
    activeBinding_ = binding;
    activeLan_ = lan;
    promotion_.didActivate(clock_->uptime());
    connectedStatus(pair.kind, false);
    if (!same)
        raiseRevision();
    // The replaced drivers are stopped only after the new ones are in place.
    stopDrivers(std::move(old));
}

QString MonitorNetwork::binding() const {
    static const QStringList keys = {
        QStringLiteral("network.platformURL"),     QStringLiteral("network.platformAccount"),
        QStringLiteral("network.selectedService"), QStringLiteral("network.serverID"),
        QStringLiteral("network.apiPort"),         QStringLiteral("network.rtspPort"),
        QStringLiteral("network.wanAPI"),          QStringLiteral("network.wanRTSP"),
    };
    QStringList values;
    // An unset key counts as empty text, so eight unset keys join into seven separators and
    // nothing else.
    for (const QString& key : keys)
        values.append(defaults_.string(key).value_or(QString()));
    // An edit to any of these keys changes the binding, which no longer matches the one stored
    // with a committed pair.
    return values.join(QLatin1String(separator));
}

std::optional<QUuid> MonitorNetwork::serverID() const {
    return json::parseUuid(defaults_.string(QStringLiteral("network.serverID")).value_or(QString()));
}

MonitorServer MonitorNetwork::effective(const MonitorServer& server) const {
    // Each check below returns the server unchanged when it fails: remote access off, settings
    // changed since the commit, a server other than the bound one, no active pair, or no store.
    if (!isEnabled())
        return server;
    if (!activeBinding_ || *activeBinding_ != binding())
        return server;
    const auto bound = serverID();
    if (!bound || *bound != server.id)
        return server;
    if (!active_)
        return server;
    if (!store_)
        return server;
    const auto& servers = store_->servers();
    const auto stored = std::find_if(servers.begin(), servers.end(),
                                     [&](const MonitorServer& s) { return s.id == server.id; });
    // The caller's copy must still match the stored server's addresses and user name. A server
    // edited since it was read keeps its own bases.
    if (stored == servers.end() || stored->apiURL != server.apiURL || stored->rtspURL != server.rtspURL ||
        stored->username != server.username)
        return server;
    // Only the two bases are replaced; the id, the user name and every other field come from the
    // given server.
    MonitorServer routed = server;
    routed.apiURL = active_->api;
    routed.rtspURL = active_->rtsp;
    return routed;
}

} // namespace tavori
