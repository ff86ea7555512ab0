#pragma once

#include "core/monitorrecords.h"
#include "platform/clock.h"
#include "playback/cameraplayback.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QUuid>

#include <memory>
#include <optional>

namespace tavori {

class MonitorStore;

// Owns at most one player per camera for as long as the camera is enabled and the application
// is in the foreground, and applies what the screens ask for. Main thread only.
class MonitorCoordinator : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isActive READ isActive WRITE setActive NOTIFY isActiveChanged)
    Q_PROPERTY(qint64 configurationRevision READ configurationRevision WRITE setConfigurationRevision NOTIFY
                   configurationRevisionChanged)
    Q_PROPERTY(int playingCount READ playingCount NOTIFY changed)
    // Raised whenever the set of players changes, so bindings that look players up re-run.
    Q_PROPERTY(int playersRevision READ playersRevision NOTIFY playersChanged)

public:
    explicit MonitorCoordinator(std::shared_ptr<Clock> clock = Clock::system(), QObject* parent = nullptr);
    ~MonitorCoordinator() override;

    const QHash<QUuid, CameraPlayback*>& players() const { return players_; }
    CameraPlayback* player(const QUuid& camera) const { return players_.value(camera); }
    bool isActive() const { return isActive_; }
    void setActive(bool active);
    qint64 configurationRevision() const { return configurationRevision_; }
    void setConfigurationRevision(qint64 revision);
    const QSet<QUuid>& requestedCameras() const { return requestedCameras_; }
    int playingCount() const;
    int playersRevision() const { return playersRevision_; }

    // Prunes the players of cameras gone or disabled in the store, then creates, reuses or
    // restarts the players of the given cameras at the given quality.
    void configure(const QList<CameraSource>& cameras, MonitorStore& store, StreamQuality quality);
    void setStreaming(bool on, const QUuid& camera);
    void stopAll();
    // Prunes, then compares every live player with its camera's current address.
    void refreshConfiguration(MonitorStore& store);
    // Rebuilds the session of every player whose stream is on.
    void reconnectAll();

signals:
    void playersChanged();
    void isActiveChanged();
    void configurationRevisionChanged();
    void requestedCamerasChanged();
    // Any player changed; sent one event-loop turn after the player's own notification.
    void changed();

private:
    void removePlayer(const QUuid& camera);
    // Starts or stops a camera's player with the address its request `ticket` brought (none
    // when it could not be built); an answer overtaken by a later request is dropped.
    void applyAddress(const QUuid& camera, quint64 ticket, const std::optional<QString>& address);
    // Drops the players of cameras gone or disabled in the store; true when one went.
    bool prune(const MonitorStore& store);
    // Creates, reuses or restarts the players of the given cameras; true when one was made.
    bool startEach(const QList<CameraSource>& cameras, MonitorStore& store, StreamQuality quality);

    std::shared_ptr<Clock> clock_;
    QHash<QUuid, CameraPlayback*> players_;
    bool isActive_ = true;
    qint64 configurationRevision_ = 0;
    QSet<QUuid> requestedCameras_;
    QHash<QUuid, StreamQuality> qualities_;
    QHash<QUuid, QString> signatures_;
    // The last address request per camera: the store may answer later (the keychain works).
    QHash<QUuid, quint64> addressTickets_;
    QHash<QUuid, QMetaObject::Connection> subscriptions_;
    int playersRevision_ = 0;
};

} // namespace tavori
