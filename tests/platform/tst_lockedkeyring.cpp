// The keyring's answers when the login keyring is locked, as after a log-in that did not unlock
// it, and the user refuses its unlock prompt: the prompter of the test's own bus cannot show,
// so every prompt ends dismissed. A refusal is a failure, never "no such item".
#include "platform/secretservice.h"

#include "privatekeyring.h"

#include <QCoreApplication>
#include <QDBusMetaType>
#include <QTest>
#include <QUuid>

using namespace tavori;

namespace {

const QString schemaName = QStringLiteral("org.tavori.test.Locked");
const QString service = QStringLiteral("tavori.test.locked");

// The items with these attributes that the keyring holds, locked or not, read over D-Bus.
int itemsHeld(const QString& account) {
    qDBusRegisterMetaType<QMap<QString, QString>>();
    const QMap<QString, QString> attributes{{QStringLiteral("xdg:schema"), schemaName},
                                            {QStringLiteral("service"), service},
                                            {QStringLiteral("account"), account}};
    const QDBusMessage reply =
        privatekeyring::secretCall(QStringLiteral("SearchItems"), {QVariant::fromValue(attributes)});
    if (reply.type() != QDBusMessage::ReplyMessage)
        return -1;
    int count = 0;
    for (const QVariant& list : reply.arguments())
        count += int(qdbus_cast<QList<QDBusObjectPath>>(list).size());
    return count;
}

} // namespace

class LockedKeyringTest : public QObject {
    Q_OBJECT

private slots:
    void init() { QVERIFY(privatekeyring::Keyring::unlock()); }

    void refusedUnlockIsAFailure_data() {
        QTest::addColumn<QString>("operation");
        for (const char* operation : {"lookup", "store", "clear"})
            QTest::newRow(operation) << operation;
    }
    void refusedUnlockIsAFailure() {
        QFETCH(QString, operation);
        const SecretService secrets(schemaName);
        const QString account = QUuid::createUuid().toString(QUuid::WithoutBraces);
        secrets.store(service, account, "saved", QStringLiteral("Tavori test"));
        QVERIFY(privatekeyring::Keyring::lock());

        std::optional<int> code;
        try {
            if (operation == "lookup")
                secrets.lookup(service, account);
            else if (operation == "store")
                secrets.store(service, account, "new", QStringLiteral("Tavori test"));
            else
                secrets.clear(service, account);
        } catch (const SecretError& error) {
            code = error.code;
        }
        QVERIFY2(code.has_value(), "a refused unlock passed for success");
        QVERIFY(*code != SecretError::cancelled);
        // Nothing was removed or replaced behind the refusal.
        QCOMPARE(itemsHeld(account), 1);
    }

    // A search that finds nothing needs no unlock: a locked keyring still says "no such item".
    void missingItemNeedsNoUnlock() {
        QVERIFY(privatekeyring::Keyring::lock());
        const SecretService secrets(schemaName);
        const QString account = QUuid::createUuid().toString(QUuid::WithoutBraces);
        QCOMPARE(secrets.lookup(service, account), std::nullopt);
        secrets.clear(service, account);
    }
};

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    privatekeyring::Keyring keyring;
    if (!keyring.start(false)) {
        fprintf(stderr, "the private bus and keyring did not start\n");
        return 1;
    }
    LockedKeyringTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_lockedkeyring.moc"
