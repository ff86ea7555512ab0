// Records, the error type and the failover test shared with the rest of the system.
#include <brindle/network/networkerror.h>
#include <brindle/network/tcconfiguration.h>

#include "../platform/rawhttpserver.h"
#include "platform/canceltoken.h"
#include "platform/httpsession.h"
#include "platform/strictjson.h"
#include "platform/urlerror.h"
#include "platform/waitfor.h"
#include <skiporfail.h>

#include <QCoreApplication>
#include <QTest>

#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

using namespace brindle::network;
using tavori::DecodingError;
using tavori::HttpRequest;
using tavori::HttpSession;
using tavori::UrlError;

// Registers std::exception_ptr with Qt's type system so the data-driven tests below can hold it in
// a QTest column and read it back with QFETCH.
Q_DECLARE_METATYPE(std::exception_ptr)

namespace {

// Runs the command through the system shell with all output thrown away. It gives true only for
// exit status zero, so a missing command and a failing one look the same.
bool shell(const QByteArray& command) {
    return std::system((command + " >/dev/null 2>&1").constData()) == 0;
}

// A network of the test's own: a namespace with only its loopback up, where one address has a
// route that answers "unreachable" and every other address outside loopback has no route at
// all. Nothing sent in it leaves the machine.
class OwnNetwork {
public:
    // The "host unreachable" row uses this address, which has an explicit unreachable route. The
    // "network unreachable" row uses the unrouted one below, which has no route at all, so the two
    // rows fail for different kernel reasons.
    static constexpr const char* unreachableHost = "192.0.2.1";
    static constexpr const char* unroutedHost = "198.51.100.1";

    // The name carries the process id so that separate test runs get separate namespaces. A
    // leftover namespace of that name is deleted first, ignoring failure, so that the add can
    // succeed; && stops at the first failing step and leaves ready false.
    OwnNetwork() : name("tvcontracts" + QByteArray::number(QCoreApplication::applicationPid())) {
        shell("ip netns del " + name);
        ready = shell("ip netns add " + name) && shell("ip netns exec " + name + " ip link set lo up") &&
                shell("ip netns exec " + name + " ip route add unreachable " + unreachableHost + "/32");
    }
    // Deletes the namespace even when construction failed part way, covering whatever steps did
    // succeed.
    ~OwnNetwork() { shell("ip netns del " + name); }
    OwnNetwork(const OwnNetwork&) = delete;
    OwnNetwork& operator=(const OwnNetwork&) = delete;

    // Runs `work` with this thread inside the namespace. The session's own network thread is
    // started from here, so it is made inside `work` and gone before the thread comes back.
    template <typename F>
    bool inside(F&& work) {
        // setns switches only the calling thread, so the current namespace is opened first to have
        // a way back. The path under /run/netns is where "ip netns add" publishes the namespace it
        // made.
        const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int own = ::open(("/run/netns/" + name).constData(), O_RDONLY | O_CLOEXEC);
        const bool entered = home >= 0 && own >= 0 && ::setns(own, CLONE_NEWNET) == 0;
        if (entered)
            work();
        // When nothing was entered there is nothing to undo, so back counts as true. Both
        // descriptors are closed on every path, and the result is true only if the thread both got
        // in and got back.
        const bool back = !entered || ::setns(home, CLONE_NEWNET) == 0;
        if (home >= 0)
            ::close(home);
        if (own >= 0)
            ::close(own);
        return entered && back;
    }

    // The same bytes name the namespace in the ip commands and in its /run/netns path.
    QByteArray name;
    bool ready = false;
};

// One exchange of a fresh session, carried on while the test acts on the peer; the error it ends with.
struct Exchange {
    // Stays empty when the send succeeded; done is set after either ending.
    std::exception_ptr error;
    bool done = false;
};

// The coroutine lambda starts at once and runs until its first suspension, then goes on from the
// event loop. The shared pointer keeps the record alive for it whatever the caller does, but the
// session is taken by reference, so the caller must keep it alive until done is set.
std::shared_ptr<Exchange> exchange(HttpSession& session, HttpRequest request,
                                   tavori::CancelToken token = {}) {
    auto outcome = std::make_shared<Exchange>();
    [](HttpSession& s, HttpRequest r, tavori::CancelToken t,
       std::shared_ptr<Exchange> out) -> QCoro::Task<void> {
        try {
            co_await s.send(std::move(r), t);
        } catch (...) {
            out->error = std::current_exception();
        }
        out->done = true;
    }(session, std::move(request), std::move(token), outcome);
    return outcome;
}

// Sends a bare request to the address and waits up to 30 s of real time, processing events. It
// returns a null pointer both on success and when the wait runs out, and the caller's
// QVERIFY2(error, ...) rejects both.
std::exception_ptr failureTo(const QByteArray& url) {
    HttpSession session;
    HttpRequest request;
    request.url = url;
    const auto outcome = exchange(session, request);
    if (!QTest::qWaitFor([&] { return outcome->done; }, 30000))
        return {};
    return outcome->error;
}

} // namespace

