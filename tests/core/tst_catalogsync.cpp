#include "core/monitorerror.h"
#include "core/monitorstore.h"

#include "platform/strictjson.h"
#include "platform/waitfor.h"

#include "../platform/countingclock.h"
#include "../platform/rawhttpserver.h"
#include "nassim.h"
#include "outcome.h"
#include "refusingfolder.h"
#include "skiporfail.h"

#include <QFile>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include <sys/stat.h>

using namespace tavori;

namespace {

const QString suiteName = QStringLiteral("tst.catalogsync");
const QString synced = QStringLiteral("已同步服务端 · %1 路");
const QString failed = QStringLiteral("同步失败，显示上次缓存。");

QString uuid(const QUuid& id) {
    return json::uuidText(id);
}

CameraSource directCamera(QString title, QString url) {
    return CameraSource{QUuid::createUuid(),
                        std::move(title),
                        QStringLiteral("车库"),
                        true,
                        SourceKind::direct,
                        std::nullopt,
                        QString(),
                        QString(),
                        std::move(url),
                        QString()};
}

QByteArray library(const QList<CameraSource>& cameras, const QList<MonitorServer>& servers = {}) {
    QJsonArray c, s;
    for (const auto& camera : cameras)
        c.append(toJson(camera));
    for (const auto& server : servers)
        s.append(toJson(server));
    return json::compact(QJsonObject{{"version", 1}, {"servers", s}, {"cameras", c}});
}

QStringList titles(const QList<CameraSource>& cameras) {
    QStringList list;
    for (const auto& camera : cameras)
        list.append(camera.title);
    return list;
}

// Every text a NAS received: paths, header values and bodies.
QString received(const QJsonArray& log) {
    return QString::fromUtf8(QJsonDocument(log).toJson(QJsonDocument::Compact));
}

struct Outcome {
    bool done = false;
    QString text;
};

QCoro::Task<void> run(QCoro::Task<void> call, Outcome& outcome) {
    try {
        co_await std::move(call);
        outcome.text = QStringLiteral("OK");
    } catch (...) {
        outcome.text = localizedDescription(std::current_exception());
    }
    outcome.done = true;
}

// Which file holds the library: every write puts a new file in the old one's place.
ino_t fileIdentity(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

} // namespace

class TestCatalogSync : public QObject {
    Q_OBJECT

    std::unique_ptr<NasSim> sim_;
    // Further NAS servers, for what must hold with more than one.
    std::unique_ptr<NasSim> second_, third_;
    std::shared_ptr<MemoryCredentialStore> memory_;
    std::unique_ptr<MonitorStore> store_;
    MonitorServer server_;

    // A library with the given cameras and the simulator as its one server.
    void openStore(const QList<CameraSource>& cameras = {}, bool withServer = true) {
        store_.reset();
        SettingsStore::suite(suiteName).wipe();
        SettingsStore::suite(suiteName).setData(QStringLiteral("Tavori.library.v1"), library(cameras));
        memory_ = std::make_shared<MemoryCredentialStore>();
        store_ = std::make_unique<MonitorStore>(SettingsStore::suite(suiteName), memory_, false);
        QCOMPARE(store_->errorMessage(), std::nullopt);
        server_ = MonitorServer{QUuid::createUuid(), QStringLiteral("NAS"), sim_->apiURL(),
                                QStringLiteral("rtsp://127.0.0.1:8554"), QStringLiteral("admin")};
        if (withServer)
            tavori::waitFor(store_->upsertServer(server_, QStringLiteral("pw")));
    }

    MonitorServer serverOn(const NasSim& sim, QString name) const {
        return MonitorServer{QUuid::createUuid(), std::move(name), sim.apiURL(),
                             QStringLiteral("rtsp://127.0.0.1:8554"), QStringLiteral("admin")};
    }

    void seedCatalog(int count) {
        for (int i = 0; i < count; ++i)
            sim_->setCamera(uuid(QUuid::createUuid()), {{"title", QStringLiteral("摄像头 %1").arg(i)},
                                                        {"streamName", QStringLiteral("cam%1").arg(i)}});
        sim_->clearLog();
    }

private slots:
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        SettingsStore::standard().wipe();
        sim_ =
            std::make_unique<NasSim>(QStringList{"--user", "admin", "--password", "pw", "--revision", "3"});
        QVERIFY2(sim_->running(), "nas-sim did not start");
        for (auto* sim : {&second_, &third_}) {
            *sim = std::make_unique<NasSim>(QStringList{"--user", "admin", "--password", "pw"});
            QVERIFY2((*sim)->running(), "nas-sim did not start");
        }
    }
    void init() {
        for (NasSim* sim : {sim_.get(), second_.get(), third_.get()})
            sim->call("POST", QStringLiteral("/reset"));
    }
    void cleanup() { store_.reset(); }

    void noServersCountsTheLibrary() {
        openStore({directCamera("a", "rtsp://cam-a"), directCamera("b", "rtsp://cam-b")}, false);
        tavori::waitFor(store_->syncCatalog());
        QCOMPARE(store_->catalogStatus(), synced.arg(2));
        QVERIFY(sim_->log().isEmpty());
    }

    void mergesTheCatalog() {
        openStore();
        seedCatalog(2);
        const qint64 revision = sim_->state().value("revision").toInteger();
        tavori::waitFor(store_->syncCatalog());
        QCOMPARE(store_->catalogStatus(), synced.arg(2));
        QCOMPARE(store_->cameras().size(), 2);
        for (const auto& camera : store_->cameras()) {
            QCOMPARE(camera.kind, SourceKind::go2rtc);
            QCOMPARE(camera.serverID, server_.id);
        }
        QCOMPARE(store_->catalogRevisions().value(server_.id), revision);
        QVERIFY(!store_->syncing());
        // What was merged is what the next start loads.
        MonitorStore next(SettingsStore::suite(suiteName), memory_, false);
        QCOMPARE(next.cameras(), store_->cameras());
    }

