// Route kinds, routes, connection configurations and their file.
#include <brindle/network/configurationstore.h>
#include <brindle/network/networkerror.h>

#include "platform/strictjson.h"

#include "runsync.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace brindle::network;
using tavori::DecodingError;

using testing::runSync;

namespace {

// Parsed from upper-case text; the JSON form test expects these identifiers written back in upper
// case.
const QUuid configurationId = *tavori::json::parseUuid(u"3F2504E0-4F89-11D3-9A0C-0305E82C3301");
const QUuid serviceId = *tavori::json::parseUuid(u"6B29FC40-CA47-1067-B31D-00DD010662DA");

// Answers true only for a NetworkError of kind invalidConfiguration. Other error kinds give false,
// and exceptions of other types are not caught.
bool isInvalidConfiguration(const ConnectionConfiguration& configuration) {
    try {
        configuration.validated();
        return false;
    } catch (const NetworkError& error) {
        return error.kind == NetworkError::Kind::invalidConfiguration;
    }
}

} // namespace

class FailoverRecordsTest : public QObject {
    Q_OBJECT
private slots:
    // Raw values 0, 1 and 2 map to the three kinds; anything outside, negative included, gives an
    // empty optional rather than a throw.
    void routeKindFromRawValue() {
        QCOMPARE(routeKindFromRaw(0), RouteKind::lan);
        QCOMPARE(routeKindFromRaw(1), RouteKind::wan);
        QCOMPARE(routeKindFromRaw(2), RouteKind::tailcat);
        QVERIFY(!routeKindFromRaw(3));
        QVERIFY(!routeKindFromRaw(-1));
    }

    // The rows fix the validation rules. There must be a direct route or a service id. A scheme
    // must be lower-case http or https. No query, fragment or user part is allowed, even an empty
    // one, and a host is required. The tailcat kind (2) is refused on a direct route even with a
    // service, and every route is checked, not just the first.
    void validation_data() {
        QTest::addColumn<QStringList>("urls");
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("withService");
        QTest::addColumn<bool>("valid");
        QTest::newRow("lan http") << QStringList{"http://nas.local:1987"} << 0 << false << true;
        QTest::newRow("wan https with path")
            << QStringList{"https://nas.example:8443/base/"} << 1 << false << true;
        QTest::newRow("tunnel only") << QStringList{} << 0 << true << true;
        QTest::newRow("nothing at all") << QStringList{} << 0 << false << false;
        QTest::newRow("scheme in capitals") << QStringList{"HTTP://nas.local:1987"} << 0 << false << false;
        QTest::newRow("ftp") << QStringList{"ftp://nas.local"} << 0 << false << false;
        QTest::newRow("file address") << QStringList{"file:///etc/passwd"} << 0 << false << false;
        QTest::newRow("query") << QStringList{"http://nas.local/?a=1"} << 0 << false << false;
        QTest::newRow("empty query") << QStringList{"http://nas.local/?"} << 0 << false << false;
        QTest::newRow("fragment") << QStringList{"http://nas.local/#x"} << 0 << false << false;
        QTest::newRow("user") << QStringList{"http://admin@nas.local/"} << 0 << false << false;
        QTest::newRow("empty user") << QStringList{"http://@nas.local/"} << 0 << false << false;
        QTest::newRow("password") << QStringList{"http://a:b@nas.local/"} << 0 << false << false;
        QTest::newRow("no host") << QStringList{"http:///path"} << 0 << false << false;
        QTest::newRow("tunnel kind by hand") << QStringList{"http://127.0.0.1:5000/"} << 2 << true << false;
        QTest::newRow("second route bad")
            << QStringList{"http://nas.local", "https://x?y"} << 1 << false << false;
    }
    void validation() {
        QFETCH(QStringList, urls);
        QFETCH(int, kind);
        QFETCH(bool, withService);
        QFETCH(bool, valid);
        // Starts with no routes and no service, so the row's data alone decides validity.
        ConnectionConfiguration configuration{configurationId, {}, std::nullopt};
        for (const QString& url : urls)
            configuration.direct.append(Route(*routeKindFromRaw(kind), url));
        if (withService)
            configuration.serviceID = serviceId;
        QCOMPARE(!isInvalidConfiguration(configuration), valid);
    }

