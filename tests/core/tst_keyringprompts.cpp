// The camera library's passwords in a login keyring that is locked, as after a log-in that did
// not unlock it, on a bus and keyring of the test's own. With `--unanswered` the keyring's
// unlock prompt shows on the display and nobody answers it; otherwise the prompter cannot
// show, so every prompt ends dismissed, as when the user refuses it.
#include "core/credentialstore.h"
#include "core/loginrequirement.h"
#include "core/monitorerror.h"
#include "core/monitorstore.h"

#include "platform/waitfor.h"

#include <brindle/network/keychainstore.h>
#include <brindle/network/networkerror.h>

#include "outcome.h"
#include "privatekeyring.h"
#include "skiporfail.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

using namespace tavori;

namespace {

const QString credentialText = QStringLiteral("无法访问安全保存的密码，请重新输入后重试。");
const QString suiteName = QStringLiteral("tst.lockedkeyring");
bool unanswered = false;

MonitorServer nas() {
    return MonitorServer{QUuid::createUuid(), QStringLiteral("NAS"), QStringLiteral("http://127.0.0.1:1"),
                         QStringLiteral("rtsp://127.0.0.1:8554"), QStringLiteral("admin")};
}

CameraSource cameraOn(const MonitorServer& server) {
    return CameraSource{
        QUuid::createUuid(), QStringLiteral("前门"),  QString(), true,      SourceKind::go2rtc,
        server.id,           QStringLiteral("front"), QString(), QString(), QString()};
}

// A store on the keychain with one server whose password was saved while the keyring was open.
struct Library {
    Library() {
        SettingsStore::suite(suiteName).wipe();
        store = std::make_unique<MonitorStore>(SettingsStore::suite(suiteName), keychain, false);
        tavori::waitFor(store->upsertServer(server, QStringLiteral("saved-pw")));
    }
    ~Library() {
        store.reset();
        privatekeyring::Keyring::unlock();
        tavori::waitFor(
            KeychainCredentialStore(service).removePassword(MonitorStore::serverAccount(server.id)));
    }
    static inline const QString service = QStringLiteral("tst.lockedkeyring.credentials");
    std::shared_ptr<KeychainCredentialStore> keychain = std::make_shared<KeychainCredentialStore>(service);
    MonitorServer server = nas();
    std::unique_ptr<MonitorStore> store;
};

} // namespace

class TestKeyringPrompts : public QObject {
    Q_OBJECT

private slots:
    void init() { QVERIFY(privatekeyring::Keyring::unlock()); }

    // The user refuses to unlock: whatever needed the password fails with the keychain's text
    // and changes nothing; no password is taken for "none saved".
    void refusedUnlock_data() {
        QTest::addColumn<QString>("operation");
        for (const char* operation : {"playback", "save with a password", "save keeping the password",
                                      "remove", "server password", "login requirement"})
            QTest::newRow(operation) << operation;
    }
    void refusedUnlock() {
        QFETCH(QString, operation);
        Library library;
        MonitorStore& store = *library.store;
        const CameraSource camera = cameraOn(library.server);
        MonitorServer renamed = library.server;
        renamed.name = QStringLiteral("仓库 NAS");
        QVERIFY(privatekeyring::Keyring::lock());

        QString result = QStringLiteral("OK");
        if (operation == "playback")
            result = ::outcome([&] { tavori::waitFor(store.playbackURL(camera, StreamQuality::high)); });
        else if (operation == "save with a password")
            result =
                ::outcome([&] { tavori::waitFor(store.upsertServer(renamed, QStringLiteral("new-pw"))); });
        else if (operation == "save keeping the password")
            result = ::outcome([&] { tavori::waitFor(store.upsertServer(renamed)); });
        else if (operation == "remove")
            result = ::outcome([&] { tavori::waitFor(store.removeServer(library.server.id)); });
        else if (operation == "server password")
            QCOMPARE(tavori::waitFor(store.serverPassword(library.server.id)), QString());
        else {
            LoginRequirement login(&store);
            QTRY_VERIFY(store.errorMessage().has_value());
            QVERIFY2(!login.needsLogin(), "a refused unlock was taken for a missing password");
        }

        if (operation == "save keeping the password") {
            // Nothing asked the keychain, so nothing was refused.
            QCOMPARE(result, QStringLiteral("OK"));
            QCOMPARE(store.servers(), QList<MonitorServer>{renamed});
            return;
        }
        if (operation == "server password" || operation == "login requirement") {
            QTRY_COMPARE(store.errorMessage(), std::optional(credentialText));
        } else {
            QCOMPARE(result, credentialText);
        }
        QCOMPARE(store.servers(), QList<MonitorServer>{library.server});
        // The saved password is still there for when the keyring opens.
        QVERIFY(privatekeyring::Keyring::unlock());
        QCOMPARE(tavori::waitFor(store.serverPassword(library.server.id)), QStringLiteral("saved-pw"));
    }