    // Every failing server has its entry, in the order of the servers; the others are merged.
    void failingServersLeaveTheOthers_data() {
        QTest::addColumn<QStringList>("down");
        QTest::addColumn<QString>("status");
        QTest::newRow("one of two") << QStringList{"备用"}
                                    << failed + QStringLiteral("备用：未能连接到服务器。");
        QTest::newRow("two of three")
            << QStringList{"备用", "仓库"}
            << failed + QStringLiteral("备用：未能连接到服务器。；仓库：未能连接到服务器。");
    }
    void failingServersLeaveTheOthers() {
        QFETCH(QStringList, down);
        QFETCH(QString, status);
        openStore();
        seedCatalog(1);
        for (const QString& name : down)
            tavori::waitFor(store_->upsertServer(
                MonitorServer{QUuid::createUuid(), name, QStringLiteral("http://127.0.0.1:1"),
                              QStringLiteral("rtsp://127.0.0.1:1"), QString()}));
        tavori::waitFor(store_->syncCatalog());
        QCOMPARE(store_->catalogStatus(), status);
        QCOMPARE(store_->cameras().size(), 1);
    }

    void failureEntries_data() {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<QString>("entry");
        const QJsonObject emptyStream{{"id", "a1b2c3d4-0000-4000-8000-00000000000a"},
                                      {"title", "t"},
                                      {"group", ""},
                                      {"enabled", true},
                                      {"streamName", " "},
                                      {"previewStreamName", ""}};
        QTest::newRow("empty stream name")
            << QJsonObject{{"json", QJsonObject{{"revision", 9}, {"cameras", QJsonArray{emptyStream}}}}}
            << "NAS：请填写高清流名称。";
        QTest::newRow("refused login")
            << QJsonObject{{"status", 401}} << "NAS：服务器拒绝了账号或密码，请检查登录信息。";
        QTest::newRow("not json") << QJsonObject{{"body", "<html>"}}
                                  << "NAS：未能读取数据，因为它的格式不正确。";
    }
    void failureEntries() {
        QFETCH(QJsonObject, fault);
        QFETCH(QString, entry);
        openStore();
        seedCatalog(1);
        tavori::waitFor(store_->syncCatalog());
        const QList<CameraSource> before = store_->cameras();
        const QByteArray saved = *SettingsStore::suite(suiteName).data(QStringLiteral("Tavori.library.v1"));
        sim_->fault(fault);
        tavori::waitFor(store_->syncCatalog());
        QCOMPARE(store_->catalogStatus(), failed + entry);
        QCOMPARE(store_->cameras(), before);
        QCOMPARE(SettingsStore::suite(suiteName).data(QStringLiteral("Tavori.library.v1")), saved);
    }

    // A sync that brings nothing new writes nothing and announces nothing; a real change is
    // written and announced once.
    void unchangedCatalogWritesNothing() {
        openStore();
        seedCatalog(3);
        tavori::waitFor(store_->syncCatalog());
        QCOMPARE(store_->cameras().size(), 3);
        const QString file = SettingsStore::suite(suiteName).fileName();
        const ino_t written = fileIdentity(file);
        QVERIFY(written != 0);
        QSignalSpy changed(store_.get(), &MonitorStore::camerasChanged);
        QSignalSpy status(store_.get(), &MonitorStore::catalogStatusChanged);
        // Checked after each: a write puts a new file in place, but a second one may get the
        // first one's number back.
        for (int i = 0; i < 3; ++i) {
            tavori::waitFor(store_->syncCatalog());
            QCOMPARE(fileIdentity(file), written);
        }
        QCOMPARE(changed.count(), 0);
        QCOMPARE(status.count(), 0);

        const QString id = uuid(store_->cameras().first().id);
        sim_->setCamera(id, {{"title", QStringLiteral("改名")}, {"streamName", QStringLiteral("cam0")}});
        tavori::waitFor(store_->syncCatalog());
        QCOMPARE(changed.count(), 1);
        QVERIFY(fileIdentity(file) != written);
        MonitorStore next(SettingsStore::suite(suiteName), memory_, false);
        QCOMPARE(next.cameras(), store_->cameras());
    }

    // A catalog the settings folder refuses to keep (full, read-only) shows in the status with
    // the server's entry, the library stays as it was, and the next sync after the folder takes
    // writes again keeps it.
    void refusedSaveShowsInTheStatus_data() {
        QTest::addColumn<QString>("refusal");
        QTest::newRow("full") << "full";
        QTest::newRow("read-only") << "read-only";
    }
    void refusedSaveShowsInTheStatus() {
        QFETCH(QString, refusal);
        TAVORI_REFUSING_SETTINGS_FOLDER(folder);
        openStore();
        seedCatalog(2);
        QVERIFY(folder.refuse(refusal));
        tavori::waitFor(store_->syncCatalog());
        QCOMPARE(store_->catalogStatus(),
                 failed + QStringLiteral("NAS：本地配置未能保存，请检查存储空间后重试。"));
        QVERIFY(store_->cameras().isEmpty());
        QVERIFY(MonitorStore(SettingsStore::suite(suiteName), memory_, false).cameras().isEmpty());

        QVERIFY(folder.refuse(refusal, false));
        tavori::waitFor(store_->syncCatalog());
        QCOMPARE(store_->catalogStatus(), synced.arg(2));
        QCOMPARE(MonitorStore(SettingsStore::suite(suiteName), memory_, false).cameras(), store_->cameras());
    }

