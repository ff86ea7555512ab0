// Records, the error type and the failover test shared with the rest of the system.
#include <brindle/network/networkerror.h>
#include <brindle/network/tcconfiguration.h>

#include "platform/canceltoken.h"
#include "platform/strictjson.h"
#include "platform/urlerror.h"

#include <QTest>

using namespace brindle::network;
using tavori::DecodingError;
using tavori::UrlError;

Q_DECLARE_METATYPE(std::exception_ptr)

class ContractsTest : public QObject {
    Q_OBJECT
private slots:
    void permitsFailover_data() {
        QTest::addColumn<std::exception_ptr>("error");
        QTest::addColumn<bool>("permits");
        auto add = [](const char* name, auto error, bool permits) {
            QTest::newRow(name) << std::make_exception_ptr(error) << permits;
        };
        add("http 500", NetworkError::http(500), true);
        add("http 599", NetworkError::http(599), true);
        add("http 503", NetworkError::http(503), true);
        add("http 499", NetworkError::http(499), false);
        add("http 600", NetworkError::http(600), false);
        add("http 401", NetworkError::http(401), false);
        add("http 302", NetworkError::http(302), false);
        add("login required", NetworkError::loginRequired(), false);
        add("invalid response", NetworkError::invalidResponse(), false);
        add("storage", NetworkError::storage(-25300), false);
        add("superseded", NetworkError::superseded(), false);
        add("no route", NetworkError::noRoute(), false);
        add("invalid configuration", NetworkError::invalidConfiguration(), false);
        using C = UrlError::Code;
        add("timed out", UrlError(C::timedOut), true);
        add("cannot find host", UrlError(C::cannotFindHost), true);
        add("cannot connect", UrlError(C::cannotConnectToHost), true);
        add("connection lost", UrlError(C::networkConnectionLost), true);
        add("dns lookup failed", UrlError(C::dnsLookupFailed), true);
        add("not connected", UrlError(C::notConnectedToInternet), true);
        add("resource unavailable", UrlError(C::resourceUnavailable), true);
        add("cancelled request", UrlError(C::cancelled), false);
        add("tls failure", UrlError(C::secureConnectionFailed), false);
        add("bad server response", UrlError(C::badServerResponse), false);
        add("unknown transport", UrlError(C::unknown), false);
        add("decoding error", DecodingError(DecodingError::Kind::format, {}), false);
        add("cancellation", tavori::Cancelled{}, false);
        add("other type", std::runtime_error("x"), false);
        QTest::newRow("no error") << std::exception_ptr() << false;
    }
    void permitsFailover() {
        QFETCH(std::exception_ptr, error);
        QFETCH(bool, permits);
        QCOMPARE(FailurePolicy::permitsFailover(error), permits);
    }

    void tcConfigurationDecoding_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("decodes");
        QTest::newRow("complete") << QByteArray(R"({"service_id":"a","revision":7,"tc":"tcX"})") << true;
        QTest::newRow("extra member")
            << QByteArray(R"({"service_id":"a","revision":7,"tc":"t","note":1})") << true;
        QTest::newRow("fractional revision")
            << QByteArray(R"({"service_id":"a","revision":3.5,"tc":"t"})") << false;
        QTest::newRow("revision as text")
            << QByteArray(R"({"service_id":"a","revision":"3","tc":"t"})") << false;
        QTest::newRow("missing tc") << QByteArray(R"({"service_id":"a","revision":3})") << false;
        QTest::newRow("null service") << QByteArray(R"({"service_id":null,"revision":3,"tc":"t"})") << false;
        QTest::newRow("numeric service") << QByteArray(R"({"service_id":5,"revision":3,"tc":"t"})") << false;
        QTest::newRow("array") << QByteArray(R"([])") << false;
        QTest::newRow("not json") << QByteArray("tc") << false;
    }
    void tcConfigurationDecoding() {
        QFETCH(QByteArray, json);
        QFETCH(bool, decodes);
        bool ok = true;
        try {
            TCConfiguration::fromJson(json);
        } catch (const DecodingError&) {
            ok = false;
        }
        QCOMPARE(ok, decodes);
    }

    void tcConfigurationRoundTrip() {
        const TCConfiguration decoded = TCConfiguration::fromJson(
            R"({"tc":"tcAbc_-","note":"x","revision":9007199254740993,"service_id":"S"})");
        QCOMPARE(decoded.revision, Q_INT64_C(9007199254740993));
        QCOMPARE(decoded.toJson(),
                 QByteArray(R"({"service_id":"S","revision":9007199254740993,"tc":"tcAbc_-"})"));
        QCOMPARE(TCConfiguration::fromJson(decoded.toJson()), decoded);
    }

    void tcConfigurationFromUuidIsLowerCase() {
        const QUuid id = *tavori::json::parseUuid(u"6B29FC40-CA47-1067-B31D-00DD010662DA");
        const TCConfiguration configuration(id, 3, QStringLiteral("tcx"));
        QCOMPARE(configuration.service_id, QStringLiteral("6b29fc40-ca47-1067-b31d-00dd010662da"));
        QCOMPARE(configuration.revision, 3);
        QCOMPARE(configuration.tc, QStringLiteral("tcx"));
    }

    void platformServiceDecoding_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("decodes");
        QTest::newRow("complete") << QByteArray(
                                         R"({"id":"i","name":"n","available":true,"revision":1,"x":0})")
                                  << true;
        QTest::newRow("no available") << QByteArray(R"({"id":"i","name":"n","revision":1})") << false;
        QTest::newRow("available as 1")
            << QByteArray(R"({"id":"i","name":"n","available":1,"revision":1})") << false;
        QTest::newRow("no name") << QByteArray(R"({"id":"i","available":false,"revision":1})") << false;
    }
    void platformServiceDecoding() {
        QFETCH(QByteArray, json);
        QFETCH(bool, decodes);
        bool ok = true;
        try {
            const PlatformService service = PlatformService::fromJsonObject(tavori::json::parseObject(json));
            QCOMPARE(service, PlatformService(QStringLiteral("i"), QStringLiteral("n"), true, 1));
        } catch (const DecodingError&) {
            ok = false;
        }
        QCOMPARE(ok, decodes);
    }
};

QTEST_GUILESS_MAIN(ContractsTest)
#include "tst_contracts.moc"