    // The network package's store of sessions, tunnel configurations and node identities: a
    // refused unlock is a storage failure, never "nothing stored", which would read as signed out.
    void refusedUnlockInTheSecureStore_data() {
        QTest::addColumn<QString>("operation");
        for (const char* operation : {"load", "save", "delete"})
            QTest::newRow(operation) << operation;
    }
    void refusedUnlockInTheSecureStore() {
        QFETCH(QString, operation);
        const QString key = QStringLiteral("platform|session|") + QUuid::createUuid().toString();
        auto store = brindle::network::KeychainStore::create(QStringLiteral("tst.lockedkeyring.platform"));
        tavori::waitFor(store->save(QByteArray("{\"token\":\"t\"}"), key));
        QVERIFY(privatekeyring::Keyring::lock());
        std::optional<brindle::network::NetworkError::Kind> failure;
        try {
            if (operation == "load")
                tavori::waitFor(store->load(key));
            else
                tavori::waitFor(
                    store->save(operation == "save" ? std::optional(QByteArray("x")) : std::nullopt, key));
        } catch (const brindle::network::NetworkError& e) {
            failure = e.kind;
        }
        QCOMPARE(failure, std::optional(brindle::network::NetworkError::Kind::storage));
        QVERIFY(privatekeyring::Keyring::unlock());
        QCOMPARE(tavori::waitFor(store->load(key)), std::optional(QByteArray("{\"token\":\"t\"}")));
        tavori::waitFor(store->save(std::nullopt, key));
    }
};

// The prompt stays open: the window's thread goes on while the keychain waits, and what needs
// the password waits with it instead of going on without one.
class TestUnansweredPrompt : public QObject {
    Q_OBJECT

private slots:
    void windowGoesOnWhileThePromptWaits() {
        QVERIFY(privatekeyring::Keyring::unlock());
        // Left to the end of the process: the keychain's worker waits on the prompt for good.
        auto* library = new Library;
        MonitorStore& store = *library->store;
        QVERIFY(privatekeyring::Keyring::lock());

        // Built while the keyring asks: the wall's login check does not hold up its caller.
        LoginRequirement login(&store);
        struct Seen {
            int finished = 0;
        };
        auto seen = std::make_shared<Seen>();
        auto watch = [](QCoro::Task<QString> task, std::shared_ptr<Seen> seen) -> QCoro::Task<void> {
            try {
                co_await std::move(task);
            } catch (...) {
            }
            ++seen->finished;
        };
        auto address = watch(store.playbackURL(cameraOn(library->server), StreamQuality::high), seen);
        auto password = watch(store.serverPassword(library->server.id), seen);

        int ticks = 0;
        QTimer tick;
        QObject::connect(&tick, &QTimer::timeout, [&] { ++ticks; });
        tick.start(10);
        QTRY_VERIFY(ticks >= 50);
        QCOMPARE(seen->finished, 0);
        QVERIFY(!login.needsLogin());
        QVERIFY(!store.errorMessage());
    }
};

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        if (QByteArray(argv[i]) == "--unanswered")
            unanswered = true;
        else
            arguments << QString::fromLocal8Bit(argv[i]);
    }
    if (unanswered && qEnvironmentVariableIsEmpty("DISPLAY")) {
        if (qEnvironmentVariable("CI") == QLatin1String("true")) {
            fprintf(stderr, "no display for the keyring's prompt: run inside scripts/with-session\n");
            return 1;
        }
        fprintf(stderr, "SKIP: no display for the keyring's prompt\n");
        return 0;
    }
    privatekeyring::Keyring keyring;
    if (!keyring.start(unanswered)) {
        fprintf(stderr, "the private bus and keyring did not start\n");
        return 1;
    }
    if (unanswered) {
        TestUnansweredPrompt test;
        return QTest::qExec(&test, arguments);
    }
    TestKeyringPrompts test;
    return QTest::qExec(&test, arguments);
}

#include "tst_keyringprompts.moc"