class ContractsTest : public QObject {
    Q_OBJECT
private slots:
    // The rows fix the rule: HTTP statuses 500 to 599 inclusive permit failover, so 499 and 600 do
    // not; no other network error kind does. Among transport codes only the connection and lookup
    // failures listed permit it. Cancellation, TLS failure, a bad response, an unknown code,
    // decoding errors, foreign exception types and a null pointer never do.
    void permitsFailover_data() {
        QTest::addColumn<std::exception_ptr>("error");
        QTest::addColumn<bool>("permits");
        // make_exception_ptr stores a copy of the value with its static type, so each row throws
        // exactly the type it was built from.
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
        // A null pointer, meaning no failure at all, must not permit failover either.
        QTest::newRow("no error") << std::exception_ptr() << false;
    }
    void permitsFailover() {
        QFETCH(std::exception_ptr, error);
        QFETCH(bool, permits);
        QCOMPARE(FailurePolicy::permitsFailover(error), permits);
    }

    // Real transport conditions as the user and the failover test see them: the session's code,
    // whether another route is worth trying, and the text shown.
    void transportConditions_data() {
        // The condition string picks the set-up branch in transportConditions. Three different
        // low-level failures (refused, host unreachable, network unreachable) are expected to
        // reach the user as the same code and the same text.
        QTest::addColumn<QString>("condition");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("permits");
        QTest::addColumn<QString>("text");
        using C = UrlError::Code;
        const QString cannotConnect = QStringLiteral("未能连接到服务器。");
        QTest::newRow("connection refused")
            << "refused" << int(C::cannotConnectToHost) << true << cannotConnect;
        QTest::newRow("host unreachable")
            << "host unreachable" << int(C::cannotConnectToHost) << true << cannotConnect;
        QTest::newRow("network unreachable")
            << "network unreachable" << int(C::cannotConnectToHost) << true << cannotConnect;
        QTest::newRow("host name not found") << "no such host" << int(C::cannotFindHost) << true
                                             << QStringLiteral("未能找到使用指定主机名的服务器。");
        QTest::newRow("connection lost mid-reply")
            << "cut" << int(C::networkConnectionLost) << true << QStringLiteral("网络连接已中断。");
        QTest::newRow("silent peer past the time-out")
            << "silent" << int(C::timedOut) << true << QStringLiteral("请求超时。");
        // This is the only row whose condition does not permit failover; the same silent peer with
        // a time-out instead does.
        QTest::newRow("cancelled while the peer is silent")
            << "cancelled" << int(C::cancelled) << false << QStringLiteral("已取消");
    }
    void transportConditions() {
        QFETCH(QString, condition);
        QFETCH(int, code);
        QFETCH(bool, permits);
        QFETCH(QString, text);
        std::exception_ptr error;
        // Listening on port 0 lets the system pick a free port. Closing the server before
        // connecting leaves that port with no listener, so the connection is refused.
        if (condition == QLatin1String("refused")) {
            QTcpServer closed;
            QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
            const QByteArray url = "http://127.0.0.1:" + QByteArray::number(closed.serverPort()) + "/api";
            closed.close();
            error = failureTo(url);
        } else if (condition.endsWith(QLatin1String("unreachable"))) {
            // Making a namespace and calling setns both need root and the ip tool; without them
            // the row is skipped or failed through the shared macro.
            if (geteuid() != 0 || !shell("command -v ip"))
                TAVORI_SKIP_OR_FAIL("needs root and ip for a network namespace of the test's own");
            OwnNetwork network;
            QVERIFY2(network.ready, "could not make the network namespace");
            // A condition starting with "host" takes the address with the unreachable route;
            // "network unreachable" takes the address with no route.
            const QByteArray host = condition.startsWith(QLatin1String("host")) ? OwnNetwork::unreachableHost
                                                                                : OwnNetwork::unroutedHost;
            // The whole exchange, session included, lives inside the lambda, so the session's
            // network thread is started and torn down while the thread is in the namespace.
            QVERIFY(network.inside([&] { error = failureTo("http://" + host + ":1987/api"); }));
        } else if (condition == QLatin1String("no such host")) {
            // The .invalid top-level domain is reserved and never resolves, so this fails in name
            // lookup without touching a real host.
            error = failureTo("http://nowhere.invalid/api");
        } else if (condition == QLatin1String("cut")) {
            // The headers promise a 100-byte body, but only four bytes follow before the peer
            // disconnects. The reply therefore ends mid-body, which must show as a lost
            // connection.
            RawHttpServer cut([](QTcpSocket* s, const QByteArray&) {
                s->write(
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\"");
                s->flush();
                s->disconnectFromHost();
            });
            error = failureTo(cut.url("/api"));
        } else {
            // The peer is real and silent; virtual time moves only once the request has reached it.
            RawHttpServer silent([](QTcpSocket*, const QByteArray&) {});
            // The session measures its idle time-out on this manual clock, so advancing it by 15
            // reaches the request's 15-second idleTimeout without any real wait.
            auto clock = std::make_shared<tavori::ManualClock>();
            HttpSession session({.clock = clock});
            HttpRequest request;
            request.url = silent.url("/api");
            request.idleTimeout = 15;
            tavori::CancelToken token;
            const auto outcome = exchange(session, request, token);
            QVERIFY(QTest::qWaitFor([&] { return !silent.requests.isEmpty(); }, 10000));
            if (condition == QLatin1String("silent"))
                clock->advance(15);
            else
                token.cancel();
            QVERIFY(QTest::qWaitFor([&] { return outcome->done; }, 10000));
            error = outcome->error;
        }
        // A null error means either that the request succeeded or that the wait ran out; both fail
        // here.
        QVERIFY2(error, "the exchange did not fail");
        // The error is rethrown only so its type can be checked; anything but a transport error
        // fails the row.
        try {
            std::rethrow_exception(error);
        } catch (const UrlError& e) {
            QCOMPARE(int(e.code), code);
            QCOMPARE(e.localizedDescription(), text);
        } catch (...) {
            QFAIL("not a transport error");
        }
        // The same exception pointer must also get the failover answer expected for it.
        QCOMPARE(FailurePolicy::permitsFailover(error), permits);
    }

