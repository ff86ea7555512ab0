// libsecret first: its GLib headers use "signals" as a name, which Qt defines as a keyword.
#include <libsecret/secret.h>

#include "core/credentialstore.h"
#include "core/monitorerror.h"
#include "core/monitorstore.h"
#include "platform/waitfor.h"

#include "platform/secretservice.h"
#include "skiporfail.h"

#include <QStandardPaths>
#include <QTest>
#include <QUuid>

#include <memory>

using namespace tavori;

namespace {

// How many items the keyring holds for one service and account, searched without our code.
int itemCount(const QString& service, const QString& account) {
    SecretSchema schema{};
    const QByteArray name = KeychainCredentialStore::schemaName.toUtf8();
    schema.name = name.constData();
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    GError* error = nullptr;
    GList* items = secret_password_search_sync(&schema, SECRET_SEARCH_ALL, nullptr, &error, "service",
                                               s.constData(), "account", a.constData(), nullptr);
    if (error) {
        g_error_free(error);
        return -1;
    }
    const int count = int(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    return count;
}

// The password kept for one account, read without our code under the schema and attributes
// that items saved by earlier runs carry; empty when there is none.
QString secretOf(const QString& service, const QString& account) {
    SecretSchema schema{};
    schema.name = "org.tavori.Credential";
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    GError* error = nullptr;
    gchar* password = secret_password_lookup_sync(&schema, nullptr, &error, "service", s.constData(),
                                                  "account", a.constData(), nullptr);
    if (error)
        g_error_free(error);
    const QString text = password ? QString::fromUtf8(password) : QString();
    secret_password_free(password);
    return text;
}

bool storeSecret(const QString& service, const QString& account, const QString& password) {
    SecretSchema schema{};
    schema.name = "org.tavori.Credential";
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    const QByteArray s = service.toUtf8(), a = account.toUtf8(), p = password.toUtf8();
    GError* error = nullptr;
    const bool stored =
        secret_password_store_sync(&schema, SECRET_COLLECTION_DEFAULT, "test", p.constData(), nullptr, &error,
                                   "service", s.constData(), "account", a.constData(), nullptr);
    if (error)
        g_error_free(error);
    return stored;
}

} // namespace

class TestCredentialStores : public QObject {
    Q_OBJECT

    QString service_;
    std::unique_ptr<KeychainCredentialStore> keychain_;

private slots:
    void initTestCase() {
        service_ = QStringLiteral("tst.%1.credentials").arg(QUuid::createUuid().toString(QUuid::Id128));
        keychain_ = std::make_unique<KeychainCredentialStore>(service_);
        try {
            tavori::waitFor(keychain_->password(QStringLiteral("probe")));
        } catch (const MonitorError&) {
            TAVORI_SKIP_OR_FAIL(
                "no unlocked Secret Service on this session bus (run under scripts/with-session)");
        }
    }

    void stores_data() {
        QTest::addColumn<bool>("keychain");
        QTest::newRow("keychain") << true;
        QTest::newRow("memory") << false;
    }
    void stores() {
        QFETCH(bool, keychain);
        MemoryCredentialStore memory;
        CredentialStore& store = keychain ? static_cast<CredentialStore&>(*keychain_) : memory;
        const QString account =
            QStringLiteral("server.") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();

        QCOMPARE(tavori::waitFor(store.password(account)), std::nullopt);
        tavori::waitFor(store.setPassword(QString(), account)); // nothing there, nothing stored
        QCOMPARE(tavori::waitFor(store.password(account)), std::nullopt);
        tavori::waitFor(store.setPassword(QStringLiteral("第一 pass"), account));
        tavori::waitFor(store.setPassword(QStringLiteral("second:p@ss"), account));
        QCOMPARE(tavori::waitFor(store.password(account)), QStringLiteral("second:p@ss"));
        if (keychain)
            QCOMPARE(itemCount(service_, account), 1);
        tavori::waitFor(store.setPassword(QString(), account));
        QCOMPARE(tavori::waitFor(store.password(account)), std::nullopt);
        tavori::waitFor(store.setPassword(QStringLiteral("x"), account));
        tavori::waitFor(store.removePassword(account));
        tavori::waitFor(store.removePassword(account));
        QCOMPARE(tavori::waitFor(store.password(account)), std::nullopt);
        if (keychain)
            QCOMPARE(itemCount(service_, account), 0);
    }

