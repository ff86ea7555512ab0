#include "core/monitorstore.h"
#include "outcome.h"
#include "platform/waitfor.h"

#include "core/buildsettings.h"
#include "core/monitorerror.h"

#include "platform/secretservice.h"
#include "platform/strictjson.h"
#include "refusingfolder.h"
#include "skiporfail.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QThread>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tavori;

namespace {

const QString suiteName = QStringLiteral("tst.monitorstore");
const QString host = build::defaultNasHost();

SettingsStore suite() {
    return SettingsStore::suite(suiteName);
}

QByteArray library(const QList<MonitorServer>& servers, const QList<CameraSource>& cameras, int version = 1) {
    QJsonArray s, c;
    for (const auto& server : servers)
        s.append(toJson(server));
    for (const auto& camera : cameras)
        c.append(toJson(camera));
    return json::compact(QJsonObject{{"version", version}, {"servers", s}, {"cameras", c}});
}

MonitorServer nas(QString api = QStringLiteral("http://nas:1987"), QString user = QStringLiteral("admin")) {
    return MonitorServer{QUuid::fromString(u"11111111-2222-4333-8444-555555555555"), QStringLiteral("NAS"),
                         std::move(api), QStringLiteral("rtsp://nas:18554"), std::move(user)};
}

CameraSource go2rtcCamera(const MonitorServer& server, QString stream, QString preview = {}) {
    return CameraSource{
        QUuid::createUuid(), QStringLiteral("门口"), QString(),          true,      SourceKind::go2rtc,
        server.id,           std::move(stream),      std::move(preview), QString(), QString()};
}

CameraSource directCamera(QString url, QString user = {}) {
    return CameraSource{QUuid::createUuid(), QStringLiteral("车库"), QString(), true,
                        SourceKind::direct,  std::nullopt,           QString(), QString(),
                        std::move(url),      std::move(user)};
}

QByteArray fileBytes() {
    QFile file(suite().fileName());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QByteArray& bytes) {
    QFile file(suite().fileName());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

// The file of a normal launch that has run for a while: the migration flag, and a library of
// four servers and 1,192 cameras.
QByteArray fullLibraryFile() {
    QList<MonitorServer> servers;
    QList<CameraSource> cameras;
    for (int s = 0; s < 4; ++s) {
        MonitorServer server = nas(QStringLiteral("http://nas%1:1987").arg(s));
        server.id = QUuid::createUuid();
        server.name = QStringLiteral("NAS %1").arg(s);
        servers.append(server);
    }
    for (int c = 0; c < 1192; ++c) {
        CameraSource camera = go2rtcCamera(servers.at(c % 4), QStringLiteral("cam%1").arg(c));
        camera.title = QStringLiteral("摄像头 %1").arg(c);
        cameras.append(camera);
    }
    suite().wipe();
    suite().setBool(QStringLiteral("Tavori.catalog.api1987"), true);
    suite().setData(QStringLiteral("Tavori.library.v1"), library(servers, cameras));
    return fileBytes();
}

} // namespace

class TestMonitorStore : public QObject {
    Q_OBJECT

    std::shared_ptr<MemoryCredentialStore> memory_;
    std::unique_ptr<MonitorStore> open(bool seed = true) {
        return std::make_unique<MonitorStore>(suite(), memory_, seed);
    }

private slots:
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        SettingsStore::standard().wipe();
    }
    void init() {
        suite().wipe();
        memory_ = std::make_shared<MemoryCredentialStore>();
    }

    // ---- Start-up

    void firstNormalLaunchSeedsAndMigrates() {
        auto store = open(true);
        QCOMPARE(store->servers(), QList<MonitorServer>{MonitorStore::defaultServer()});
        QCOMPARE(store->servers().first().name, QStringLiteral("家庭 NAS"));
        QCOMPARE(store->servers().first().apiURL, QStringLiteral("http://") + host + QStringLiteral(":1987"));
        QCOMPARE(store->servers().first().rtspURL,
                 QStringLiteral("rtsp://") + host + QStringLiteral(":18554"));
        QCOMPARE(store->servers().first().username, QStringLiteral("admin"));
        QVERIFY(store->cameras().isEmpty());
        QCOMPARE(store->errorMessage(), std::nullopt);
        QCOMPARE(store->catalogStatus(), QStringLiteral("等待同步服务端视频源"));
        QVERIFY(suite().boolean(QStringLiteral("Tavori.catalog.api1987")));
        const QJsonObject saved = json::parseObject(*suite().data(QStringLiteral("Tavori.library.v1")));
        QCOMPARE(saved.value("version").toInteger(), 1);
        QCOMPARE(saved.value("servers").toArray().first().toObject().value("id").toString(),
                 QStringLiteral("D74EED68-B63A-4696-86E3-040B81277581"));
        QCOMPARE(memory_->values().size(), 0);
        // The next start reads what the first wrote.
        auto again = open(true);
        QCOMPARE(again->servers(), store->servers());
        QCOMPARE(again->errorMessage(), std::nullopt);
    }