    void movesDirectCamerasOfTheOnlyServer() {
        CameraSource a = directCamera("前门", "rtsp://10.0.0.5:554/live");
        a.username = QStringLiteral("cam");
        // Switched off on the wall: it arrives switched off in the catalog.
        CameraSource b = directCamera("后门", "http://10.0.0.6/video");
        b.enabled = false;
        openStore({a, b});
        tavori::waitFor(store_->setCameraPassword(a.id, QStringLiteral("s:cret")));
        const qint64 start = sim_->state().value("revision").toInteger();
        tavori::waitFor(store_->syncCatalog());
        QCOMPARE(store_->catalogStatus(), synced.arg(2));

        const QJsonArray log = sim_->log();
        QCOMPARE(log.size(), 3);
        const QJsonObject first = log.at(1).toObject(), second = log.at(2).toObject();
        QCOMPARE(first.value("path").toString(), QStringLiteral("/api/catalog/") + uuid(a.id));
        QCOMPARE(NasSim::header(first, "If-Match"), QString::number(start));
        QCOMPARE(NasSim::header(second, "If-Match"), QString::number(start + 1));
        const QJsonObject body = json::parseObject(first.value("body").toString().toUtf8());
        QCOMPARE(body.value("streamName").toString(), QString());
        QCOMPARE(body.value("sourceURL").toString(), QStringLiteral("rtsp://cam:s%3Acret@10.0.0.5:554/live"));
        QCOMPARE(body.value("enabled"), QJsonValue(true));
        const QJsonObject secondBody = json::parseObject(second.value("body").toString().toUtf8());
        QCOMPARE(secondBody.value("enabled"), QJsonValue(false));
        QCOMPARE(secondBody.value("title"), QJsonValue("后门"));
        QCOMPARE(secondBody.value("group"), QJsonValue("车库"));

        // They come back from the catalog as go2rtc cameras with the same ids.
        QCOMPARE(store_->cameras().size(), 2);
        for (const auto& camera : store_->cameras()) {
            QVERIFY(camera.id == a.id || camera.id == b.id);
            QCOMPARE(camera.kind, SourceKind::go2rtc);
            QCOMPARE(camera.enabled, camera.id == a.id);
            QVERIFY(!camera.streamName.isEmpty());
        }
        // The NAS pulls from the address with the credentials inside.
        QStringList sources;
        for (const auto& camera : sim_->state().value("cameras").toArray())
            sources.append(camera.toObject().value("sourceURL").toString());
        QVERIFY(sources.contains(QStringLiteral("rtsp://cam:s%3Acret@10.0.0.5:554/live")));
        QVERIFY(sources.contains(QStringLiteral("http://10.0.0.6/video")));
    }

