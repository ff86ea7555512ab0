#include "core/monitorstore.h"

#include "core/buildsettings.h"
#include "core/cameracatalogclient.h"
#include "core/monitornetwork.h"
#include "core/sourcevalidation.h"

#include "platform/strictjson.h"

#include <QPointer>
#include <QSet>

#include <algorithm>

namespace tavori {

namespace {

QString failureEntry(const MonitorServer& server, const std::exception_ptr& error) {
    return server.name + QStringLiteral("：") + localizedDescription(error);
}

// Characters that stay as they are in a stream name inside the path: those allowed in a URL
// path, without "/", "?", "#" and "%".
constexpr QStringView streamAllowed = u"!$&'()*+,-.:;=@_~";

} // namespace

QUuid MonitorStore::defaultServerID() {
    static const QUuid id = *json::parseUuid(u"D74EED68-B63A-4696-86E3-040B81277581");
    return id;
}

MonitorServer MonitorStore::defaultServer() {
    const QString host = build::defaultNasHost();
    return MonitorServer{defaultServerID(), QStringLiteral("家庭 NAS"),
                         QStringLiteral("http://") + host + QStringLiteral(":1987"),
                         QStringLiteral("rtsp://") + host + QStringLiteral(":18554"),
                         QStringLiteral("admin")};
}

QString MonitorStore::serverAccount(const QUuid& serverID) {
    return QStringLiteral("server.") + json::uuidText(serverID);
}

QString MonitorStore::cameraAccount(const QUuid& cameraID) {
    return QStringLiteral("camera.") + json::uuidText(cameraID);
}

MonitorStore::MonitorStore(SettingsStore defaults, std::shared_ptr<CredentialStore> credentials,
                           bool seedDefaults, QObject* parent)
    : QObject(parent), defaults_(std::move(defaults)), credentials_(std::move(credentials)),
      clock_(Clock::system()) {
    const QString key = QLatin1String(libraryKey);
    // Only a key that is really absent means nothing was saved. A value of another type (a file
    // cut short turns the record into text) or a file that no longer reads as settings at all
    // is a damaged record: it is reported and kept like one that does not decode.
    if (defaults_.contains(key)) {
        if (const auto data = defaults_.data(key))
            load(*data);
        else
            keepDamaged(defaults_.fileBytes());
        if (!seedDefaults)
            return;
    } else if (const auto aside = defaults_.data(QLatin1String(unreadableLibraryKey))) {
        // A damaged record kept aside at an earlier start, with no record saved since.
        keepDamaged(*aside);
        return;
    } else if (defaults_.damaged() || defaults_.boolean(QLatin1String(migrationKey), false)) {
        // The flag is set only after the record was saved, and nothing removes the record: a
        // flag without it is a file cut short before the record's line.
        keepDamaged(defaults_.fileBytes());
        return;
    } else {
        if (!seedDefaults)
            return;
        servers_ = {defaultServer()};
        cameras_ = {};
        try {
            save(servers_, cameras_);
        } catch (...) {
            errorMessage_ = localizedDescription(std::current_exception());
        }
    }
    if (!errorMessage_)
        migrateCatalogEndpoint();
}

MonitorStore::~MonitorStore() = default;

void MonitorStore::load(const QByteArray& data) {
    try {
        const QJsonObject root = json::parseObject(data);
        QList<MonitorServer> servers;
        QList<CameraSource> cameras;
        const qint64 version = json::requireInt(root, QStringLiteral("version"));
        const QJsonArray savedServers = json::requireArray(root, QStringLiteral("servers"));
        const QJsonArray savedCameras = json::requireArray(root, QStringLiteral("cameras"));
        for (qsizetype i = 0; i < savedServers.size(); ++i)
            servers.append(monitorServerFromJson(savedServers.at(i), QStringLiteral("servers[%1]").arg(i)));
        for (qsizetype i = 0; i < savedCameras.size(); ++i)
            cameras.append(cameraSourceFromJson(savedCameras.at(i), QStringLiteral("cameras[%1]").arg(i)));

        if (version != 1)
            throw MonitorError::unsupportedDataVersion();
        QSet<QUuid> ids;
        for (const auto& s : servers) {
            if (ids.contains(s.id))
                throw MonitorError::invalidSavedData();
            ids.insert(s.id);
        }
        ids.clear();
        for (const auto& c : cameras) {
            if (ids.contains(c.id))
                throw MonitorError::invalidSavedData();
            ids.insert(c.id);
        }
        QList<MonitorServer> normalServers;
        for (const auto& s : servers)
            normalServers.append(SourceValidation::serverConfiguration(s).server);
        QList<CameraSource> normalCameras;
        for (const auto& c : cameras)
            normalCameras.append(SourceValidation::normalizedCamera(c, normalServers));
        if (normalServers != servers || normalCameras != cameras)
            throw MonitorError::invalidSavedData();
        servers_ = servers;
        cameras_ = cameras;
        saved_ = Saved{servers_, cameras_};
    } catch (const MonitorError& e) {
        keepUnreadable(data, e);
    } catch (...) {
        keepUnreadable(data, MonitorError::invalidSavedData());
    }
}

void MonitorStore::keepDamaged(const QByteArray& bytes) {
    // Another setting written before the first save rewrites the file from what could be read of
    // it; the bytes go aside first, and the unreadable record goes, so that later starts keep
    // these same bytes rather than ever larger copies of the rewritten file.
    defaults_.keepAsideAtNextWrite(QLatin1String(unreadableLibraryKey), bytes, QLatin1String(libraryKey));
    keepUnreadable(bytes, MonitorError::invalidSavedData());
}

void MonitorStore::keepUnreadable(QByteArray bytes, const MonitorError& error) {
    errorMessage_ = error.errorDescription();
    unreadable_ = std::move(bytes);
}

QByteArray MonitorStore::encodeLibrary(const QList<MonitorServer>& servers,
                                       const QList<CameraSource>& cameras) const {
    QJsonArray s, c;
    for (const auto& server : servers)
        s.append(toJson(server));
    for (const auto& camera : cameras)
        c.append(toJson(camera));
    return json::compact(QJsonObject{
        {QStringLiteral("version"), 1}, {QStringLiteral("servers"), s}, {QStringLiteral("cameras"), c}});
}

void MonitorStore::save(const QList<MonitorServer>& servers, const QList<CameraSource>& cameras) {
    if (saved_ && saved_->servers == servers && saved_->cameras == cameras)
        return;
    const QByteArray data = encodeLibrary(servers, cameras);
    // A settings folder that refuses the write (full, read-only) must not pass for a save.
    const auto notKept = [] { return MonitorError::validation(notKeptText()); };
    // A record that failed to load was promised to be kept: its bytes move aside before the
    // first write that replaces them.
    if (unreadable_) {
        if (!defaults_.setData(QLatin1String(unreadableLibraryKey), *unreadable_))
            throw notKept();
        unreadable_.reset();
    }
    if (!defaults_.setData(QLatin1String(libraryKey), data))
        throw notKept();
    saved_ = Saved{servers, cameras};
}

void MonitorStore::migrateCatalogEndpoint() {
    if (defaults_.boolean(QLatin1String(migrationKey), false))
        return;
    const QString host = build::defaultNasHost();
    QList<MonitorServer> copy = servers_;
    for (auto& s : copy) {
        if (s.id == defaultServerID() &&
            s.apiURL == QStringLiteral("http://") + host + QStringLiteral(":1984"))
            s.apiURL = QStringLiteral("http://") + host + QStringLiteral(":1987");
    }
    try {
        save(copy, cameras_);
    } catch (...) {
        errorMessage_ = localizedDescription(std::current_exception());
        return;
    }
    servers_ = copy;
    defaults_.setBool(QLatin1String(migrationKey), true);
}

void MonitorStore::setCameras(QList<CameraSource> cameras) {
    if (cameras_ == cameras)
        return;
    cameras_ = std::move(cameras);
    emit camerasChanged();
}

void MonitorStore::setServers(QList<MonitorServer> servers) {
    if (servers_ == servers)
        return;
    servers_ = std::move(servers);
    emit serversChanged();
}

QString MonitorStore::notKeptText() {
    return QStringLiteral("本地配置未能保存，请检查存储空间后重试。");
}

void MonitorStore::reportNotKept() {
    if (!errorMessage_)
        setErrorMessage(notKeptText());
}

void MonitorStore::setErrorMessage(std::optional<QString> message) {
    if (errorMessage_ == message)
        return;
    errorMessage_ = std::move(message);
    emit errorMessageChanged();
}

void MonitorStore::setCatalogStatus(QString status) {
    if (catalogStatus_ == status)
        return;
    catalogStatus_ = std::move(status);
    emit catalogStatusChanged();
}

void MonitorStore::setSyncing(bool syncing) {
    if (syncing_ == syncing)
        return;
    syncing_ = syncing;
    emit syncingChanged();
}

const MonitorServer* MonitorStore::server(const QUuid& id) const {
    for (const auto& s : servers_) {
        if (s.id == id)
            return &s;
    }
    return nullptr;
}

// ---- Server operations and playback addresses

QCoro::Task<QString> MonitorStore::playbackURL(CameraSource input, StreamQuality quality) {
    const CameraSource camera = SourceValidation::normalizedCamera(input, servers_);
    UrlComponents address;
    QString user, account;
    if (camera.kind == SourceKind::direct) {
        address = SourceValidation::url(camera.directURL,
                                        {QStringLiteral("rtsp"), QStringLiteral("rtsps"),
                                         QStringLiteral("http"), QStringLiteral("https")},
                                        QStringLiteral("视频地址"));
        user = camera.username;
        account = cameraAccount(camera.id);
    } else {
        const MonitorServer* stored = camera.serverID ? server(*camera.serverID) : nullptr;
        if (!stored)
            throw MonitorError::missingServer();
        const MonitorServer routed = MonitorNetwork::shared().effective(*stored);
        address = SourceValidation::url(routed.rtspURL, {QStringLiteral("rtsp"), QStringLiteral("rtsps")},
                                        QStringLiteral("RTSP 地址"));
        const QString stream = quality == StreamQuality::fluid && !camera.previewStreamName.isEmpty()
                                   ? camera.previewStreamName
                                   : camera.streamName;
        if (!QStringView(stream).isValidUtf16())
            throw MonitorError::validation(QStringLiteral("流名称无法编码。"));
        const QString encoded = percentEncoded(stream, streamAllowed);
        QStringList parts;
        if (const QString base = trimSlashes(address.percentEncodedPath); !base.isEmpty())
            parts.append(base);
        if (!encoded.isEmpty())
            parts.append(encoded);
        address.percentEncodedPath = u'/' + parts.join(u'/');
        user = routed.username;
        account = serverAccount(stored->id);
    }
    const QString password = (co_await credentials_->password(account)).value_or(QString());
    if (!user.isEmpty() || !password.isEmpty()) {
        address.setUser(user);
        address.setPassword(password.isEmpty() ? std::nullopt : std::optional(password));
    } else {
        address.setUser(std::nullopt);
        address.setPassword(std::nullopt);
    }
    const auto text = address.string();
    if (!text)
        throw MonitorError::validation(QStringLiteral("无法生成播放地址。"));
    co_return *text;
}

QCoro::Task<QString> MonitorStore::serverPassword(QUuid serverID) {
    QPointer<MonitorStore> self(this);
    std::shared_ptr<CredentialStore> credentials = credentials_;
    std::exception_ptr failure;
    try {
        const QString password =
            (co_await credentials->password(serverAccount(serverID))).value_or(QString());
        if (self)
            self->reportedCredentialFailure_.reset();
        co_return password;
    } catch (...) {
        failure = std::current_exception();
    }
    if (self)
        self->reportCredentialFailure(failure);
    co_return QString();
}

void MonitorStore::reportCredentialFailure(const std::exception_ptr& failure) {
    const QString text = localizedDescription(failure);
    if (reportedCredentialFailure_ == text)
        return;
    reportedCredentialFailure_ = text;
    // Posted, not set at once: callers may be in the middle of reading the store.
    QMetaObject::invokeMethod(
        this,
        [self = QPointer<MonitorStore>(this), text] {
            if (self && self->errorMessage_ != text)
                self->setErrorMessage(text);
        },
        Qt::QueuedConnection);
}

namespace {

// The list with `server` in the place of the one with its id, or appended.
QList<MonitorServer> withServer(QList<MonitorServer> servers, const MonitorServer& server) {
    const auto it = std::find_if(servers.begin(), servers.end(),
                                 [&](const MonitorServer& s) { return s.id == server.id; });
    if (it != servers.end())
        *it = server;
    else
        servers.append(server);
    return servers;
}

} // namespace

QCoro::Task<void> MonitorStore::upsertServer(MonitorServer input, std::optional<QString> password) {
    const ServerConfiguration configuration = SourceValidation::serverConfiguration(input);
    const std::optional<QString> toStore = password ? password : configuration.embeddedPassword;
    encodeLibrary(withServer(servers_, configuration.server), cameras_);
    if (toStore) {
        QPointer<MonitorStore> self(this);
        std::shared_ptr<CredentialStore> credentials = credentials_;
        co_await credentials->setPassword(*toStore, serverAccount(configuration.server.id));
        if (!self)
            throw Cancelled();
        reportedCredentialFailure_.reset();
    }
    // The lists as they are now: others may have changed while the keychain worked.
    const QList<MonitorServer> copy = withServer(servers_, configuration.server);
    save(copy, cameras_);
    setServers(copy);
    setErrorMessage(std::nullopt);
}

QCoro::Task<void> MonitorStore::removeServer(QUuid serverID) {
    const auto referenced = [&] {
        return std::any_of(cameras_.begin(), cameras_.end(),
                           [&](const CameraSource& c) { return c.serverID == serverID; });
    };
    if (referenced())
        throw MonitorError::referencedServer();
    QPointer<MonitorStore> self(this);
    std::shared_ptr<CredentialStore> credentials = credentials_;
    co_await credentials->removePassword(serverAccount(serverID));
    if (!self)
        throw Cancelled();
    reportedCredentialFailure_.reset();
    // A catalog sync may have brought a camera of this server while the keychain worked.
    if (referenced())
        throw MonitorError::referencedServer();
    QList<MonitorServer> remaining = servers_;
    remaining.removeIf([&](const MonitorServer& s) { return s.id == serverID; });
    save(remaining, cameras_);
    applied_.remove(serverID);
    setServers(remaining);
    setErrorMessage(std::nullopt);
}

QCoro::Task<void> MonitorStore::setCameraPassword(QUuid cameraID, QString password) {
    std::shared_ptr<CredentialStore> credentials = credentials_;
    co_await credentials->setPassword(password, cameraAccount(cameraID));
}

// ---- Catalog sync and shared-camera edits

QCoro::Task<CatalogSnapshot> MonitorStore::catalogRequest(MonitorServer server, QByteArray method,
                                                          std::optional<QUuid> id,
                                                          std::optional<qint64> revision,
                                                          std::optional<CatalogMutation> mutation,
                                                          CancelToken token) {
    CameraCatalogClient client(CameraCatalogClient::makeSession(clock_));
    QPointer<MonitorStore> self(this);
    const QString password = co_await serverPassword(server.id);
    if (!self)
        throw Cancelled();
    co_return co_await client.request(std::move(server), password, std::move(method), id, revision,
                                      std::move(mutation), std::move(token));
}

void MonitorStore::applyCatalog(const CatalogSnapshot& snapshot, const MonitorServer& from) {
    if (!servers_.contains(from))
        return;
    if (snapshot.revision < catalogRevisions_.value(from.id, -1))
        return;
    // A catalog camera's normal form depends on its record and its server alone: the records
    // the last merge of this server checked are not checked again.
    const auto found = applied_.constFind(from.id);
    const Applied* last = found != applied_.cend() && found->server == from ? &*found : nullptr;
    const bool sameRecords = last && last->records == snapshot.cameras;
    QList<CatalogCamera> records;
    QList<CameraSource> converted;
    if (sameRecords) {
        records = last->records;
        converted = last->converted;
    } else {
        records.reserve(snapshot.cameras.size());
        converted.reserve(snapshot.cameras.size());
        for (qsizetype i = 0; i < snapshot.cameras.size(); ++i) {
            const CatalogCamera& c = snapshot.cameras.at(i);
            if (last && i < last->records.size() && last->records.at(i) == c) {
                records.append(last->records.at(i));
                converted.append(last->converted.at(i));
            } else {
                records.append(c);
                converted.append(SourceValidation::normalizedCamera(c.asCameraOf(from.id), servers_));
            }
        }
    }
    QList<CameraSource> merged;
    // The merge is a function of the library and the converted catalog: the same two give the
    // list the last merge made.
    bool settled = false;
    if (sameRecords && last->before == cameras_) {
        merged = last->merged;
        settled = last->settled;
    } else {
        QSet<QUuid> listed;
        listed.reserve(converted.size());
        for (const CameraSource& c : converted)
            listed.insert(c.id);
        if (listed.size() != converted.size())
            throw MonitorError::invalidResponse();
        // The catalog's cameras that the library holds fill, in catalog order, the places of the
        // cameras they replace; new ones follow the last place this catalog took or emptied.
        // Appending the whole catalog instead would move a server's rows behind the next server's
        // at every save, and back at the next sync.
        QSet<QUuid> held;
        held.reserve(cameras_.size());
        for (const CameraSource& c : cameras_)
            held.insert(c.id);
        QList<CameraSource> survivors, added;
        for (const CameraSource& c : converted)
            (held.contains(c.id) ? survivors : added).append(c);
        qsizetype next = 0, newAt = -1;
        for (const CameraSource& c : cameras_) {
            if (listed.contains(c.id)) {
                merged.append(survivors.at(next++));
            } else if (c.serverID != from.id) {
                merged.append(c);
                continue;
            }
            newAt = merged.size();
        }
        if (newAt < 0)
            newAt = merged.size();
        for (const CameraSource& c : added)
            merged.insert(newAt++, c);
        // Merged again, the list keeps its order only when no new camera came before one the
        // library held: the catalog's places then already hold the catalog's order.
        settled = std::is_partitioned(converted.begin(), converted.end(),
                                      [&](const CameraSource& c) { return held.contains(c.id); });
    }
    // An unchanged catalog keeps the library's own list, which the record on disk already holds.
    if (merged == cameras_)
        merged = cameras_;
    save(servers_, merged);
    catalogRevisions_.insert(from.id, snapshot.revision);
    applied_.insert(from.id, Applied{from, records, converted, settled ? merged : cameras_, merged, settled});
    setCameras(merged);
}

QCoro::Task<void> MonitorStore::syncCatalog(CancelToken token) {
    if (syncing_)
        co_return;
    setSyncing(true);
    QPointer<MonitorStore> self(this);
    QStringList entries;
    const QList<MonitorServer> copy = servers_;
    for (const MonitorServer& s : copy) {
        const MonitorServer target = s;
        // A failure is the entry's text; a cancellation ends the sync without a status change.
        std::optional<QString> failure;
        bool cancelled = false;
        CatalogSnapshot snapshot;
        try {
            snapshot = co_await catalogRequest(target, "GET", {}, {}, {}, token);
        } catch (...) {
            cancelled = token.isCancelled() || isCancellation(std::current_exception());
            failure = failureEntry(target, std::current_exception());
        }
        if (!self)
            co_return;
        if (cancelled) {
            setSyncing(false);
            co_return;
        }
        if (failure) {
            entries.append(*failure);
            continue;
        }

        if (servers_.size() == 1) {
            const QList<CameraSource> library = cameras_;
            // The ids of the current snapshot, gathered when a direct camera first needs them.
            std::optional<QSet<QUuid>> listed;
            for (const CameraSource& camera : library) {
                if (camera.kind != SourceKind::direct)
                    continue;
                if (!listed) {
                    listed.emplace();
                    listed->reserve(snapshot.cameras.size());
                    for (const CatalogCamera& c : snapshot.cameras)
                        listed->insert(c.id);
                }
                if (listed->contains(camera.id))
                    continue;
                listed.reset();
                try {
                    const QString address = co_await playbackURL(camera, StreamQuality::high);
                    if (!self)
                        co_return;
                    CatalogMutation mutation{camera.title, camera.group, camera.enabled, {}, {}, address};
                    snapshot =
                        co_await catalogRequest(target, "PUT", camera.id, snapshot.revision, mutation, token);
                } catch (...) {
                    cancelled = token.isCancelled() || isCancellation(std::current_exception());
                    failure = failureEntry(target, std::current_exception());
                }
                if (!self)
                    co_return;
                if (cancelled) {
                    setSyncing(false);
                    co_return;
                }
                if (failure)
                    break;
            }
            if (failure) {
                entries.append(*failure);
                continue;
            }
        }

        if (token.isCancelled()) {
            setSyncing(false);
            co_return;
        }
        try {
            applyCatalog(snapshot, target);
        } catch (...) {
            entries.append(failureEntry(target, std::current_exception()));
        }
    }
    if (!entries.isEmpty())
        setCatalogStatus(QStringLiteral("同步失败，显示上次缓存。") + entries.join(QStringLiteral("；")));
    else
        setCatalogStatus(QStringLiteral("已同步服务端 · ") + QString::number(cameras_.size()) +
                         QStringLiteral(" 路"));
    setSyncing(false);
}

QCoro::Task<void> MonitorStore::saveSharedCamera(CameraSource camera, QString sourceURL,
                                                 std::optional<qint64> expectedRevision, CancelToken token) {
    const MonitorServer* found = camera.serverID ? server(*camera.serverID) : nullptr;
    if (!found)
        throw MonitorError::missingServer();
    const MonitorServer target = *found;
    QPointer<MonitorStore> self(this);
    const CatalogSnapshot latest = co_await catalogRequest(target, "GET", {}, {}, {}, token);
    if (!self)
        throw Cancelled();
    CatalogMutation mutation{
        camera.title, camera.group, camera.enabled, camera.streamName, camera.previewStreamName, sourceURL};
    // Moved on only by this client's own write since the revision the editor expects: no other
    // client's change is in between.
    const bool ownSince = unmerged_ && unmerged_->server == target.id && unmerged_->made == latest.revision &&
                          (!expectedRevision || *expectedRevision == unmerged_->base);
    if (ownSince && unmerged_->camera == camera.id && unmerged_->mutation == mutation.toJson()) {
        // The catalog holds this very write; only the library's copy of it is missing.
        applyCatalog(latest, target);
        unmerged_.reset();
        co_return;
    }
    if (!expectedRevision || *expectedRevision == latest.revision || ownSince) {
        const CatalogSnapshot answer =
            co_await catalogRequest(target, "PUT", camera.id, latest.revision, mutation, token);
        if (!self)
            throw Cancelled();
        try {
            applyCatalog(answer, target);
        } catch (...) {
            unmerged_ =
                UnmergedWrite{target.id, latest.revision, answer.revision, camera.id, mutation.toJson()};
            throw;
        }
        unmerged_.reset();
        co_return;
    }
    applyCatalog(latest, target);
    throw MonitorError::validation(QStringLiteral("配置已被其他客户端修改，请重新打开编辑。"));
}

QCoro::Task<void> MonitorStore::removeSharedCamera(CameraSource camera, CancelToken token) {
    // A direct camera is on no catalog, and a sync moves it only while exactly one server is
    // saved: it leaves the library here, with its password, and nothing is sent.
    if (camera.kind == SourceKind::direct) {
        QPointer<MonitorStore> self(this);
        std::shared_ptr<CredentialStore> credentials = credentials_;
        co_await credentials->removePassword(cameraAccount(camera.id));
        if (!self)
            throw Cancelled();
        QList<CameraSource> remaining = cameras_;
        remaining.removeIf([&](const CameraSource& c) { return c.id == camera.id; });
        save(servers_, remaining);
        setCameras(remaining);
        co_return;
    }
    const MonitorServer* found = camera.serverID ? server(*camera.serverID) : nullptr;
    if (!found || !catalogRevisions_.contains(found->id))
        throw MonitorError::validation(QStringLiteral("请先同步服务端列表。"));
    const MonitorServer target = *found;
    const qint64 revision = catalogRevisions_.value(target.id);
    QPointer<MonitorStore> self(this);
    const CatalogSnapshot answer = co_await catalogRequest(target, "DELETE", camera.id, revision, {}, token);
    if (!self)
        throw Cancelled();
    applyCatalog(answer, target);
}

} // namespace tavori
