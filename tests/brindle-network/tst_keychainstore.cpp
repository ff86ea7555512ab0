// The secure store against the session's real Secret Service (gnome-keyring).
#include <brindle/network/keychainstore.h>
#include <brindle/network/networkerror.h>

#include <secretcollections.h>
#include <skiporfail.h>

#include "runsync.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <vector>

using namespace brindle::network;

using testing::runSync;

class KeychainStoreTest : public QObject {
    Q_OBJECT
    QString nameSpace;

private slots:
    void initTestCase() {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            TAVORI_SKIP_OR_FAIL("no D-Bus session with a Secret Service; run under scripts/with-session");
    }
    void init() { nameSpace = QStringLiteral("test.") + QUuid::createUuid().toString(QUuid::WithoutBraces); }

    void missingItemAndDelete() {
        auto store = KeychainStore::create(nameSpace);
        QCOMPARE(runSync(store->load(QStringLiteral("never"))), std::nullopt);
        runSync(store->save(std::nullopt, QStringLiteral("never")));
    }

    void saveReplaceAndDelete() {
        auto store = KeychainStore::create(nameSpace);
        runSync(store->save(QByteArray("first"), QStringLiteral("k")));
        runSync(store->save(QByteArray("second"), QStringLiteral("k")));
        QCOMPARE(runSync(store->load(QStringLiteral("k"))), QByteArray("second"));
        // Another store object on the same namespace sees the same item.
        auto other = KeychainStore::create(nameSpace);
        QCOMPARE(runSync(other->load(QStringLiteral("k"))), QByteArray("second"));
        runSync(other->save(std::nullopt, QStringLiteral("k")));
        QCOMPARE(runSync(store->load(QStringLiteral("k"))), std::nullopt);
    }

    void keysAreVerbatimAndNamespacesApart() {
        auto store = KeychainStore::create(nameSpace);
        runSync(store->save(QByteArray("lower"), QStringLiteral("scope|tc|abc")));
        runSync(store->save(QByteArray("upper"), QStringLiteral("scope|tc|ABC")));
        QCOMPARE(runSync(store->load(QStringLiteral("scope|tc|abc"))), QByteArray("lower"));
        QCOMPARE(runSync(store->load(QStringLiteral("scope|tc|ABC"))), QByteArray("upper"));
        auto elsewhere = KeychainStore::create(nameSpace + QStringLiteral(".other"));
        QCOMPARE(runSync(elsewhere->load(QStringLiteral("scope|tc|abc"))), std::nullopt);
    }

    void emptyAndBinaryBlobs() {
        auto store = KeychainStore::create(nameSpace);
        runSync(store->save(QByteArray(), QStringLiteral("empty")));
        const auto empty = runSync(store->load(QStringLiteral("empty")));
        QVERIFY(empty.has_value());
        QCOMPARE(empty->size(), 0);
        const QByteArray binary("\x00\x01\xff{}\n", 6);
        runSync(store->save(binary, QStringLiteral("binary")));
        QCOMPARE(runSync(store->load(QStringLiteral("binary"))), binary);
    }

    void callsRunInOrder() {
        // Saves and loads started together finish in the order they were issued.
        auto store = KeychainStore::create(nameSpace);
        std::vector<QCoro::Task<void>> saves;
        for (int i = 0; i < 5; ++i)
            saves.push_back(store->save(QByteArray::number(i), QStringLiteral("order")));
        auto load = store->load(QStringLiteral("order"));
        for (auto& save : saves)
            runSync(std::move(save));
        QCOMPARE(runSync(std::move(load)), QByteArray("4"));
    }