    // A merge puts a server's cameras where they stood and new ones after them, so a save
    // leaves the list as the next sync will: rows do not move under the user's finger.
    void orderAfterASave_data() {
        QTest::addColumn<QStringList>("layout"); // A…: first server's, B…: second's, D…: direct
        QTest::addColumn<QString>("action");     // "edit X", "new X" or "remove X"
        QTest::addColumn<QStringList>("expected");
        const QStringList aabb{"A1", "A2", "B1", "B2"}, abab{"A1", "B1", "A2", "B2"};
        QTest::newRow("first server, edit") << aabb << "edit A1" << aabb;
        QTest::newRow("second server, edit") << aabb << "edit B2" << aabb;
        QTest::newRow("first server, new camera")
            << aabb << "new A3" << QStringList{"A1", "A2", "A3", "B1", "B2"};
        QTest::newRow("second server, new camera")
            << aabb << "new B3" << QStringList{"A1", "A2", "B1", "B2", "B3"};
        QTest::newRow("first server, camera removed") << aabb << "remove A1" << QStringList{"A2", "B1", "B2"};
        QTest::newRow("second server, camera removed")
            << aabb << "remove B1" << QStringList{"A1", "A2", "B2"};
        QTest::newRow("interleaved, edit") << abab << "edit A2" << abab;
        QTest::newRow("interleaved, new camera")
            << abab << "new A3" << QStringList{"A1", "B1", "A2", "A3", "B2"};
        QTest::newRow("interleaved, camera removed") << abab << "remove A2" << QStringList{"A1", "B1", "B2"};
        QTest::newRow("direct camera between")
            << QStringList{"A1", "D1", "B1"} << "edit A1" << QStringList{"A1", "D1", "B1"};
        QTest::newRow("catalog order within the places")
            << QStringList{"A2", "B1", "A1"} << "edit A2" << QStringList{"A1", "B1", "A2"};
        QTest::newRow("first camera of a server")
            << QStringList{"B1", "D1"} << "new A1" << QStringList{"B1", "D1", "A1"};
    }
    void orderAfterASave() {
        QFETCH(QStringList, layout);
        QFETCH(QString, action);
        QFETCH(QStringList, expected);
        const MonitorServer a = serverOn(*sim_, QStringLiteral("NAS"));
        const MonitorServer b = serverOn(*second_, QStringLiteral("备用"));
        // The library in the layout's order; each catalog in the order of its labels.
        QList<CameraSource> cameras;
        for (const QString& label : layout) {
            if (label.startsWith(u'D')) {
                cameras.append(directCamera(label, QStringLiteral("rtsp://10.0.0.5/") + label));
                continue;
            }
            const MonitorServer& server = label.startsWith(u'A') ? a : b;
            cameras.append(CameraSource{QUuid::createUuid(), label, QString(), true, SourceKind::go2rtc,
                                        server.id, label.toLower(), QString(), QString(), QString()});
        }
        QList<CameraSource> catalogOrder = cameras;
        std::sort(catalogOrder.begin(), catalogOrder.end(),
                  [](const CameraSource& x, const CameraSource& y) { return x.title < y.title; });
        for (const CameraSource& camera : catalogOrder) {
            if (camera.kind == SourceKind::go2rtc)
                (camera.serverID == a.id ? *sim_ : *second_)
                    .setCamera(uuid(camera.id), {{"title", camera.title}, {"streamName", camera.streamName}});
        }
        // A server's cameras take their places in the catalog's order.
        QStringList settled = layout;
        for (const QChar letter : {u'A', u'B'}) {
            QList<qsizetype> places;
            QStringList labels;
            for (qsizetype i = 0; i < layout.size(); ++i) {
                if (layout[i].startsWith(letter)) {
                    places.append(i);
                    labels.append(layout[i]);
                }
            }
            labels.sort();
            for (qsizetype i = 0; i < places.size(); ++i)
                settled[places[i]] = labels[i];
        }
        store_.reset();
        SettingsStore::suite(suiteName).wipe();
        SettingsStore::suite(suiteName).setData(QStringLiteral("Tavori.library.v1"),
                                                library(cameras, {a, b}));
        memory_ = std::make_shared<MemoryCredentialStore>();
        store_ = std::make_unique<MonitorStore>(SettingsStore::suite(suiteName), memory_, false);
        QCOMPARE(store_->errorMessage(), std::nullopt);
        tavori::waitFor(store_->upsertServer(a, QStringLiteral("pw")));
        tavori::waitFor(store_->upsertServer(b, QStringLiteral("pw")));
        tavori::waitFor(store_->syncCatalog());
        QCOMPARE(store_->catalogStatus(), synced.arg(layout.size()));
        QCOMPARE(titles(store_->cameras()), settled);

        const QString verb = action.section(u' ', 0, 0), label = action.section(u' ', 1);
        const MonitorServer& server = label.startsWith(u'A') ? a : b;
        if (verb == QLatin1String("new")) {
            const CameraSource added{QUuid::createUuid(), label,     QString(),       true,
                                     SourceKind::go2rtc,  server.id, label.toLower(), QString(),
                                     QString(),           QString()};
            QCOMPARE(taskOutcome(store_->saveSharedCamera(added, QString(), std::nullopt)),
                     QStringLiteral("OK"));
        } else {
            const auto it = std::find_if(store_->cameras().begin(), store_->cameras().end(),
                                         [&](const CameraSource& c) { return c.title == label; });
            QVERIFY(it != store_->cameras().end());
            CameraSource camera = *it;
            if (verb == QLatin1String("edit")) {
                camera.group = QStringLiteral("改过");
                QCOMPARE(taskOutcome(store_->saveSharedCamera(camera, QString(),
                                                              store_->catalogRevisions().value(server.id))),
                         QStringLiteral("OK"));
            } else {
                QCOMPARE(taskOutcome(store_->removeSharedCamera(camera)), QStringLiteral("OK"));
            }
        }
        QCOMPARE(titles(store_->cameras()), expected);
        if (verb == QLatin1String("edit"))
            QCOMPARE(store_->cameras().at(expected.indexOf(label)).group, QStringLiteral("改过"));
        tavori::waitFor(store_->syncCatalog());
        QCOMPARE(store_->catalogStatus(), synced.arg(expected.size()));
        QCOMPARE(titles(store_->cameras()), expected);
        // The order is what the next start shows, too.
        MonitorStore next(SettingsStore::suite(suiteName), memory_, false);
        QCOMPARE(titles(next.cameras()), expected);
    }

    // Direct cameras, with the password inside their address, go to a NAS only when exactly
    // one server is saved; with more, no NAS hears of them.
    void directCamerasMoveOnlyToTheOnlyServer_data() {
        QTest::addColumn<int>("servers");
        QTest::addColumn<bool>("listed"); // the catalog lists the first camera's id already
        QTest::newRow("no server") << 0 << false;
        QTest::newRow("one server") << 1 << false;
        QTest::newRow("one server, one camera listed") << 1 << true;
        QTest::newRow("two servers") << 2 << false;
        QTest::newRow("three servers") << 3 << false;
    }
    void directCamerasMoveOnlyToTheOnlyServer() {
        QFETCH(int, servers);
        QFETCH(bool, listed);
        CameraSource a = directCamera("前门", "rtsp://10.0.0.5:554/live");
        a.username = QStringLiteral("cam");
        const CameraSource b = directCamera("后门", "http://10.0.0.6/video");
        openStore({a, b}, servers > 0);
        if (servers > 1)
            tavori::waitFor(
                store_->upsertServer(serverOn(*second_, QStringLiteral("备用")), QStringLiteral("pw")));
        if (servers > 2)
            tavori::waitFor(
                store_->upsertServer(serverOn(*third_, QStringLiteral("仓库")), QStringLiteral("pw")));
        tavori::waitFor(store_->setCameraPassword(a.id, QStringLiteral("s:cret")));
        if (listed) {
            sim_->setCamera(uuid(a.id), {{"title", "前门"}, {"streamName", "front"}});
            sim_->clearLog();
        }
        tavori::waitFor(store_->syncCatalog());
        QCOMPARE(store_->catalogStatus(), synced.arg(2));

        const QList<NasSim*> sims{sim_.get(), second_.get(), third_.get()};
        for (int i = 0; i < sims.size(); ++i) {
            const QJsonArray log = sims[i]->log();
            if (i >= servers) {
                QVERIFY(log.isEmpty());
                continue;
            }
            if (servers == 1) {
                // The read, then one write for each direct camera the catalog does not list.
                QStringList writes;
                for (qsizetype r = 1; r < log.size(); ++r) {
                    const QJsonObject request = log.at(r).toObject();
                    QCOMPARE(request.value("method").toString(), QStringLiteral("PUT"));
                    writes.append(request.value("path").toString().section(u'/', -1));
                }
                const QStringList moved =
                    listed ? QStringList{uuid(b.id)} : QStringList{uuid(a.id), uuid(b.id)};
                QCOMPARE(writes, moved);
                if (listed)
                    continue;
                const QJsonObject body =
                    json::parseObject(log.at(1).toObject().value("body").toString().toUtf8());
                QCOMPARE(body, (QJsonObject{{"title", "前门"},
                                            {"group", "车库"},
                                            {"enabled", true},
                                            {"streamName", ""},
                                            {"previewStreamName", ""},
                                            {"sourceURL", "rtsp://cam:s%3Acret@10.0.0.5:554/live"}}));
                continue;
            }
            QCOMPARE(log.size(), 1);
            QCOMPARE(log.at(0).toObject().value("method").toString(), QStringLiteral("GET"));
            for (const char* secret : {"s%3Acret", "s:cret", "10.0.0.5", "10.0.0.6"})
                QVERIFY2(!received(log).contains(QString::fromUtf8(secret)), secret);
            QVERIFY(sims[i]->state().value("cameras").toArray().isEmpty());
        }
        const SourceKind kind = servers == 1 ? SourceKind::go2rtc : SourceKind::direct;
        QCOMPARE(store_->cameras().size(), 2);
        for (const auto& camera : store_->cameras())
            QCOMPARE(camera.kind, kind);
        QCOMPARE(titles(store_->cameras()), (QStringList{"前门", "后门"}));
    }

