#pragma once

#include "core/catalogrecords.h"
#include "core/credentialstore.h"
#include "core/monitorerror.h"
#include "core/monitorrecords.h"

#include "platform/canceltoken.h"
#include "platform/clock.h"
#include "platform/settingsstore.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace tavori {

// The camera library: servers, cameras, catalog revisions and status texts. Main thread only.
// Every change is saved to the library record before or while it is published.
class MonitorStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(QList<tavori::CameraSource> cameras READ cameras NOTIFY camerasChanged)
    Q_PROPERTY(QList<tavori::MonitorServer> servers READ servers NOTIFY serversChanged)
    // Empty when there is no message.
    Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY errorMessageChanged)
    Q_PROPERTY(QString catalogStatus READ catalogStatus NOTIFY catalogStatusChanged)
    Q_PROPERTY(bool syncing READ syncing NOTIFY syncingChanged)

public:
    static constexpr const char* libraryKey = "Tavori.library.v1";
    static constexpr const char* unreadableLibraryKey = "Tavori.library.v1.unreadable";
    static constexpr const char* migrationKey = "Tavori.catalog.api1987";

    static QUuid defaultServerID();
    // The seeded server: "家庭 NAS" on the default NAS host, user "admin".
    static MonitorServer defaultServer();

    // Loads and checks the library; seeds and migrates in a normal launch. Never throws:
    // failures end in `errorMessage`.
    MonitorStore(SettingsStore defaults, std::shared_ptr<CredentialStore> credentials, bool seedDefaults,
                 QObject* parent = nullptr);
    ~MonitorStore() override;

    const QList<CameraSource>& cameras() const { return cameras_; }
    const QList<MonitorServer>& servers() const { return servers_; }
    const std::optional<QString>& errorMessage() const { return errorMessage_; }
    QString errorMessageText() const { return errorMessage_.value_or(QString()); }
    Q_INVOKABLE void clearErrorMessage() { setErrorMessage(std::nullopt); }
    // The text of a settings write that did not reach the disk.
    static QString notKeptText();
    // A setting that a screen could not keep, shown in the configuration alert; a message that
    // is already shown stays.
    void reportNotKept();
    const QString& catalogStatus() const { return catalogStatus_; }
    const QHash<QUuid, qint64>& catalogRevisions() const { return catalogRevisions_; }
    bool syncing() const { return syncing_; }
    SettingsStore& defaults() { return defaults_; }
    CredentialStore& credentials() { return *credentials_; }

    // Server operations and playback addresses. Each awaits the credential store, which may
    // wait on the keychain's unlock prompt; the window goes on meanwhile.
    // The encoded address a player opens; throws `MonitorError`.
    QCoro::Task<QString> playbackURL(CameraSource camera, StreamQuality quality);
    // Empty when none is stored or reading fails. A failure is posted to `errorMessage`, once:
    // the same failure again, before a read or write succeeds, does not bring back the alert
    // that the user dismissed.
    QCoro::Task<QString> serverPassword(QUuid serverID);
    // Posts a failed password read to `errorMessage` as `serverPassword` does, once.
    void reportCredentialFailure(const std::exception_ptr& failure);
    QCoro::Task<void> upsertServer(MonitorServer server, std::optional<QString> password = std::nullopt);
    QCoro::Task<void> removeServer(QUuid serverID);
    // A direct camera's password, read when its address is built; empty removes it.
    QCoro::Task<void> setCameraPassword(QUuid cameraID, QString password);

    static QString serverAccount(const QUuid& serverID);
    static QString cameraAccount(const QUuid& cameraID);

    // Catalog sync and shared-camera edits. Cancelling the token ends a sync without a
    // status change.
    QCoro::Task<void> syncCatalog(CancelToken token = {});
    void applyCatalog(const CatalogSnapshot& snapshot, const MonitorServer& server);
    QCoro::Task<void> saveSharedCamera(CameraSource camera, QString sourceURL,
                                       std::optional<qint64> expectedRevision, CancelToken token = {});
    // A go2rtc camera is deleted from its server's catalog; a direct camera only from the library.
    QCoro::Task<void> removeSharedCamera(CameraSource camera, CancelToken token = {});
    // Asks for a catalog round now rather than at the end of the loop's wait (a server was saved).
    void requestCatalogSync() { emit catalogSyncRequested(); }

    // The clock of the catalog requests' time-outs (the real one by default).
    void setClock(std::shared_ptr<Clock> clock) { clock_ = std::move(clock); }

signals:
    void camerasChanged();
    void serversChanged();
    void errorMessageChanged();
    void catalogStatusChanged();
    void syncingChanged();
    void catalogSyncRequested();

private:
    QByteArray encodeLibrary(const QList<MonitorServer>& servers, const QList<CameraSource>& cameras) const;
    void save(const QList<MonitorServer>& servers, const QList<CameraSource>& cameras);
    void migrateCatalogEndpoint();
    void load(const QByteArray& data);
    void keepUnreadable(QByteArray bytes, const MonitorError& error);
    // A file that did not read as whole settings.
    void keepDamaged(const QByteArray& bytes);

    void setCameras(QList<CameraSource> cameras);
    void setServers(QList<MonitorServer> servers);
    void setErrorMessage(std::optional<QString> message);
    void setCatalogStatus(QString status);
    void setSyncing(bool syncing);

    const MonitorServer* server(const QUuid& id) const;
    QCoro::Task<CatalogSnapshot> catalogRequest(MonitorServer server, QByteArray method,
                                                std::optional<QUuid> id, std::optional<qint64> revision,
                                                std::optional<CatalogMutation> mutation, CancelToken token);

    QList<CameraSource> cameras_;
    QList<MonitorServer> servers_;
    std::optional<QString> errorMessage_;
    SettingsStore defaults_;
    std::shared_ptr<CredentialStore> credentials_;
    QString catalogStatus_ = QStringLiteral("等待同步服务端视频源");
    QHash<QUuid, qint64> catalogRevisions_;
    bool syncing_ = false;
    // The credential failure last posted to `errorMessage`, until a credential call succeeds.
    std::optional<QString> reportedCredentialFailure_;
    // The bytes of a record that failed to load, kept until the first save would replace them.
    std::optional<QByteArray> unreadable_;
    // The lists the library record on disk holds, once known: a save of the same lists writes
    // nothing. Lists that share their data compare at once.
    struct Saved {
        QList<MonitorServer> servers;
        QList<CameraSource> cameras;
    };
    std::optional<Saved> saved_;
    // The last camera write a catalog took whose answer the library could not merge: the
    // revision it was written on and the one it made are this client's own.
    struct UnmergedWrite {
        QUuid server;
        qint64 base = 0;
        qint64 made = 0;
        QUuid camera;
        QByteArray mutation;
    };
    std::optional<UnmergedWrite> unmerged_;
    // What the last merge of each server's catalog read and made, so that a sync that brings
    // the same records checks and merges nothing again. `before` is a library that this merge
    // turns into `merged`.
    struct Applied {
        MonitorServer server;
        QList<CatalogCamera> records;
        QList<CameraSource> converted;
        QList<CameraSource> before;
        QList<CameraSource> merged;
        bool settled = false;
    };
    QHash<QUuid, Applied> applied_;
    std::shared_ptr<Clock> clock_;
};

} // namespace tavori
