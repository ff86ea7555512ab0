// A Secret Service of the test's own on a bus of its own, for what gnome-keyring cannot be made
// to do here: a service that declines a write without an error, answering the item's creation
// with neither an item nor a prompt, so that libsecret reports it stored. That is a refusal
// the user must see. (A creation prompt reported dismissed would be the other such answer, but
// libsecret 0.20 never returns from it.)
#include "core/credentialstore.h"
#include "core/monitorerror.h"
#include "platform/secretservice.h"
#include "platform/waitfor.h"

#include "privatekeyring.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QTest>
#include <QtConcurrent/QtConcurrentRun>

using namespace tavori;

namespace {

const QString root = QStringLiteral("/org/freedesktop/secrets");
const QString collection = root + QStringLiteral("/collection/login");

// Just what libsecret calls to store an item and read it back: a plain session, the default
// alias, an item creation that creates nothing, and a search that finds nothing.
class DecliningSecrets final : public QDBusVirtualObject {
public:
    QStringList calls;

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QString member = message.member();
        calls << message.interface() + u'.' + member;
        QDBusMessage reply;
        if (member == QLatin1String("GetAll")) {
            reply = message.createReply(QVariant::fromValue(QVariantMap()));
        } else if (member == QLatin1String("OpenSession")) {
            if (message.arguments().value(0).toString() != QLatin1String("plain"))
                reply = message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.NotSupported"),
                                                 QStringLiteral("plain only"));
            else
                reply = message.createReply({QVariant::fromValue(QDBusVariant(QString())),
                                             QVariant::fromValue(QDBusObjectPath(root + "/session/1"))});
        } else if (member == QLatin1String("ReadAlias")) {
            reply = message.createReply(QVariant::fromValue(QDBusObjectPath(collection)));
        } else if (member == QLatin1String("CreateItem")) {
            reply = message.createReply(
                {QVariant::fromValue(QDBusObjectPath("/")), QVariant::fromValue(QDBusObjectPath("/"))});
        } else if (member == QLatin1String("SearchItems")) {
            reply = message.createReply({QVariant::fromValue(QList<QDBusObjectPath>()),
                                         QVariant::fromValue(QList<QDBusObjectPath>())});
        } else {
            reply =
                message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"), member);
        }
        return connection.send(reply);
    }
};

} // namespace

class RefusingSecretServiceTest : public QObject {
    Q_OBJECT

    DecliningSecrets secrets_;

private slots:
    void initTestCase() {
        QDBusConnection bus = QDBusConnection::sessionBus();
        QVERIFY(bus.registerVirtualObject(root, &secrets_, QDBusConnection::SubPath));
        QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.secrets")));
    }

    // The service answers the write on this thread, so the write runs on another.
    void declinedWriteIsRefused() {
        auto write = QtConcurrent::run([] {
            try {
                SecretService(QStringLiteral("org.tavori.test.Refusing"))
                    .store(QStringLiteral("tavori.test"), QStringLiteral("account"), "secret",
                           QStringLiteral("Tavori test"));
            } catch (const SecretError& error) {
                return std::optional<int>(error.code);
            }
            return std::optional<int>();
        });
        QTRY_VERIFY2_WITH_TIMEOUT(write.isFinished(), qPrintable(secrets_.calls.join(u' ')), 30000);
        QVERIFY2(secrets_.calls.contains(QStringLiteral("org.freedesktop.Secret.Collection.CreateItem")),
                 qPrintable(secrets_.calls.join(u' ')));
        QCOMPARE(write.result(), std::optional<int>(SecretError::refused));
    }

    // Through the credential store, whose worker is the other thread: the editor's save fails.
    void credentialStoreReportsTheRefusal() {
        KeychainCredentialStore store(QStringLiteral("tavori.test.credentials"));
        try {
            tavori::waitFor(store.setPassword(QStringLiteral("pw"), QStringLiteral("server.A")));
            QFAIL("a declined write passed for stored");
        } catch (const MonitorError& e) {
            QCOMPARE(e.errorCase(), MonitorError::Case::credential);
        }
    }
};

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    privatekeyring::Keyring bus;
    if (!bus.startBus(false)) {
        fprintf(stderr, "the private bus did not start\n");
        return 1;
    }
    RefusingSecretServiceTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_refusingsecretservice.moc"