    // The store sends each server's account as it has it, an empty password included.
    void syncSendsTheStoredAccount_data() {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::newRow("user and password") << "admin"
                                           << "pw";
        QTest::newRow("user, empty password") << "admin"
                                              << "";
        QTest::newRow("empty user") << ""
                                    << "pw";
        QTest::newRow("neither") << ""
                                 << "";
    }
    void syncSendsTheStoredAccount() {
        QFETCH(QString, user);
        QFETCH(QString, password);
        sim_->call("POST", QStringLiteral("/auth"), {{"user", user}, {"password", password}});
        openStore({}, false);
        server_.username = user;
        tavori::waitFor(store_->upsertServer(server_, password));
        seedCatalog(1);
        tavori::waitFor(store_->syncCatalog());
        QCOMPARE(store_->catalogStatus(), synced.arg(1));
        QCOMPARE(NasSim::header(sim_->log().at(0).toObject(), "Authorization"),
                 QString::fromLatin1(HttpSession::basicAuthorization(user, password)));
    }

    // A refused move ends the moves of that sync: the next camera is not sent on a catalog that
    // the NAS has just said is not the one the store knows.
    void refusedMoveSkipsTheMerge() {
        openStore(
            {directCamera("前门", "rtsp://10.0.0.5/live"), directCamera("后门", "rtsp://10.0.0.6/live")});
        sim_->fault({{"method", "PUT"}, {"status", 409}});
        tavori::waitFor(store_->syncCatalog());
        QCOMPARE(store_->catalogStatus(),
                 failed + QStringLiteral("NAS：配置已被其他客户端修改，请刷新后重试。"));
        const QJsonArray log = sim_->log();
        QCOMPARE(log.size(), 2);
        QCOMPARE(log.at(1).toObject().value("method").toString(), QStringLiteral("PUT"));
        for (const auto& camera : store_->cameras())
            QCOMPARE(camera.kind, SourceKind::direct);
        QVERIFY(sim_->state().value("cameras").toArray().isEmpty());
    }

    // A second server saved while the catalog is being read: the library no longer has exactly
    // one server, so its direct cameras stay where they are.
    void secondServerAddedDuringTheReadMovesNothing() {
        const CameraSource direct = directCamera("前门", "rtsp://10.0.0.5/live");
        openStore({direct});
        // The answer waits 2 s: time enough to save the second server while the read runs.
        sim_->fault({{"method", "GET"}, {"delay", 2}});
        Outcome result;
        auto task = run(store_->syncCatalog(), result);
        QVERIFY(sim_->waitForRequests(1));
        QVERIFY(!result.done);
        tavori::waitFor(
            store_->upsertServer(serverOn(*second_, QStringLiteral("备用")), QStringLiteral("pw")));
        QTRY_VERIFY_WITH_TIMEOUT(result.done, 10000);
        QCOMPARE(result.text, QStringLiteral("OK"));
        QCOMPARE(store_->catalogStatus(), synced.arg(1));
        QCOMPARE(sim_->log().size(), 1);
        QVERIFY(sim_->state().value("cameras").toArray().isEmpty());
        QCOMPARE(store_->cameras(), QList<CameraSource>{direct});
    }

    // A catalog camera takes over a camera of another server with the same id: the library
    // holds each id once, and the next start reads it.
    void catalogTakesOverAnotherServersCamera() {
        openStore();
        const MonitorServer other = serverOn(*second_, QStringLiteral("备用"));
        tavori::waitFor(store_->upsertServer(other, QStringLiteral("pw")));
        const QUuid id = QUuid::createUuid();
        store_->applyCatalog(CatalogSnapshot{1,
                                             {CatalogCamera{id, QStringLiteral("旧"), QString(), true,
                                                            QStringLiteral("old"), QString()}}},
                             other);
        store_->applyCatalog(CatalogSnapshot{2, {}}, server_);
        QCOMPARE(store_->cameras().size(), 1);
        QCOMPARE(store_->cameras().first().serverID, other.id);

        store_->applyCatalog(CatalogSnapshot{4,
                                             {CatalogCamera{id, QStringLiteral("新"), QString(), false,
                                                            QStringLiteral("new"), QString()}}},
                             server_);
        QCOMPARE(store_->cameras().size(), 1);
        const CameraSource taken = store_->cameras().first();
        QCOMPARE(taken.serverID, server_.id);
        QCOMPARE(taken.title, QStringLiteral("新"));
        QVERIFY(!taken.enabled);
        MonitorStore next(SettingsStore::suite(suiteName), memory_, false);
        QCOMPARE(next.errorMessage(), std::nullopt);
        QCOMPARE(next.cameras(), store_->cameras());
    }