    void servicesAreApart() {
        KeychainCredentialStore other(service_ + QStringLiteral(".other"));
        tavori::waitFor(keychain_->setPassword(QStringLiteral("mine"), QStringLiteral("server.A")));
        QCOMPARE(tavori::waitFor(other.password(QStringLiteral("server.A"))), std::nullopt);
        tavori::waitFor(keychain_->removePassword(QStringLiteral("server.A")));
    }

    // The store's passwords live under "server." and "camera." followed by the upper-case id:
    // what a previous run saved is found again, and what the store saves is where that run looked.
    void passwordsKeepTheirAccountNames() {
        QStandardPaths::setTestModeEnabled(true);
        SettingsStore::suite(QStringLiteral("tst.credentials.library")).wipe();
        auto keychain = std::make_shared<KeychainCredentialStore>(service_);
        MonitorStore store(SettingsStore::suite(QStringLiteral("tst.credentials.library")), keychain, false);
        const MonitorServer server{QUuid::createUuid(), QStringLiteral("NAS"),
                                   QStringLiteral("http://10.0.0.2:1987"),
                                   QStringLiteral("rtsp://10.0.0.2:18554"), QStringLiteral("admin")};
        const QString serverAccount =
            QStringLiteral("server.") + server.id.toString(QUuid::WithoutBraces).toUpper();
        tavori::waitFor(store.upsertServer(server, QStringLiteral("saved pw")));
        QCOMPARE(secretOf(service_, serverAccount), QStringLiteral("saved pw"));
        QVERIFY(storeSecret(service_, serverAccount, QStringLiteral("earlier")));
        QCOMPARE(tavori::waitFor(store.serverPassword(server.id)), QStringLiteral("earlier"));

        const CameraSource direct{QUuid::createUuid(),
                                  QStringLiteral("前门"),
                                  QString(),
                                  true,
                                  SourceKind::direct,
                                  std::nullopt,
                                  QString(),
                                  QString(),
                                  QStringLiteral("rtsp://10.0.0.5/live"),
                                  QStringLiteral("cam")};
        const QString cameraAccount =
            QStringLiteral("camera.") + direct.id.toString(QUuid::WithoutBraces).toUpper();
        QVERIFY(storeSecret(service_, cameraAccount, QStringLiteral("c4m")));
        QCOMPARE(tavori::waitFor(store.playbackURL(direct, StreamQuality::high)),
                 QStringLiteral("rtsp://cam:c4m@10.0.0.5/live"));

        tavori::waitFor(store.removeServer(server.id));
        QCOMPARE(secretOf(service_, serverAccount), QString());
        tavori::waitFor(keychain->removePassword(cameraAccount));
    }

    void nonUtf8ItemIsACredentialErrorWithStatusZero() {
        tavori::SecretService(KeychainCredentialStore::schemaName)
            .store(service_, QStringLiteral("camera.BAD"), QByteArray("\xff\xfe\x80", 3),
                   QStringLiteral("test"));
        try {
            tavori::waitFor(keychain_->password(QStringLiteral("camera.BAD")));
            QFAIL("read");
        } catch (const MonitorError& e) {
            QCOMPARE(e, MonitorError::credential(QStringLiteral("0")));
        }
        tavori::waitFor(keychain_->removePassword(QStringLiteral("camera.BAD")));
    }
};

QTEST_GUILESS_MAIN(TestCredentialStores)
#include "tst_credentialstores.moc"
