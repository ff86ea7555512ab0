// Passwords on a session bus where no Secret Service answers, as with a broken keyring: every
// read and write is a credential failure that the user is told about, never "no password".
// The test starts that bus itself, before anything talks to D-Bus.
#include "core/monitorerror.h"
#include "core/monitorstore.h"

#include "platform/waitfor.h"

#include "childlifetime.h"
#include "nassim.h"
#include "outcome.h"
#include "privatekeyring.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace tavori;

namespace {

const QString credentialText = QStringLiteral("无法访问安全保存的密码，请重新输入后重试。");
const QString suiteName = QStringLiteral("tst.brokenkeyring");

} // namespace

class TestBrokenKeyring : public QObject {
    Q_OBJECT

    std::unique_ptr<NasSim> sim_;

private slots:
    void initTestCase() {
        QStandardPaths::setTestModeEnabled(true);
        sim_ = std::make_unique<NasSim>(QStringList{"--user", "admin", "--password", "pw"});
        QVERIFY2(sim_->running(), "nas-sim did not start");
    }

    void credentialStoreFails_data() {
        QTest::addColumn<QString>("operation");
        for (const char* operation : {"read", "write", "write empty", "remove"})
            QTest::newRow(operation) << operation;
    }
    void credentialStoreFails() {
        QFETCH(QString, operation);
        KeychainCredentialStore keychain(QStringLiteral("tst.brokenkeyring.credentials"));
        const QString account =
            QStringLiteral("server.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        try {
            if (operation == "read")
                tavori::waitFor(keychain.password(account));
            else if (operation == "write")
                tavori::waitFor(keychain.setPassword(QStringLiteral("pw"), account));
            else if (operation == "write empty")
                tavori::waitFor(keychain.setPassword(QString(), account));
            else
                tavori::waitFor(keychain.removePassword(account));
            QFAIL("the keyring's failure passed for success");
        } catch (const MonitorError& e) {
            QCOMPARE(e.errorCase(), MonitorError::Case::credential);
            QCOMPARE(e.errorDescription(), credentialText);
        }
    }

    // What the user sees of a failed read: the store's alert, once; the operations that must
    // not go on without the password refuse with the same text.
    void storeSurfacesReadFailures_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("playback address of a NAS camera") << "nas playback" << credentialText;
        QTest::newRow("playback address of a direct camera") << "direct playback" << credentialText;
        QTest::newRow("server saved with a password") << "save" << credentialText;
        QTest::newRow("server removed") << "remove" << credentialText;
        QTest::newRow("server password read") << "password" << QStringLiteral("OK");
        QTest::newRow("catalog sync") << "sync" << QStringLiteral("OK");
    }
    void storeSurfacesReadFailures() {
        QFETCH(QString, operation);
        QFETCH(QString, outcome);
        SettingsStore::suite(suiteName).wipe();
        MonitorStore store(
            SettingsStore::suite(suiteName),
            std::make_shared<KeychainCredentialStore>(QStringLiteral("tst.brokenkeyring.credentials")),
            false);
        const MonitorServer nas{QUuid::createUuid(), QStringLiteral("NAS"), sim_->apiURL(),
                                QStringLiteral("rtsp://127.0.0.1:8554"), QStringLiteral("admin")};
        // Saved without a password, which touches no keyring.
        tavori::waitFor(store.upsertServer(nas));
        QSignalSpy alerts(&store, &MonitorStore::errorMessageChanged);
        const CameraSource onNas{QUuid::createUuid(),
                                 QStringLiteral("前门"),
                                 QString(),
                                 true,
                                 SourceKind::go2rtc,
                                 nas.id,
                                 QStringLiteral("front"),
                                 QString(),
                                 QString(),
                                 QString()};
        const CameraSource direct{QUuid::createUuid(),
                                  QStringLiteral("车库"),
                                  QString(),
                                  true,
                                  SourceKind::direct,
                                  std::nullopt,
                                  QString(),
                                  QString(),
                                  QStringLiteral("rtsp://10.0.0.5/live"),
                                  QStringLiteral("cam")};
        sim_->clearLog();

        QString result;
        if (operation == "nas playback")
            result = ::outcome([&] { tavori::waitFor(store.playbackURL(onNas, StreamQuality::high)); });
        else if (operation == "direct playback")
            result = ::outcome([&] { tavori::waitFor(store.playbackURL(direct, StreamQuality::high)); });
        else if (operation == "save")
            result = ::outcome([&] { tavori::waitFor(store.upsertServer(nas, QStringLiteral("pw"))); });
        else if (operation == "remove")
            result = ::outcome([&] { tavori::waitFor(store.removeServer(nas.id)); });
        else if (operation == "password")
            result = ::outcome([&] {
                QCOMPARE(tavori::waitFor(store.serverPassword(nas.id)), QString());
                QCOMPARE(tavori::waitFor(store.serverPassword(nas.id)), QString());
            });
        else
            result = taskOutcome(store.syncCatalog());
        QCOMPARE(result, outcome);
        QCOMPARE(store.servers(), QList<MonitorServer>{nas});

        if (operation == "password" || operation == "sync") {
            // Told once, however often the password was asked for.
            QTRY_COMPARE(store.errorMessage(), std::optional(credentialText));
            QTest::qWait(50);
            QCOMPARE(alerts.size(), 1);
        }
        if (operation == "sync") {
            // The NAS was asked without a password, and says so in the status line.
            QCOMPARE(store.catalogStatus(),
                     QStringLiteral("同步失败，显示上次缓存。NAS：服务器拒绝了账号或密码，请检查登录信息。"));
            const QJsonArray log = sim_->log();
            QCOMPARE(log.size(), 1);
            QCOMPARE(NasSim::header(log.at(0).toObject(), "Authorization"), QStringLiteral("Basic YWRtaW46"));
        }
        if (operation == "password" || operation == "sync") {
            // Dismissed, it stays dismissed: asking again, as the catalog loop and the route
            // checks do every few seconds, is nothing new.
            store.clearErrorMessage();
            if (operation == "password")
                tavori::waitFor(store.serverPassword(nas.id));
            else
                taskOutcome(store.syncCatalog());
            QTest::qWait(50);
            QCOMPARE(store.errorMessage(), std::nullopt);
        }
    }
};

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    // A bus of the test's own that knows no services to start, so nothing owns the Secret
    // Service name.
    privatekeyring::Keyring bus;
    if (!bus.startBus(false, false)) {
        fprintf(stderr, "dbus-daemon did not start\n");
        return 1;
    }
    TestBrokenKeyring test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_brokenkeyring.moc"