    void applyCatalogRules() {
        const CameraSource direct = directCamera("旧", "rtsp://10.0.0.9/x");
        openStore({direct});
        const CatalogCamera takesOver{direct.id, QStringLiteral("新"), QString(),
                                      true,      QStringLiteral("s1"), QString()};
        store_->applyCatalog(CatalogSnapshot{5, {takesOver}}, server_);
        QCOMPARE(store_->cameras().size(), 1);
        QCOMPARE(store_->cameras().first().kind, SourceKind::go2rtc);
        QCOMPARE(store_->cameras().first().title, QStringLiteral("新"));

        store_->applyCatalog(CatalogSnapshot{4, {}}, server_); // older: ignored
        QCOMPARE(store_->cameras().size(), 1);
        store_->applyCatalog(CatalogSnapshot{5, {}}, server_); // same revision: applied again
        QVERIFY(store_->cameras().isEmpty());

        MonitorServer edited = server_;
        edited.name = QStringLiteral("改名");
        store_->applyCatalog(CatalogSnapshot{6, {takesOver}}, edited); // not the stored server: ignored
        QVERIFY(store_->cameras().isEmpty());
        QCOMPARE(store_->catalogRevisions().value(server_.id), 5);

        // One id twice in a catalog is refused, whether the library held it or not.
        store_->applyCatalog(CatalogSnapshot{6, {takesOver}}, server_);
        CatalogCamera again = takesOver;
        again.streamName = QStringLiteral("s2");
        for (const QUuid& id : {direct.id, QUuid::createUuid()}) {
            CatalogCamera first = takesOver, second = again;
            first.id = second.id = id;
            QCOMPARE(outcome([&] {
                         store_->applyCatalog(CatalogSnapshot{7, {first, second}}, server_);
                     }),
                     MonitorError::invalidResponse().errorDescription());
            QCOMPARE(store_->cameras().size(), 1);
            QCOMPARE(store_->catalogRevisions().value(server_.id), 6);
        }
    }

    // The same catalog merged again, at the same revision, after something changed in between:
    // the catalog's records, the library (through another server's catalog) or nothing at all.
    // Each step is "server:catalog"; the last step's outcome and the library after it count.
    void mergedAgainAfterAChange_data() {
        QTest::addColumn<bool>("directFirst"); // the library starts with a direct camera of 二's id
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QStringList>("expected"); // server letter and title, in library order
        const QStringList fromA{"a 一", "a 二", "a 三"};
        QTest::newRow("a camera renamed") << false << QStringList{"a:same", "a:same", "a:renamed"} << "OK"
                                          << QStringList{"a 一", "a 二改", "a 三"};
        QTest::newRow("a stream name emptied")
            << false << QStringList{"a:same", "a:same", "a:emptied"} << "请填写高清流名称。" << fromA;
        QTest::newRow("an id listed twice") << false << QStringList{"a:same", "a:same", "a:twice"}
                                            << MonitorError::invalidResponse().errorDescription() << fromA;
        QTest::newRow("another server lists the same records")
            << false << QStringList{"a:same", "a:same", "b:same"} << "OK"
            << QStringList{"b 一", "b 二", "b 三"};
        QTest::newRow("the first server takes them back")
            << false << QStringList{"a:same", "a:same", "b:same", "a:same"} << "OK" << fromA;
        QTest::newRow("a new camera listed before a taken-over one")
            << true << QStringList{"a:same", "a:same"} << "OK" << fromA;
    }
    void mergedAgainAfterAChange() {
        QFETCH(bool, directFirst);
        QFETCH(QStringList, steps);
        QFETCH(QString, result);
        QFETCH(QStringList, expected);
        const QList<QUuid> ids{QUuid::createUuid(), QUuid::createUuid(), QUuid::createUuid()};
        CameraSource direct = directCamera("直连", "rtsp://10.0.0.9/x");
        direct.id = ids[1];
        openStore(directFirst ? QList<CameraSource>{direct} : QList<CameraSource>{});
        const MonitorServer other = serverOn(*second_, QStringLiteral("备用"));
        tavori::waitFor(store_->upsertServer(other, QStringLiteral("pw")));
        const QList<CatalogCamera> same{
            CatalogCamera{ids[0], QStringLiteral("一"), QString(), true, QStringLiteral("s1"), QString()},
            CatalogCamera{ids[1], QStringLiteral("二"), QString(), true, QStringLiteral("s2"), QString()},
            CatalogCamera{ids[2], QStringLiteral("三"), QString(), true, QStringLiteral("s3"), QString()}};
        QStringList results;
        for (const QString& step : steps) {
            QList<CatalogCamera> records = same;
            const QString variant = step.section(u':', 1);
            if (variant == QLatin1String("renamed"))
                records[1].title = QStringLiteral("二改");
            else if (variant == QLatin1String("emptied"))
                records[1].streamName = QStringLiteral(" ");
            else if (variant == QLatin1String("twice"))
                records.append(CatalogCamera{ids[0], QStringLiteral("一"), QString(), true,
                                             QStringLiteral("s9"), QString()});
            const MonitorServer& from = step.startsWith(u'a') ? server_ : other;
            results.append(outcome([&] { store_->applyCatalog(CatalogSnapshot{5, records}, from); }));
        }
        QCOMPARE(results, QStringList(steps.size() - 1, QStringLiteral("OK")) << result);
        QStringList library;
        for (const CameraSource& camera : store_->cameras()) {
            const QChar letter = camera.serverID == server_.id ? u'a'
                                 : camera.serverID == other.id ? u'b'
                                                               : u'?';
            library.append(letter + QStringLiteral(" ") + camera.title);
        }
        QCOMPARE(library, expected);
        MonitorStore next(SettingsStore::suite(suiteName), memory_, false);
        QCOMPARE(next.cameras(), store_->cameras());
    }