    // The rows show that unknown members are ignored and revision must be an integral number, not
    // text or a fraction. tc and a string service_id are required, and the top level must be an
    // object.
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
    // Only a DecodingError counts as a refusal; any other exception escapes and QTest reports it
    // as a failure of the row.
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

    // 9007199254740993 is 2^53 + 1, which a double cannot hold (it rounds to ...992), so equality
    // proves the revision is read as an integer. toJson writes the keys as service_id, revision,
    // tc whatever their input order, and drops the unknown "note".
    void tcConfigurationRoundTrip() {
        const TCConfiguration decoded = TCConfiguration::fromJson(
            R"({"tc":"tcAbc_-","note":"x","revision":9007199254740993,"service_id":"S"})");
        QCOMPARE(decoded.revision, Q_INT64_C(9007199254740993));
        QCOMPARE(decoded.toJson(),
                 QByteArray(R"({"service_id":"S","revision":9007199254740993,"tc":"tcAbc_-"})"));
        QCOMPARE(TCConfiguration::fromJson(decoded.toJson()), decoded);
    }

    // The UUID is parsed from upper-case text, yet the configuration built from it stores
    // service_id in lower case.
    void tcConfigurationFromUuidIsLowerCase() {
        const QUuid id = *tavori::json::parseUuid(u"6B29FC40-CA47-1067-B31D-00DD010662DA");
        const TCConfiguration configuration(id, 3, QStringLiteral("tcx"));
        QCOMPARE(configuration.service_id, QStringLiteral("6b29fc40-ca47-1067-b31d-00dd010662da"));
        QCOMPARE(configuration.revision, 3);
        QCOMPARE(configuration.tc, QStringLiteral("tcx"));
    }

    // The rows show that available must be a JSON boolean (1 is refused), that name and available
    // are both required, and that the extra member "x" is ignored.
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
            // A decode that succeeds must also produce exactly the expected fields, not just avoid
            // throwing.
            const PlatformService service = PlatformService::fromJsonObject(tavori::json::parseObject(json));
            QCOMPARE(service, PlatformService(QStringLiteral("i"), QStringLiteral("n"), true, 1));
        } catch (const DecodingError&) {
            ok = false;
        }
        QCOMPARE(ok, decodes);
    }
};

// Uses a QCoreApplication without a GUI, which also gives the event loop that the exchanges rely
// on.
QTEST_GUILESS_MAIN(ContractsTest)
#include "tst_contracts.moc"