    // The expected bytes fix the key order (id, direct, serviceID), the upper-case UUIDs and route
    // kinds written as numbers.
    void jsonForm() {
        ConnectionConfiguration configuration{configurationId,
                                              {Route(RouteKind::lan, "http://nas.local:1987"),
                                               Route(RouteKind::wan, "https://nas.example:8443")},
                                              serviceId};
        const QByteArray json = configuration.toJson();
        QCOMPARE(json, QByteArray(
                           "{\"id\":\"3F2504E0-4F89-11D3-9A0C-0305E82C3301\",\"direct\":[{\"kind\":0,\"url\":"
                           "\"http://nas.local:1987\"},{\"kind\":1,\"url\":\"https://nas.example:8443\"}],"
                           "\"serviceID\":\"6B29FC40-CA47-1067-B31D-00DD010662DA\"}"));
        QCOMPARE(ConnectionConfiguration::fromJson(json), configuration);

        // Without a service the key is left out rather than written as null, and that form still
        // decodes back equal.
        configuration.serviceID.reset();
        QVERIFY(!configuration.toJson().contains("serviceID"));
        QCOMPARE(ConnectionConfiguration::fromJson(configuration.toJson()), configuration);
    }

    // Each row lacks or spoils a required field. Kind 3 is refused already while decoding, and
    // direct must be present even though an empty list would be accepted.
    void decodingFailures_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("empty object") << QByteArray("{}");
        QTest::newRow("kind 3") << QByteArray("{\"id\":\"3F2504E0-4F89-11D3-9A0C-0305E82C3301\",\"direct\":[{"
                                              "\"kind\":3,\"url\":\"http://a\"}]}");
        QTest::newRow("route without url")
            << QByteArray("{\"id\":\"3F2504E0-4F89-11D3-9A0C-0305E82C3301\",\"direct\":[{\"kind\":0}]}");
        QTest::newRow("id not a uuid") << QByteArray("{\"id\":\"3F2504E0\",\"direct\":[]}");
        QTest::newRow("no direct") << QByteArray("{\"id\":\"3F2504E0-4F89-11D3-9A0C-0305E82C3301\"}");
    }
    void decodingFailures() {
        QFETCH(QByteArray, json);
        QVERIFY_THROWS_EXCEPTION(DecodingError, ConnectionConfiguration::fromJson(json));
    }

    // Loading a file that does not exist yet gives an empty optional rather than an error.
    void storeRoundTripAndFailures() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("connection.json"));
        ConfigurationStore store(path);
        QVERIFY(!runSync(store.load()));

        const ConnectionConfiguration good{configurationId, {Route(RouteKind::lan, "http://nas.local")}, {}};
        runSync(store.save(good));
        QCOMPARE(runSync(store.load()), good);

        // An invalid configuration is refused and the file stays as it was.
        const QByteArray before = [&] {
            QFile f(path);
            f.open(QIODevice::ReadOnly);
            return f.readAll();
        }();
        // No routes and no service fail validation, so save throws before writing.
        QVERIFY_THROWS_EXCEPTION(NetworkError, runSync(store.save({configurationId, {}, {}})));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), before);
        file.close();

        // A file that does not decode or validate is reported, not repaired.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("{}");
        file.close();
        QVERIFY_THROWS_EXCEPTION(DecodingError, runSync(store.load()));
        QVERIFY(QFile::exists(path));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // This file decodes, but its only route is of the tailcat kind, so load fails validation
        // with a NetworkError.
        file.write("{\"id\":\"3F2504E0-4F89-11D3-9A0C-0305E82C3301\",\"direct\":[{\"kind\":2,\"url\":\"http:/"
                   "/a\"}]}");
        file.close();
        QVERIFY_THROWS_EXCEPTION(NetworkError, runSync(store.load()));

        // A folder that does not exist cannot take the file.
        ConfigurationStore nowhere(dir.filePath(QStringLiteral("missing/connection.json")));
        QVERIFY_THROWS_EXCEPTION(FileError, runSync(nowhere.save(good)));
    }
};

QTEST_GUILESS_MAIN(FailoverRecordsTest)
#include "tst_failoverrecords.moc"