    void saveSharedCamera() {
        openStore();
        CameraSource camera{
            QUuid::createUuid(), QStringLiteral("客厅"),   QString(), true,      SourceKind::go2rtc,
            server_.id,          QStringLiteral("living"), QString(), QString(), QString()};
        QCOMPARE(taskOutcome(store_->saveSharedCamera(camera, QString(), std::nullopt)),
                 QStringLiteral("OK"));
        QCOMPARE(store_->cameras().size(), 1);
        const qint64 revision = store_->catalogRevisions().value(server_.id);

        sim_->call("POST", QStringLiteral("/revision/bump"));
        camera.title = QStringLiteral("客厅 2");
        QCOMPARE(taskOutcome(store_->saveSharedCamera(camera, QString(), revision)),
                 QStringLiteral("配置已被其他客户端修改，请重新打开编辑。"));
        QCOMPARE(store_->catalogRevisions().value(server_.id), revision + 1); // refreshed all the same
        QCOMPARE(store_->cameras().first().title, QStringLiteral("客厅"));

        sim_->fault({{"method", "PUT"}, {"status", 409}});
        QCOMPARE(taskOutcome(store_->saveSharedCamera(camera, QString(), revision + 1)),
                 QStringLiteral("配置已被其他客户端修改，请刷新后重试。"));
        QCOMPARE(taskOutcome(store_->saveSharedCamera(camera, QString(), revision + 1)),
                 QStringLiteral("OK"));
        QCOMPARE(store_->cameras().first().title, QStringLiteral("客厅 2"));

        camera.serverID = QUuid::createUuid();
        QCOMPARE(taskOutcome(store_->saveSharedCamera(camera, QString(), std::nullopt)),
                 QStringLiteral("请选择可用的 go2rtc 服务器。"));
    }

    // A save sends each field of the camera as it stands and the source address it was given,
    // based on the catalog's latest revision; the camera comes back as it was sent.
    void saveSendsEveryField() {
        openStore();
        seedCatalog(1);
        const qint64 revision = sim_->state().value("revision").toInteger();
        const CameraSource camera{QUuid::createUuid(),
                                  QStringLiteral("客厅"),
                                  QStringLiteral("一楼"),
                                  false,
                                  SourceKind::go2rtc,
                                  server_.id,
                                  QStringLiteral("living"),
                                  QStringLiteral("living_sub"),
                                  QString(),
                                  QString()};
        QCOMPARE(taskOutcome(
                     store_->saveSharedCamera(camera, QStringLiteral("rtsp://10.0.0.8/live"), std::nullopt)),
                 QStringLiteral("OK"));
        const QJsonObject put = sim_->log().last().toObject();
        QCOMPARE(put.value("method").toString(), QStringLiteral("PUT"));
        QCOMPARE(put.value("path").toString(), QStringLiteral("/api/catalog/") + uuid(camera.id));
        QCOMPARE(NasSim::header(put, "If-Match"), QString::number(revision));
        QCOMPARE(json::parseObject(put.value("body").toString().toUtf8()),
                 (QJsonObject{{"title", "客厅"},
                              {"group", "一楼"},
                              {"enabled", false},
                              {"streamName", "living"},
                              {"previewStreamName", "living_sub"},
                              {"sourceURL", "rtsp://10.0.0.8/live"}}));
        QCOMPARE(store_->cameras().size(), 2);
        QCOMPARE(store_->cameras().last(), camera);
    }

    void removeSharedCamera() {
        openStore();
        seedCatalog(1);
        CameraSource camera{
            QUuid::createUuid(), QStringLiteral("x"),    QString(), true,      SourceKind::go2rtc,
            server_.id,          QStringLiteral("cam0"), QString(), QString(), QString()};
        QCOMPARE(taskOutcome(store_->removeSharedCamera(camera)), QStringLiteral("请先同步服务端列表。"));
        QVERIFY(sim_->log().isEmpty());
        tavori::waitFor(store_->syncCatalog());
        camera = store_->cameras().first();
        const qint64 revision = store_->catalogRevisions().value(server_.id);
        QCOMPARE(taskOutcome(store_->removeSharedCamera(camera)), QStringLiteral("OK"));
        QVERIFY(store_->cameras().isEmpty());
        const QJsonObject request = sim_->log().last().toObject();
        QCOMPARE(request.value("method").toString(), QStringLiteral("DELETE"));
        QCOMPARE(request.value("path").toString(), QStringLiteral("/api/catalog/") + uuid(camera.id));
        QCOMPARE(NasSim::header(request, "If-Match"), QString::number(revision));
    }

