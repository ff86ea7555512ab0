/*
 * Exercises SecretService against the keyring of a real session bus. It covers storing, replacing,
 * looking up and clearing one item, and which of the keyring's collections items end up in. Each
 * test uses a fresh random account, so items from earlier runs cannot answer its lookups. The
 * collection test writes once directly through SecretService and once through
 * KeychainCredentialStore. It then asks secretcollections which collections hold an item with
 * those attributes. Without a session bus address, initTestCase hands the run to
 * TAVORI_SKIP_OR_FAIL before any test starts.
 */
#include "core/credentialstore.h"
#include "platform/secretservice.h"
#include "platform/waitfor.h"
#include "secretcollections.h"
#include "skiporfail.h"

#include <QTest>
#include <QUuid>

using namespace tavori;

class SecretServiceTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // An unset or empty address means no bus can be reached, so nothing below could talk to a
        // keyring.
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            TAVORI_SKIP_OR_FAIL("no session bus with a keyring: run inside scripts/with-session");
    }

    void storeReplacesLookupAndClear() {
        const SecretService secrets(QStringLiteral("org.tavori.test.Secret"));
        // A new UUID on every run means the first lookup must miss, whatever items earlier runs
        // left behind.
        const QString service = QStringLiteral("tavori.test"), account = QUuid::createUuid().toString();
        QCOMPARE(secrets.lookup(service, account), std::nullopt);
        secrets.store(service, account, "first", QStringLiteral("Tavori test"));
        // The explicit length of 8 keeps the 0xff byte and the embedded NUL, so the lookup checks
        // that a binary secret comes back byte for byte and replaces the first value.
        secrets.store(service, account, QByteArray("second\xff\x00", 8), QStringLiteral("Tavori test"));
        QCOMPARE(secrets.lookup(service, account), QByteArray("second\xff\x00", 8));
        // Attributes are matched exactly: another account or another schema sees nothing.
        QCOMPARE(secrets.lookup(service, account.toUpper() + "x"), std::nullopt);
        QCOMPARE(SecretService(QStringLiteral("org.tavori.other")).lookup(service, account), std::nullopt);
        secrets.clear(service, account);
        QCOMPARE(secrets.lookup(service, account), std::nullopt);
        secrets.clear(service, account); // clearing what is gone succeeds
    }

    // Items go to the default collection (the login keyring), which outlives the session; the
    // "session" collection is gone after a log-out, and with it every saved password.
    void itemsLandInTheDefaultCollection_data() {
        QTest::addColumn<bool>("credentialStore");
        QTest::newRow("secret service") << false;
        QTest::newRow("credential store") << true;
    }
    void itemsLandInTheDefaultCollection() {
        QFETCH(bool, credentialStore);
        // An empty default path means the keyring has no default alias. Equal paths would leave
        // the check below unable to tell the two collections apart.
        const QString defaultCollection = secretcollections::forAlias(QStringLiteral("default"));
        const QString sessionCollection = secretcollections::forAlias(QStringLiteral("session"));
        QVERIFY2(!defaultCollection.isEmpty(), "the keyring has no default collection");
        QVERIFY(defaultCollection != sessionCollection);

        const QString service = QStringLiteral("tavori.test.credentials");
        const QString account =
            QStringLiteral("server.") + QUuid::createUuid().toString(QUuid::WithoutBraces);
        QString schema;
        if (credentialStore) {
            KeychainCredentialStore store(service);
            tavori::waitFor(store.setPassword(QStringLiteral("first"), account));
            tavori::waitFor(
                store.setPassword(QStringLiteral("second"), account)); // a replacement stays there too
            // The credential store writes under its own schema name, and the search below must use
            // that name to find its item.
            schema = KeychainCredentialStore::schemaName;
        } else {
            schema = QStringLiteral("org.tavori.test.Secret");
            SecretService(schema).store(service, account, "first", QStringLiteral("Tavori test"));
            SecretService(schema).store(service, account, "second", QStringLiteral("Tavori test"));
        }
        // The item is found by all three attributes at once, so only this run's item counts.
        const QStringList where = secretcollections::holding({{QStringLiteral("xdg:schema"), schema},
                                                              {QStringLiteral("service"), service},
                                                              {QStringLiteral("account"), account}});
        // Clearing before the comparison means a failing QCOMPARE, which returns from the test,
        // still leaves no test item in the login keyring.
        SecretService(schema).clear(service, account);
        QCOMPARE(where, QStringList{defaultCollection});
    }
};

QTEST_GUILESS_MAIN(SecretServiceTest)
#include "tst_secretservice.moc"
