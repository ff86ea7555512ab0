/*
 * Keeps one playback object per enabled camera while active, keyed by camera UUID, and feeds each
 * one the address the store builds for it. configure and refreshConfiguration first prune the
 * players of cameras the store no longer has enabled; startEach then creates missing players and
 * asks the store for an address, and applyAddress later starts the player unless a newer request
 * for that camera was made meanwhile. players_, signatures_ and subscriptions_ are kept in step
 * through removePlayer. Once the coordinator is inactive, the next configure stops and drops every
 * player.
 */
#include "app/monitorcoordinator.h"

#include "core/monitorstore.h"

#include <QPointer>
#include <qcoro/qcorotask.h>

namespace tavori {

MonitorCoordinator::MonitorCoordinator(std::shared_ptr<Clock> clock, QObject* parent)
    : QObject(parent), clock_(std::move(clock)) {}

MonitorCoordinator::~MonitorCoordinator() {
    for (const auto& connection : std::as_const(subscriptions_))
        QObject::disconnect(connection);
    // Players are children; deleting them here retires their sessions before the clock goes.
    qDeleteAll(players_);
}

void MonitorCoordinator::setActive(bool active) {
    if (active == isActive_)
        return;
    isActive_ = active;
    emit isActiveChanged();
}

void MonitorCoordinator::setConfigurationRevision(qint64 revision) {
    if (revision == configurationRevision_)
        return;
    configurationRevision_ = revision;
    emit configurationRevisionChanged();
}

int MonitorCoordinator::playingCount() const {
    int count = 0;
    for (auto* player : players_)
        count += player->phase() == PlaybackPhase::Playing ? 1 : 0;
    return count;
}

void MonitorCoordinator::removePlayer(const QUuid& camera) {
    // A camera without a player leaves nothing to delete; an existing player is deleted only when
    // control returns to the event loop.
    CameraPlayback* player = players_.take(camera);
    QObject::disconnect(subscriptions_.take(camera));
    signatures_.remove(camera);
    if (player)
        player->deleteLater();
}

void MonitorCoordinator::configure(const QList<CameraSource>& cameras, MonitorStore& store,
                                   StreamQuality quality) {
    if (!isActive_) {
        stopAll();
        return;
    }
    const bool pruned = prune(store);
    // startEach sits left of || so it runs even when pruning already removed a player; either
    // change bumps the revision once.
    if (startEach(cameras, store, quality) || pruned) {
        ++playersRevision_;
        emit playersChanged();
    }
}

bool MonitorCoordinator::prune(const MonitorStore& store) {
    QSet<QUuid> valid;
    valid.reserve(store.cameras().size());
    for (const auto& camera : store.cameras())
        if (camera.enabled)
            valid.insert(camera.id);
    bool removed = false;
    // The keys are copied because removePlayer takes entries out of players_ during the loop.
    const auto known = players_.keys();
    for (const QUuid& id : known) {
        if (valid.contains(id))
            continue;
        players_.value(id)->stop();
        removePlayer(id);
        removed = true;
    }
    return removed;
}

bool MonitorCoordinator::startEach(const QList<CameraSource>& cameras, MonitorStore& store,
                                   StreamQuality quality) {
    bool made = false;
    for (const auto& camera : cameras) {
        if (!camera.enabled)
            continue;
        qualities_.insert(camera.id, quality);
        CameraPlayback* player = players_.value(camera.id);
        if (!player) {
            player = new CameraPlayback(clock_, this);
            players_.insert(camera.id, player);
            // A stream asked for through setStreaming before the player existed takes effect here.
            player->setStreamEnabled(requestedCameras_.contains(camera.id));
            QPointer<MonitorCoordinator> self(this);
            subscriptions_.insert(camera.id, connect(
                                                 player, &CameraPlayback::changed, this,
                                                 [self] {
                                                     if (self)
                                                         emit self->changed();
                                                 },
                                                 Qt::QueuedConnection));
            made = true;
        }
        // Each request raises the camera's ticket, e.g. 1 then 2; if the answer to ticket 1
        // arrives after ticket 2 was issued, applyAddress drops it.
        const quint64 ticket = ++addressTickets_[camera.id];
        // Answers at once unless the keychain has to work; then the window goes on meanwhile.
        [](QPointer<MonitorCoordinator> self, QUuid id, quint64 ticket,
           QCoro::Task<QString> address) -> QCoro::Task<void> {
            std::optional<QString> text;
            try {
                text = co_await std::move(address);
            } catch (...) {
                // The player shows stopped; the store's own checks tell the user what is wrong.
            }
            if (self)
                self->applyAddress(id, ticket, text);
        }(this, camera.id, ticket, store.playbackURL(camera, quality));
    }
    return made;
}

void MonitorCoordinator::applyAddress(const QUuid& camera, quint64 ticket,
                                      const std::optional<QString>& address) {
    CameraPlayback* player = players_.value(camera);
    if (!player || !isActive_ || addressTickets_.value(camera) != ticket)
        return;
    if (!address) {
        signatures_.remove(camera);
        player->stop();
        return;
    }
    // A player restarts only on a new address or after a failure, so a running stream is left
    // alone when the same address comes back, e.g. from refreshConfiguration.
    if (signatures_.contains(camera) && signatures_.value(camera) == *address &&
        player->phase() != PlaybackPhase::Failed)
        return;
    signatures_.insert(camera, *address);
    player->start(*address);
}

void MonitorCoordinator::setStreaming(bool on, const QUuid& camera) {
    // This is computed before the set changes, so the signal goes out only when the camera was
    // actually added or removed.
    const bool changedSet = on ? !requestedCameras_.contains(camera) : requestedCameras_.contains(camera);
    if (on)
        requestedCameras_.insert(camera);
    else
        requestedCameras_.remove(camera);
    if (changedSet)
        emit requestedCamerasChanged();
    if (auto* player = players_.value(camera))
        player->setStreamEnabled(on);
}

void MonitorCoordinator::stopAll() {
    // Every player winds down before any one of them is stopped.
    for (auto* player : std::as_const(players_))
        player->windDown();
    for (auto* player : std::as_const(players_))
        player->stop();
    const bool had = !players_.isEmpty();
    const auto known = players_.keys();
    for (const QUuid& id : known)
        removePlayer(id);
    // addressTickets_ and qualities_ are kept, so an answer requested before this call never
    // matches the ticket of a later request.
    signatures_.clear();
    subscriptions_.clear();
    if (had) {
        ++playersRevision_;
        emit playersChanged();
    }
}

void MonitorCoordinator::refreshConfiguration(MonitorStore& store) {
    const auto keys = players_.keys();
    const QSet<QUuid> previous(keys.begin(), keys.end());
    // An empty list only prunes, or stops everything when inactive; each camera that had a player
    // before then asks for its address again at its last quality, or at fluid if none was
    // recorded.
    configure({}, store, StreamQuality::fluid);
    if (!isActive_ || previous.isEmpty())
        return;
    // Pruned once for all: nothing in between changes the store's cameras.
    for (const auto& camera : store.cameras()) {
        if (previous.contains(camera.id) &&
            startEach({camera}, store, qualities_.value(camera.id, StreamQuality::fluid))) {
            ++playersRevision_;
            emit playersChanged();
        }
    }
}

void MonitorCoordinator::reconnectAll() {
    for (auto* player : std::as_const(players_))
        player->reconnect();
}

} // namespace tavori