    // A direct camera is on no catalog: it leaves the library with its password, and the NAS
    // hears nothing of it, whether or not a sync could ever move it.
    void removeDirectCamera_data() {
        QTest::addColumn<int>("servers");
        QTest::newRow("no server") << 0;
        QTest::newRow("one server") << 1;
        QTest::newRow("two servers") << 2;
    }
    void removeDirectCamera() {
        QFETCH(int, servers);
        const CameraSource gone = directCamera("前门", "rtsp://10.0.0.5/live");
        const CameraSource kept = directCamera("后门", "rtsp://10.0.0.6/live");
        openStore({gone, kept}, servers > 0);
        if (servers > 1)
            tavori::waitFor(store_->upsertServer(MonitorServer{
                QUuid::createUuid(), QStringLiteral("备用"), QStringLiteral("http://127.0.0.1:1"),
                QStringLiteral("rtsp://127.0.0.1:1"), QString()}));
        tavori::waitFor(store_->setCameraPassword(gone.id, QStringLiteral("s3cret")));
        tavori::waitFor(store_->setCameraPassword(kept.id, QStringLiteral("other")));
        sim_->clearLog();

        QCOMPARE(taskOutcome(store_->removeSharedCamera(gone)), QStringLiteral("OK"));
        QCOMPARE(store_->cameras(), QList<CameraSource>{kept});
        QCOMPARE(memory_->values().value(MonitorStore::cameraAccount(gone.id), "<none>"),
                 QStringLiteral("<none>"));
        QCOMPARE(memory_->values().value(MonitorStore::cameraAccount(kept.id)), QStringLiteral("other"));
        QVERIFY(sim_->log().isEmpty());
        MonitorStore next(SettingsStore::suite(suiteName), memory_, false);
        QCOMPARE(next.cameras(), QList<CameraSource>{kept});
    }

    // A NAS that trickles its catalog holds the round only up to the bound on its request: the
    // round ends, the healthy server after it is synced, the slow one keeps its last catalog in
    // the library, and the next round runs and reaches both again.
    void tricklingServerEndsItsPartOfTheRound() {
        openStore({}, false);
        seedCatalog(1);
        const QJsonObject slowCamera{
            {"id", uuid(QUuid::createUuid())}, {"title", "慢 1"},        {"group", ""}, {"enabled", true},
            {"streamName", "slow1"},           {"previewStreamName", ""}};
        const QByteArray catalog =
            json::compact(QJsonObject{{"revision", 1}, {"cameras", QJsonArray{slowCamera}}});
        bool trickles = false;
        RawHttpServer slowNas([&](QTcpSocket* s, const QByteArray&) {
            if (!trickles)
                RawHttpServer::answer(s, 200, catalog, "Content-Type: application/json\r\n");
        });
        const MonitorServer slow{QUuid::createUuid(), QStringLiteral("慢"),
                                 QString::fromLatin1(slowNas.url("")),
                                 QStringLiteral("rtsp://127.0.0.1:8554"), QStringLiteral("admin")};
        tavori::waitFor(store_->upsertServer(slow, QStringLiteral("pw")));
        tavori::waitFor(store_->upsertServer(server_, QStringLiteral("pw")));
        auto clock = std::make_shared<CountingClock>();
        store_->setClock(clock);
        tavori::waitFor(store_->syncCatalog());
        QCOMPARE(store_->catalogStatus(), synced.arg(2));

        trickles = true;
        sim_->setCamera(uuid(QUuid::createUuid()), {{"title", "新"}, {"streamName", "new"}});
        sim_->clearLog();
        Outcome round;
        auto task = run(store_->syncCatalog(), round);
        QVERIFY(QTest::qWaitFor([&] { return slowNas.requests.size() == 2 && slowNas.last; }, 10000));
        const double took = trickle(slowNas.last, *clock, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n",
                                    10, 20, [&] { return !slowNas.last; });
        QVERIFY2(took >= 0, "the round still waits for the slow server after 200 s");
        QTRY_VERIFY_WITH_TIMEOUT(round.done, 20000);
        QVERIFY(!store_->syncing());
        QCOMPARE(store_->catalogStatus(), failed + QStringLiteral("慢：请求超时。"));
        QStringList kept = titles(store_->cameras());
        kept.sort();
        QCOMPARE(kept, (QStringList{"慢 1", "摄像头 0", "新"}));

        trickles = false;
        tavori::waitFor(store_->syncCatalog());
        QCOMPARE(slowNas.requests.size(), 3);
        QCOMPARE(store_->catalogStatus(), synced.arg(3));
    }

    // A sync cancelled while its request is under way ends as cancelled: no failure entry, no status.
    void cancelledWhileARequestRuns_data() {
        QTest::addColumn<QString>("method");
        QTest::newRow("catalog read") << "GET";
        QTest::newRow("direct camera move") << "PUT";
    }
    void cancelledWhileARequestRuns() {
        QFETCH(QString, method);
        openStore({directCamera("前门", "rtsp://10.0.0.5/live")});
        sim_->fault({{"method", method}, {"delay", 600}});
        CancelToken token;
        Outcome result;
        auto task = run(store_->syncCatalog(token), result);
        QVERIFY(store_->syncing());
        QVERIFY(sim_->waitForRequests(method == QLatin1String("GET") ? 1 : 2));
        // A second sync while one runs does nothing.
        Outcome second;
        auto overlapping = run(store_->syncCatalog(), second);
        QVERIFY(second.done);
        QCOMPARE(sim_->log().size(), method == QLatin1String("GET") ? 1 : 2);

        token.cancel();
        QTRY_VERIFY(result.done);
        QCOMPARE(result.text, QStringLiteral("OK"));
        QVERIFY(!store_->syncing());
        QCOMPARE(store_->catalogStatus(), QStringLiteral("等待同步服务端视频源"));
        QCOMPARE(store_->cameras().first().kind, SourceKind::direct);
    }
};

QTEST_GUILESS_MAIN(TestCatalogSync)
#include "tst_catalogsync.moc"