    void firstTestLaunchWritesNothing() {
        auto store = open(false);
        QVERIFY(store->servers().isEmpty());
        QVERIFY(store->cameras().isEmpty());
        QCOMPARE(store->errorMessage(), std::nullopt);
        QVERIFY(!suite().contains(QStringLiteral("Tavori.library.v1")));
        QVERIFY(!suite().contains(QStringLiteral("Tavori.catalog.api1987")));
    }

    // Only a library key that is really absent means nothing was saved. A file cut short (a disk
    // fault) turns the record into text or leaves no readable settings at all; both are reported
    // as unreadable, nothing is seeded or written, and the first save keeps the file's bytes
    // under the backup key before it replaces the record.
    void damagedFilesAreKept_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<bool>("seeded");       // the default server and no message
        QTest::addColumn<int>("loadedServers"); // -1: the damage is reported
        const QByteArray full = fullLibraryFile();
        const qsizetype line = full.indexOf("Tavori.library.v1=");
        QTest::newRow("cut in half") << full.left(full.size() / 2) << false << -1;
        QTest::newRow("cut a third in") << full.left(full.size() / 3) << false << -1;
        QTest::newRow("cut in the section header") << full.left(5) << false << -1;
        QTest::newRow("cut in the key's name") << full.left(line + 10) << false << -1;
        QTest::newRow("cut before the key's line") << full.left(line) << false << -1;
        QTest::newRow("cut in the last byte of the value") << full.left(full.lastIndexOf(')')) << false << -1;
        QTest::newRow("only the last line break lost") << full.left(full.size() - 1) << false << 4;
        QTest::newRow("text under the key")
            << QByteArray("[General]\nTavori.library.v1={\"version\":1}\n") << false << -1;
        QTest::newRow("number under the key")
            << QByteArray("[General]\nTavori.library.v1=12\n") << false << -1;
        QTest::newRow("list under the key")
            << QByteArray("[General]\nTavori.library.v1=a, b\n") << false << -1;
        QByteArray garbage;
        for (int i = 0; i < 3001; ++i)
            garbage.append(char((i * 7919 + 13) % 256));
        QTest::newRow("garbage") << garbage << false << -1;
        QTest::newRow("empty file") << QByteArray() << true << -1;
        QTest::newRow("other keys only") << QByteArray("[General]\nnetwork.enabled=true\n") << true << -1;
    }
    void damagedFilesAreKept() {
        QFETCH(QByteArray, file);
        QFETCH(bool, seeded);
        QFETCH(int, loadedServers);
        writeFile(file);
        auto store = open(true);
        if (seeded) {
            QCOMPARE(store->errorMessage(), std::nullopt);
            QCOMPARE(store->servers(), QList<MonitorServer>{MonitorStore::defaultServer()});
            QVERIFY(suite().data(QStringLiteral("Tavori.library.v1")));
            return;
        }
        if (loadedServers >= 0) {
            QCOMPARE(store->errorMessage(), std::nullopt);
            QCOMPARE(store->servers().size(), loadedServers);
            return;
        }
        QCOMPARE(store->errorMessage(), QStringLiteral("本地视频源配置无法读取，原数据已保留。"));
        QVERIFY(store->servers().isEmpty());
        QVERIFY(store->cameras().isEmpty());
        QCOMPARE(fileBytes(), file);
        // A test launch reads the same and writes nothing either.
        QCOMPARE(open(false)->errorMessage(), store->errorMessage());
        QCOMPARE(fileBytes(), file);

        // Another setting written before any library save rewrites the file from what could be
        // read of it, and the program ends: the next starts report the same, seed nothing, and
        // the file does not grow from one to the next.
        qsizetype size = -1;
        for (int start = 0; start < 3; ++start) {
            QVERIFY(suite().setString(QStringLiteral("network.apiPort"), QString::number(1987 + start)));
            store.reset();
            if (size >= 0)
                QCOMPARE(fileBytes().size(), size);
            size = fileBytes().size();
            store = open(true);
            QCOMPARE(store->errorMessage(), QStringLiteral("本地视频源配置无法读取，原数据已保留。"));
            QVERIFY(store->servers().isEmpty());
        }

        MonitorServer added = nas();
        added.id = QUuid::createUuid();
        tavori::waitFor(store->upsertServer(added));
        QCOMPARE(suite().data(QStringLiteral("Tavori.library.v1.unreadable")), file);
        QCOMPARE(suite().data(QStringLiteral("Tavori.library.v1")), library({added}, {}));
        auto next = open(true);
        QCOMPARE(next->errorMessage(), std::nullopt);
        QCOMPARE(next->servers(), QList<MonitorServer>{added});
    }

    void loadFailuresKeepTheData_data() {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("message");
        const MonitorServer s = nas();
        QTest::newRow("not json") << QByteArray("{\"version\":") << "本地视频源配置无法读取，原数据已保留。";
        QTest::newRow("missing cameras")
            << QByteArray(R"({"version":1,"servers":[]})") << "本地视频源配置无法读取，原数据已保留。";
        QTest::newRow("version 2") << library({s}, {}, 2) << "本地配置由较新版本创建，请更新 App 后重试。";
        QTest::newRow("version 0") << library({s}, {}, 0) << "本地配置由较新版本创建，请更新 App 后重试。";
        QTest::newRow("repeated server") << library({s, s}, {}) << "本地视频源配置无法读取，原数据已保留。";
        const CameraSource c = go2rtcCamera(s, "a");
        QTest::newRow("repeated camera") << library({s}, {c, c}) << "本地视频源配置无法读取，原数据已保留。";
        QTest::newRow("trailing slash")
            << library({nas("http://nas:1987/")}, {}) << "本地视频源配置无法读取，原数据已保留。";
        QTest::newRow("untrimmed title") << library({s}, {[&] {
                                                        CameraSource t = go2rtcCamera(s, "a");
                                                        t.title = " 门口";
                                                        return t;
                                                    }()})
                                         << "本地视频源配置无法读取，原数据已保留。";
        QTest::newRow("bad rule") << library({nas("http://nas:0")}, {}) << "API 地址端口应为 1–65535。";
        MonitorServer rtspQuery = s;
        rtspQuery.rtspURL = QStringLiteral("rtsp://nas:18554?tcp");
        QTest::newRow("rtsp base with a query")
            << library({rtspQuery}, {}) << "服务器地址应为基础地址，不包含查询参数或片段。";
        QTest::newRow("camera without server")
            << library({}, {go2rtcCamera(s, "a")}) << "请选择可用的 go2rtc 服务器。";
    }
    void loadFailuresKeepTheData() {
        QFETCH(QByteArray, data);
        QFETCH(QString, message);
        suite().setData(QStringLiteral("Tavori.library.v1"), data);
        for (bool seed : {true, false}) {
            auto store = open(seed);
            QCOMPARE(store->errorMessage(), message);
            QVERIFY(store->servers().isEmpty());
            QVERIFY(store->cameras().isEmpty());
            QCOMPARE(suite().data(QStringLiteral("Tavori.library.v1")), data);
            QVERIFY(!suite().contains(QStringLiteral("Tavori.catalog.api1987")));
            QVERIFY(!suite().contains(QStringLiteral("Tavori.library.v1.unreadable")));
        }
    }

    // A kill in the middle of saving loses nothing: the file always holds a whole record, the
    // last one saved or the one before it. A new file takes the old one's place only once it is
    // complete and on the disk.
    void killedWhileSavingLosesNothing() {
        const MonitorServer s = nas();
        tavori::waitFor(open(false)->upsertServer(s));
        const auto inode = [] {
            struct stat st {};
            return ::stat(QFile::encodeName(suite().fileName()).constData(), &st) == 0 ? st.st_ino : 0;
        };
        QRandomGenerator random(1104);
        for (int kill = 0; kill < 50; ++kill) {
            const ino_t before = inode();
            const pid_t child = ::fork();
            QVERIFY(child >= 0);
            if (child == 0) {
                try {
                    MonitorStore saver(suite(), std::make_shared<MemoryCredentialStore>(), false);
                    MonitorServer renamed = saver.servers().value(0);
                    for (int i = 0;; ++i) {
                        renamed.name = QStringLiteral("NAS %1").arg(i);
                        tavori::waitFor(saver.upsertServer(renamed));
                    }
                } catch (...) {
                }
                ::_exit(1);
            }
            int status = 0;
            auto reap = qScopeGuard([&] {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
            });
            // Killed once it has saved at least once, a little later each time. What the last kill
            // left behind must not hold up the next save.
            QVERIFY(QTest::qWaitFor([&] { return inode() != before; }, 10000));
            QThread::usleep(random.bounded(0, 8000));
            reap.dismiss();
            ::kill(child, SIGKILL);
            QCOMPARE(::waitpid(child, &status, 0), child);
            QVERIFY(WIFSIGNALED(status));
            auto after = open(false);
            QCOMPARE(after->errorMessage(), std::nullopt);
            QCOMPARE(after->servers().size(), 1);
            QCOMPARE(after->servers().first().id, s.id);
        }
        // What the kills left half-written beside the file.
        const QFileInfo file(suite().fileName());
        for (const QString& name :
             file.dir().entryList({file.fileName() + QStringLiteral(".*")}, QDir::Files | QDir::Hidden))
            QFile::remove(file.dir().filePath(name));
    }

    void failedLoadIsCopiedBeforeTheFirstSave() {
        const QByteArray newer = library({nas()}, {}, 2);
        suite().setData(QStringLiteral("Tavori.library.v1"), newer);
        auto store = open(true);
        QVERIFY(store->errorMessage());

        MonitorServer added = nas();
        added.id = QUuid::createUuid();
        tavori::waitFor(store->upsertServer(added, QStringLiteral("pw")));
        QCOMPARE(suite().data(QStringLiteral("Tavori.library.v1.unreadable")), newer);
        QCOMPARE(suite().data(QStringLiteral("Tavori.library.v1")), library({added}, {}));
        QCOMPARE(store->errorMessage(), std::nullopt);

        // Later saves leave the copy alone; they replace only the store's own record.
        tavori::waitFor(store->removeServer(added.id));
        QCOMPARE(suite().data(QStringLiteral("Tavori.library.v1.unreadable")), newer);

        // The copy is the latest unreadable record.
        const QByteArray broken("{broken");
        suite().setData(QStringLiteral("Tavori.library.v1"), broken);
        auto next = open(true);
        QCOMPARE(suite().data(QStringLiteral("Tavori.library.v1.unreadable")), newer);
        tavori::waitFor(next->upsertServer(added));
        QCOMPARE(suite().data(QStringLiteral("Tavori.library.v1.unreadable")), broken);
    }

    // A settings folder that refuses the write (full, read-only): the operation fails with a
    // text the editors show, the lists stay, a restart shows what was there before, and the
    // first write that lands takes everything the store holds to the disk.
    void refusedSavesChangeNothing_data() {
        QTest::addColumn<QString>("refusal");
        QTest::newRow("full") << "full";
        QTest::newRow("read-only") << "read-only";
    }
    void refusedSavesChangeNothing() {
        QFETCH(QString, refusal);
        const QString notKept = QStringLiteral("本地配置未能保存，请检查存储空间后重试。");
        TAVORI_REFUSING_SETTINGS_FOLDER(folder);
        auto store = open(false);
        const MonitorServer kept = nas();
        tavori::waitFor(store->upsertServer(kept));
        const QByteArray saved = *suite().data(QStringLiteral("Tavori.library.v1"));

        QVERIFY(folder.refuse(refusal));
        MonitorServer added = nas(QStringLiteral("http://other:1987"));
        added.id = QUuid::createUuid();
        QSignalSpy changed(store.get(), &MonitorStore::serversChanged);
        QCOMPARE(outcome([&] { tavori::waitFor(store->upsertServer(added, QStringLiteral("pw"))); }),
                 notKept);
        QCOMPARE(outcome([&] { tavori::waitFor(store->removeServer(kept.id)); }), notKept);
        QCOMPARE(store->servers(), QList<MonitorServer>{kept});
        QCOMPARE(changed.count(), 0);
        QCOMPARE(suite().data(QStringLiteral("Tavori.library.v1")), saved);
        QCOMPARE(open(false)->servers(), QList<MonitorServer>{kept});
        // A first start that cannot keep its seed says so, and shows the seed meanwhile.
        const QString fresh = QStringLiteral("tst.monitorstore.first");
        MonitorStore first(SettingsStore::suite(fresh), memory_, true);
        QCOMPARE(first.errorMessage(), notKept);
        QCOMPARE(first.servers(), QList<MonitorServer>{MonitorStore::defaultServer()});

        QVERIFY(folder.refuse(refusal, false));
        tavori::waitFor(store->upsertServer(added, QStringLiteral("pw")));
        QCOMPARE(open(false)->servers(), (QList<MonitorServer>{kept, added}));
        tavori::waitFor(first.upsertServer(kept));
        QCOMPARE(SettingsStore::suite(fresh).data(QStringLiteral("Tavori.library.v1")),
                 library({MonitorStore::defaultServer(), kept}, {}));
    }

    void migration_data() {
        QTest::addColumn<bool>("defaultID");
        QTest::addColumn<QString>("api");
        QTest::addColumn<bool>("flagSet");
        QTest::addColumn<QString>("expected");
        const QString old = QStringLiteral("http://") + host + QStringLiteral(":1984");
        const QString migrated = QStringLiteral("http://") + host + QStringLiteral(":1987");
        QTest::newRow("default server on 1984") << true << old << false << migrated;
        QTest::newRow("another id keeps it") << false << old << false << old;
        QTest::newRow("other address kept")
            << true << QStringLiteral("http://") + host + QStringLiteral(":2000") << false
            << QStringLiteral("http://") + host + QStringLiteral(":2000");
        QTest::newRow("already migrated") << true << old << true << old;
    }
    void migration() {
        QFETCH(bool, defaultID);
        QFETCH(QString, api);
        QFETCH(bool, flagSet);
        MonitorServer s = nas(api);
        if (defaultID)
            s.id = MonitorStore::defaultServerID();
        suite().setData(QStringLiteral("Tavori.library.v1"), library({s}, {}));
        if (flagSet)
            suite().setBool(QStringLiteral("Tavori.catalog.api1987"), true);
        auto store = open(true);
        QCOMPARE(store->errorMessage(), std::nullopt);
        QTEST(store->servers().first().apiURL, "expected");
        QVERIFY(suite().boolean(QStringLiteral("Tavori.catalog.api1987")));
        s.apiURL = store->servers().first().apiURL;
        QCOMPARE(suite().data(QStringLiteral("Tavori.library.v1")), library({s}, {}));
        // A test launch never migrates.
        if (!flagSet && defaultID && api != s.apiURL) {
            suite().remove(QStringLiteral("Tavori.catalog.api1987"));
            suite().setData(QStringLiteral("Tavori.library.v1"), library({nas(api)}, {}));
            QCOMPARE(open(false)->servers().first().apiURL, api);
        }
    }

    // ---- Server operations

    void upsertStoresPasswords_data() {
        QTest::addColumn<QString>("api");
        QTest::addColumn<QVariant>("password"); // invalid = no argument
        QTest::addColumn<QString>("stored");    // "-" = none
        QTest::newRow("argument") << "http://nas" << QVariant(QStringLiteral("pw")) << "pw";
        QTest::newRow("embedded when absent") << "http://admin:emb@nas" << QVariant() << "emb";
        QTest::newRow("argument wins") << "http://admin:emb@nas" << QVariant(QStringLiteral("arg")) << "arg";
        QTest::newRow("empty removes") << "http://nas" << QVariant(QString()) << "-";
        QTest::newRow("empty embedded removes") << "http://admin:@nas" << QVariant() << "-";
        QTest::newRow("absent leaves it") << "http://nas" << QVariant() << "old";
    }
    void upsertStoresPasswords() {
        QFETCH(QString, api);
        QFETCH(QVariant, password);
        auto store = open(false);
        MonitorServer s = nas(api);
        // The account texts as earlier runs saved them, the id in capitals.
        const QUuid lettered = QUuid::fromString(u"d74eed68-b63a-4696-86e3-040b81277581");
        QCOMPARE(MonitorStore::serverAccount(lettered),
                 QStringLiteral("server.D74EED68-B63A-4696-86E3-040B81277581"));
        QCOMPARE(MonitorStore::cameraAccount(lettered),
                 QStringLiteral("camera.D74EED68-B63A-4696-86E3-040B81277581"));
        tavori::waitFor(memory_->setPassword(QStringLiteral("old"), MonitorStore::serverAccount(s.id)));
        QSignalSpy changed(store.get(), &MonitorStore::serversChanged);
        tavori::waitFor(
            store->upsertServer(s, password.isValid() ? std::optional(password.toString()) : std::nullopt));
        QTEST(tavori::waitFor(memory_->password(MonitorStore::serverAccount(s.id)))
                  .value_or(QStringLiteral("-")),
              "stored");
        QCOMPARE(store->servers().first().apiURL, QStringLiteral("http://nas"));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(tavori::waitFor(store->serverPassword(s.id)),
                 tavori::waitFor(memory_->password(MonitorStore::serverAccount(s.id))).value_or(""));
    }

    void upsertReplacesInPlaceAndRefusesBadInput() {
        auto store = open(false);
        MonitorServer a = nas(), b = nas();
        b.id = QUuid::createUuid();
        tavori::waitFor(store->upsertServer(a));
        tavori::waitFor(store->upsertServer(b));
        a.name = QStringLiteral("  新名字 ");
        tavori::waitFor(store->upsertServer(a));
        QCOMPARE(store->servers().size(), 2);
        QCOMPARE(store->servers().first().name, QStringLiteral("新名字"));
        const QByteArray before = *suite().data(QStringLiteral("Tavori.library.v1"));
        a.apiURL = QStringLiteral("http://nas?x");
        QCOMPARE(outcome([&] { tavori::waitFor(store->upsertServer(a, QStringLiteral("pw"))); }),
                 QStringLiteral("服务器地址应为基础地址，不包含查询参数或片段。"));
        QCOMPARE(suite().data(QStringLiteral("Tavori.library.v1")), before);
        QCOMPARE(tavori::waitFor(memory_->password(MonitorStore::serverAccount(a.id))), std::nullopt);
    }

    // A base address with a query or a fragment, in either field, is refused and nothing is
    // written: neither the library nor the password.
    void upsertRefusesQueriesAndFragments_data() {
        QTest::addColumn<QString>("api");
        QTest::addColumn<QString>("rtsp");
        QTest::newRow("api query") << "http://nas:1987/?a=1"
                                   << "rtsp://nas:18554";
        QTest::newRow("api fragment") << "http://nas:1987#x"
                                      << "rtsp://nas:18554";
        QTest::newRow("rtsp query") << "http://nas:1987"
                                    << "rtsp://nas:18554/live?tcp";
        QTest::newRow("rtsp empty query") << "http://nas:1987"
                                          << "rtsp://nas:18554?";
        QTest::newRow("rtsp fragment") << "http://nas:1987"
                                       << "rtsp://nas:18554#main";
        QTest::newRow("rtsp empty fragment") << "http://nas:1987"
                                             << "rtsps://nas#";
    }
    void upsertRefusesQueriesAndFragments() {
        QFETCH(QString, api);
        QFETCH(QString, rtsp);
        auto store = open(false);
        const MonitorServer kept = nas();
        tavori::waitFor(store->upsertServer(kept));
        const QByteArray before = *suite().data(QStringLiteral("Tavori.library.v1"));
        MonitorServer server = nas(api);
        server.id = QUuid::createUuid();
        server.rtspURL = rtsp;
        QCOMPARE(outcome([&] { tavori::waitFor(store->upsertServer(server, QStringLiteral("pw"))); }),
                 QStringLiteral("服务器地址应为基础地址，不包含查询参数或片段。"));
        QCOMPARE(store->servers(), QList<MonitorServer>{kept});
        QCOMPARE(suite().data(QStringLiteral("Tavori.library.v1")), before);
        QCOMPARE(tavori::waitFor(memory_->password(MonitorStore::serverAccount(server.id))), std::nullopt);
    }

    void removeServer() {
        const MonitorServer s = nas();
        CameraSource disabled = go2rtcCamera(s, "a");
        disabled.enabled = false;
        suite().setData(QStringLiteral("Tavori.library.v1"), library({s}, {disabled}));
        auto store = open(false);
        tavori::waitFor(memory_->setPassword(QStringLiteral("pw"), MonitorStore::serverAccount(s.id)));
        QCOMPARE(outcome([&] { tavori::waitFor(store->removeServer(s.id)); }),
                 QStringLiteral("仍有视频源使用此服务器，请先修改或移除这些视频源。"));
        QCOMPARE(store->servers().size(), 1);
        QVERIFY(tavori::waitFor(memory_->password(MonitorStore::serverAccount(s.id))));

        suite().setData(QStringLiteral("Tavori.library.v1"), library({s}, {}));
        store = open(false);
        tavori::waitFor(store->removeServer(QUuid::createUuid())); // unknown: nothing removed, still saved
        QCOMPARE(store->servers().size(), 1);
        tavori::waitFor(store->removeServer(s.id));
        QVERIFY(store->servers().isEmpty());
        QCOMPARE(tavori::waitFor(memory_->password(MonitorStore::serverAccount(s.id))), std::nullopt);
        QCOMPARE(suite().data(QStringLiteral("Tavori.library.v1")), library({}, {}));
    }

    void passwordReadFailuresAreShownOnce() {
        const QString service =
            QStringLiteral("tst.%1.credentials").arg(QUuid::createUuid().toString(QUuid::Id128));
        auto keychain = std::make_shared<KeychainCredentialStore>(service);
        const MonitorServer s = nas();
        try {
            tavori::waitFor(keychain->password(QStringLiteral("probe")));
        } catch (const MonitorError&) {
            TAVORI_SKIP_OR_FAIL(
                "no unlocked Secret Service on this session bus (run under scripts/with-session)");
        }
        // An item that is not UTF-8 is a real read failure of the keychain.
        SecretService(KeychainCredentialStore::schemaName)
            .store(service, MonitorStore::serverAccount(s.id), QByteArray("\xff", 1), QStringLiteral("test"));
        suite().setData(QStringLiteral("Tavori.library.v1"), library({s}, {go2rtcCamera(s, "a")}));
        MonitorStore store(suite(), keychain, false);
        QSignalSpy changed(&store, &MonitorStore::errorMessageChanged);
        auto first = store.serverPassword(s.id);
        auto second = store.serverPassword(s.id);
        QCOMPARE(store.errorMessage(), std::nullopt); // posted, not set while the caller reads
        QCOMPARE(tavori::waitFor(std::move(first)), QString());
        QCOMPARE(tavori::waitFor(std::move(second)), QString());
        QTRY_COMPARE(changed.count(), 1);
        QTest::qWait(50);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(store.errorMessage(), QStringLiteral("无法访问安全保存的密码，请重新输入后重试。"));
        QCOMPARE(outcome([&] {
                     tavori::waitFor(store.playbackURL(store.cameras().first(), StreamQuality::high));
                 }),
                 QStringLiteral("无法访问安全保存的密码，请重新输入后重试。"));

        // Dismissed, the alert stays away while the same failure repeats; after a read that
        // worked, the failure is news again.
        store.clearErrorMessage();
        tavori::waitFor(store.serverPassword(s.id));
        QTest::qWait(50);
        QCOMPARE(store.errorMessage(), std::nullopt);
        tavori::waitFor(keychain->setPassword(QStringLiteral("pw"), MonitorStore::serverAccount(s.id)));
        QCOMPARE(tavori::waitFor(store.serverPassword(s.id)), QStringLiteral("pw"));
        SecretService(KeychainCredentialStore::schemaName)
            .store(service, MonitorStore::serverAccount(s.id), QByteArray("\xff", 1), QStringLiteral("test"));
        tavori::waitFor(store.serverPassword(s.id));
        QTRY_COMPARE(store.errorMessage(), QStringLiteral("无法访问安全保存的密码，请重新输入后重试。"));
        tavori::waitFor(keychain->removePassword(MonitorStore::serverAccount(s.id)));
    }

    // ---- Playback addresses

    void playbackURL_data() {
        QTest::addColumn<QString>("rtspBase");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("stream");
        QTest::addColumn<QString>("preview");
        QTest::addColumn<bool>("fluid");
        QTest::addColumn<QString>("expected");
        QTest::newRow("blank in name") << "rtsp://nas:18554"
                                       << "admin"
                                       << "pw"
                                       << "front door"
                                       << "" << false << "rtsp://admin:pw@nas:18554/front%20door";
        QTest::newRow("slash and percent") << "rtsp://nas"
                                           << ""
                                           << ""
                                           << "a/b%c"
                                           << "" << false << "rtsp://nas/a%2Fb%25c";
        QTest::newRow("kept characters") << "rtsp://nas"
                                         << ""
                                         << ""
                                         << "a-b.c_d~e!$&'()*+,;=:@"
                                         << "" << false << "rtsp://nas/a-b.c_d~e!$&'()*+,;=:@";
        QTest::newRow("chinese and query marks") << "rtsp://nas"
                                                 << ""
                                                 << ""
                                                 << "门?#"
                                                 << "" << false << "rtsp://nas/%E9%97%A8%3F%23";
        QTest::newRow("base path") << "rtsps://nas/live"
                                   << ""
                                   << ""
                                   << "cam"
                                   << "" << false << "rtsps://nas/live/cam";
        QTest::newRow("fluid uses preview") << "rtsp://nas"
                                            << ""
                                            << ""
                                            << "main"
                                            << "sub" << true << "rtsp://nas/sub";
        QTest::newRow("fluid without preview") << "rtsp://nas"
                                               << ""
                                               << ""
                                               << "main"
                                               << "" << true << "rtsp://nas/main";
        QTest::newRow("high ignores preview") << "rtsp://nas"
                                              << ""
                                              << ""
                                              << "main"
                                              << "sub" << false << "rtsp://nas/main";
        QTest::newRow("password without user") << "rtsp://nas"
                                               << ""
                                               << "p:w@/"
                                               << "c"
                                               << "" << false << "rtsp://:p%3Aw%40%2F@nas/c";
        QTest::newRow("user without password") << "rtsp://nas"
                                               << "admin"
                                               << ""
                                               << "c"
                                               << "" << false << "rtsp://admin@nas/c";
        QTest::newRow("capital scheme") << "RTSP://NAS:554"
                                        << ""
                                        << ""
                                        << "c"
                                        << "" << false << "RTSP://NAS:554/c";
    }
    void playbackURL() {
        QFETCH(QString, rtspBase);
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, stream);
        QFETCH(QString, preview);
        QFETCH(bool, fluid);
        MonitorServer s = nas(QStringLiteral("http://nas"), user);
        s.rtspURL = rtspBase;
        const CameraSource camera = go2rtcCamera(s, stream, preview);
        suite().setData(QStringLiteral("Tavori.library.v1"), library({s}, {camera}));
        auto store = open(false);
        QCOMPARE(store->errorMessage(), std::nullopt);
        tavori::waitFor(memory_->setPassword(password, MonitorStore::serverAccount(s.id)));
        QTEST(tavori::waitFor(store->playbackURL(camera, fluid ? StreamQuality::fluid : StreamQuality::high)),
              "expected");
    }

    void directPlaybackURL() {
        auto store = open(false);
        const CameraSource camera =
            directCamera(QStringLiteral(" rtsp://cam:secret@10.0.0.5:554/live?ch=1 "));
        QCOMPARE(tavori::waitFor(store->playbackURL(camera, StreamQuality::fluid)),
                 QStringLiteral("rtsp://cam@10.0.0.5:554/live?ch=1"));
        tavori::waitFor(store->setCameraPassword(camera.id, QStringLiteral("pa ss")));
        QCOMPARE(tavori::waitFor(memory_->password(MonitorStore::cameraAccount(camera.id))),
                 QStringLiteral("pa ss"));
        QCOMPARE(tavori::waitFor(store->playbackURL(camera, StreamQuality::high)),
                 QStringLiteral("rtsp://cam:pa%20ss@10.0.0.5:554/live?ch=1"));
        const CameraSource anonymous = directCamera(QStringLiteral("http://cam/video"));
        QCOMPARE(tavori::waitFor(store->playbackURL(anonymous, StreamQuality::high)),
                 QStringLiteral("http://cam/video"));
    }

    void playbackURLFailures() {
        const MonitorServer s = nas();
        const CameraSource camera = go2rtcCamera(s, "a");
        suite().setData(QStringLiteral("Tavori.library.v1"), library({s}, {}));
        auto store = open(false);
        QCOMPARE(outcome([&] { tavori::waitFor(store->playbackURL(camera, StreamQuality::high)); }),
                 QStringLiteral("OK"));
        tavori::waitFor(store->removeServer(s.id));
        QCOMPARE(outcome([&] { tavori::waitFor(store->playbackURL(camera, StreamQuality::high)); }),
                 QStringLiteral("请选择可用的 go2rtc 服务器。"));
        QCOMPARE(outcome([&] {
                     tavori::waitFor(store->playbackURL(directCamera("rtmp://x"), StreamQuality::high));
                 }),
                 QStringLiteral("视频地址格式不正确，请填写完整地址。"));
    }
};

QTEST_GUILESS_MAIN(TestMonitorStore)
#include "tst_monitorstore.moc"