    // Without a Secret Service to answer, every call fails with a storage error: a read that
    // fails is never "no item" (the platform client would count the user as signed out, and the
    // tunnel driver would make and save a new identity), and an error whose own code is 0 still
    // gives a status that is not 0.
    void unreachableSecretService_data() {
        QTest::addColumn<bool>("ownBus"); // a bus of the test's own without a Secret Service; else none
        QTest::addColumn<int>("status");  // the status expected; 0 for any status but 0
        QTest::newRow("no session bus") << false << -1;
        QTest::newRow("a bus without a Secret Service") << true << 0;
    }
    void unreachableSecretService() {
        QFETCH(bool, ownBus);
        QFETCH(int, status);
        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        environment.remove(QStringLiteral("DISPLAY")); // no autolaunch of a bus either
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), scratch.path());
        QProcess bus; // ends with the test, however it ends
        if (ownBus) {
            const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
            if (daemon.isEmpty())
                TAVORI_SKIP_OR_FAIL("no dbus-daemon on this machine");
            QFile config(scratch.filePath(QStringLiteral("bus.conf")));
            QVERIFY(config.open(QIODevice::WriteOnly));
            // No service folders: nothing can be started on demand.
            config.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                         "<busconfig><type>session</type><listen>unix:dir=" +
                         scratch.path().toUtf8() +
                         "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                         "<allow own=\"*\"/></policy></busconfig>\n");
            config.close();
            bus.start(daemon, {QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                               QStringLiteral("--config-file=") + config.fileName()});
            QVERIFY(bus.waitForStarted());
            QVERIFY(testing::waitUntil([&] { return bus.canReadLine(); }));
            const QString address = QString::fromUtf8(bus.readLine()).trimmed();
            QVERIFY(!address.isEmpty());
            environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
        }
        QProcess probe;
        probe.setProcessEnvironment(environment);
        probe.start(QStringLiteral(STORE_PROBE), {nameSpace});
        QVERIFY(probe.waitForFinished(60000));
        QCOMPARE(probe.exitCode(), 0);
        const QList<QByteArray> lines = probe.readAllStandardOutput().trimmed().split('\n');
        QCOMPARE(lines.size(), 4);
        const QList<QByteArray> calls{"load", "save", "delete", "services"};
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const QList<QByteArray> words = lines[i].split(' ');
            QVERIFY2(words.size() == 3 && words[0] == calls[i] && words[1] == "storage",
                     lines[i].constData());
            const int got = words[2].toInt();
            QVERIFY2(got != 0 && (status == 0 || got == status), lines[i].constData());
        }
        bus.terminate();
        bus.waitForFinished();
    }

    // Items go to the default collection (the login keyring): in the "session" one the sign-in
    // record and the tunnel identity would be gone after a log-out.
    void itemsLandInTheDefaultCollection() {
        const QString defaultCollection = secretcollections::forAlias(QStringLiteral("default"));
        QVERIFY2(!defaultCollection.isEmpty(), "the keyring has no default collection");
        QVERIFY(defaultCollection != secretcollections::forAlias(QStringLiteral("session")));
        auto store = KeychainStore::create(nameSpace);
        runSync(store->save(QByteArray("first"), QStringLiteral("identity")));
        runSync(store->save(QByteArray("second"), QStringLiteral("identity")));
        // Found under the schema and attributes that items of earlier runs carry.
        const QStringList where = secretcollections::holding(
            {{QStringLiteral("xdg:schema"), QStringLiteral("org.tavori.SecureStore")},
             {QStringLiteral("service"), nameSpace},
             {QStringLiteral("account"), QStringLiteral("identity")}});
        runSync(store->save(std::nullopt, QStringLiteral("identity")));
        QCOMPARE(where, QStringList{defaultCollection});
    }

    void storeOutlivedByItsCall() {
        auto store = KeychainStore::create(nameSpace);
        auto task = store->save(QByteArray("kept"), QStringLiteral("k"));
        store.reset();
        runSync(std::move(task));
        QCOMPARE(runSync(KeychainStore::create(nameSpace)->load(QStringLiteral("k"))), QByteArray("kept"));
    }
};

QTEST_GUILESS_MAIN(KeychainStoreTest)
#include "tst_keychainstore.moc"
