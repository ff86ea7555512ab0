#include "platform/secretservice.h"
#include "skiporfail.h"

#include <QTest>
#include <QUuid>

using namespace tavori;

class SecretServiceTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            TAVORI_SKIP_OR_FAIL("no session bus with a keyring: run inside scripts/with-session");
    }

    void storeReplacesLookupAndClear() {
        const SecretService secrets(QStringLiteral("org.tavori.test.Secret"));
        const QString service = QStringLiteral("tavori.test"), account = QUuid::createUuid().toString();
        QCOMPARE(secrets.lookup(service, account), std::nullopt);
        secrets.store(service, account, "first", QStringLiteral("Tavori test"));
        secrets.store(service, account, QByteArray("second\xff\x00", 8), QStringLiteral("Tavori test"));
        QCOMPARE(secrets.lookup(service, account), QByteArray("second\xff\x00", 8));
        // Attributes are matched exactly: another account or another schema sees nothing.
        QCOMPARE(secrets.lookup(service, account.toUpper() + "x"), std::nullopt);
        QCOMPARE(SecretService(QStringLiteral("org.tavori.other")).lookup(service, account), std::nullopt);
        secrets.clear(service, account);
        QCOMPARE(secrets.lookup(service, account), std::nullopt);
        secrets.clear(service, account); // clearing what is gone succeeds
    }
};

QTEST_GUILESS_MAIN(SecretServiceTest)
#include "tst_secretservice.moc"
