// The secure store against the session's real Secret Service (gnome-keyring).
#include <brindle/network/keychainstore.h>
#include <brindle/network/networkerror.h>

#include <skiporfail.h>

#include "runsync.h"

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
