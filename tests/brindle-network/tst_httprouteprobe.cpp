// The route probe against plain HTTP servers on loopback.
#include "runsync.h"

#include <brindle/network/httprouteprobe.h>
#include <brindle/network/networkerror.h>

#include "platform/urlerror.h"
#include <httpserver.h>

#include "../platform/countingclock.h"
#include "../platform/rawhttpserver.h"

#include <QTest>

using namespace brindle::network;
using platformsim::HttpServer;
using platformsim::Reply;
using testing::runSync;

// Drives HTTPRouteProbe against local test servers: which settings create refuses, how each status
// ends a check, how the probe path joins the route address, and what ends a check early (time-out,
// a partial reply, cancellation).
class HttpRouteProbeTest : public QObject {
    Q_OBJECT
private slots:
    // Timeouts are accepted up to and including 15 s, so 15.0 passes and 15.5 does not. Zero,
    // negative and NaN are refused. The path must begin with exactly one slash and carry no query
    // or fragment.
    void refusedSettings_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<double>("timeout");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("ok") << "/api/health" << 3.0 << true;
        QTest::newRow("15 s") << "/api" << 15.0 << true;
        QTest::newRow("no leading slash") << "api" << 3.0 << false;
        QTest::newRow("double slash") << "//api" << 3.0 << false;
        QTest::newRow("query") << "/api?x" << 3.0 << false;
        QTest::newRow("fragment") << "/api#x" << 3.0 << false;
        QTest::newRow("zero") << "/api" << 0.0 << false;
        QTest::newRow("negative") << "/api" << -1.0 << false;
        QTest::newRow("15.5 s") << "/api" << 15.5 << false;
        QTest::newRow("NaN") << "/api" << std::nan("") << false;
    }
    // A refused setting must come out of create itself as a NetworkError of kind
    // invalidConfiguration. Any other exception escapes and fails the row, and made stays true
    // only when create returned.
    void refusedSettings() {
        QFETCH(QString, path);
        QFETCH(double, timeout);
        QFETCH(bool, accepted);
        bool made = true;
        try {
            HTTPRouteProbe::create(path, timeout);
        } catch (const NetworkError& error) {
            QVERIFY(error.kind == NetworkError::Kind::invalidConfiguration);
            made = false;
        }
        QCOMPARE(made, accepted);
    }

    void answers_data() {
        QTest::addColumn<int>("status");
        // Because 301 is listed as thrown, a redirect status ends the check as a failure instead
        // of being followed.
        QTest::addColumn<int>("thrown"); // 0 = success, otherwise the http status thrown
        QTest::newRow("204") << 204 << 0;
        QTest::newRow("200 with a large body") << 200 << 0;
        QTest::newRow("301 not followed") << 301 << 301;
        QTest::newRow("503") << 503 << 503;
        QTest::newRow("404") << 404 << 404;
    }
    void answers() {
        QFETCH(int, status);
        QFETCH(int, thrown);
        // The 301's Location points here, so a request count of zero at the end shows the redirect
        // was never fetched.
        HttpServer target([](const platformsim::Request&) { return Reply{200}; });
        QVERIFY(target.listen());
        // Every reply sets a cookie, so the second check can show that no Cookie header goes back.
        // The 200 reply carries a 4 << 20 = 4,194,304-byte body, to show that a large body still
        // counts as success.
        HttpServer server([&](const platformsim::Request&) {
            Reply reply;
            reply.status = status;
            reply.headers = {{"Set-Cookie", "session=1"}};
            if (status == 301)
                reply.headers.append({"Location", target.origin() + "/api/health"});
            if (status == 200)
                reply.body = QByteArray(4 << 20, 'x');
            return reply;
        });
        QVERIFY(server.listen(QHostAddress(QStringLiteral("127.0.0.2"))));
        // The probe never follows a redirect nor keeps a cookie, whatever its caller asks for.
        tavori::HttpSessionOptions options;
        options.followRedirects = true;
        options.cookies = true;
        auto probe = HTTPRouteProbe::create(QStringLiteral("/api/health"), 5, options);
        // The route has base path /base, so the request must arrive as /base/api/health.
        const Route route(RouteKind::wan, QString::fromLatin1(server.origin()) + "/base");
        // Two checks on one probe: the second request shows whether the cookie from the first
        // reply was kept.
        for (int i = 0; i < 2; ++i) {
            try {
                runSync(probe->check(route, {}));
                QCOMPARE(thrown, 0);
            } catch (const NetworkError& error) {
                QCOMPARE(int(error.httpStatus), thrown);
            }
        }
        // Exactly two requests reach the server, one per check, with no retry.
        QCOMPARE(server.requests().size(), 2);
        QCOMPARE(server.requests()[0].path, QByteArray("/base/api/health"));
        QVERIFY(!server.requests()[1].hasHeader("Cookie"));
        QCOMPARE(target.requests().size(), 0);
    }

    // The probe's path follows the route's address with one slash between, whether or not the
    // address ends with one.
    void pathJoinsTheRouteAddress_data() {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QByteArray>("path");
        // An empty base and "/" both give /api/health, so the join never doubles the slash.
        QTest::newRow("origin") << QString() << QByteArray("/api/health");
        QTest::newRow("origin with a slash") << QStringLiteral("/") << QByteArray("/api/health");
        QTest::newRow("base path") << QStringLiteral("/nas") << QByteArray("/nas/api/health");
        QTest::newRow("base path with a slash") << QStringLiteral("/nas/") << QByteArray("/nas/api/health");
    }
    void pathJoinsTheRouteAddress() {
        QFETCH(QString, base);
        QFETCH(QByteArray, path);
        HttpServer server([](const platformsim::Request&) { return Reply{204}; });
        QVERIFY(server.listen());
        auto probe = HTTPRouteProbe::create(QStringLiteral("/api/health"), 5);
        runSync(probe->check(Route(RouteKind::lan, QString::fromLatin1(server.origin()) + base), {}));
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(server.requests()[0].path, path);
    }

    // The time-out runs on the injected ManualClock, not on wall time. With a 2 s limit, 1.9 s
    // leaves the check pending and the next 0.1 s ends it with UrlError timedOut.
    void timeOutAndRefusal() {
        HttpServer server([](const platformsim::Request&) {
            Reply reply;
            reply.action = Reply::Action::hang;
            return reply;
        });
        QVERIFY(server.listen());
        auto clock = std::make_shared<tavori::ManualClock>();
        tavori::HttpSessionOptions options;
        options.clock = clock;
        auto probe = HTTPRouteProbe::create(QStringLiteral("/api"), 2, options);
        testing::Pending<void> pending(probe->check(Route(RouteKind::lan, server.origin() + "/"), {}));
        // The clock moves only once the server holds the request, so the time-out is measured on a
        // request already in flight.
        QVERIFY(testing::waitUntil([&] { return server.hanging() == 1; }));
        clock->advance(1.9);
        QVERIFY(!pending.done());
        clock->advance(0.1);
        QVERIFY(pending.wait());
        try {
            pending.get();
            QFAIL("no time-out");
        } catch (const tavori::UrlError& error) {
            QVERIFY(error.code == tavori::UrlError::Code::timedOut);
        }
        // Once the server is closed, a check on the same origin must fail with a UrlError; no
        // particular code is checked.
        server.close();
        QVERIFY_THROWS_EXCEPTION(tavori::UrlError,
                                 runSync(probe->check(Route(RouteKind::lan, server.origin()), {})));
    }

    // A check reads no more than the status: a body without end is never read, the connection
    // is closed once the status is in.
    void checkReadsOnlyTheStatus() {
        // The peer offers a 256 << 20 = 268,435,456-byte body with a declared length. Fewer than
        // 64 << 20 bytes written shows the client stopped reading early.
        FloodPeer server(FloodPeer::Shape::bodyWithLength, qint64(256) << 20);
        auto probe = HTTPRouteProbe::create(QStringLiteral("/api"), 5);
        runSync(probe->check(Route(RouteKind::lan, QString::fromLatin1(server.url(""))), {}));
        // The peer gets up to 20 s to see the client close the connection.
        QTRY_VERIFY_WITH_TIMEOUT(server.clientClosed(), 20000);
        QVERIFY(server.written() < (qint64(64) << 20));
    }

    // An answer that trickles in, each byte within the time-out: a body is not waited for, the
    // status line and headers are, up to the time-out, which bounds the whole check.
    void trickleEndsAtTheStatusOrTheTimeOut_data() {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<double>("bound"); // virtual seconds; 0 = success at once
        QTest::newRow("body") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n") << 0.0;
        QTest::newRow("header block") << QByteArray("HTTP/1.1 200 OK\r\nX-Slow: ") << 5.0;
    }
    void trickleEndsAtTheStatusOrTheTimeOut() {
        QFETCH(QByteArray, head);
        QFETCH(double, bound);
        // The handler does nothing: the test writes to the accepted socket, server.last, itself.
        RawHttpServer server([](QTcpSocket*, const QByteArray&) {});
        auto clock = std::make_shared<CountingClock>();
        tavori::HttpSessionOptions options;
        options.clock = clock;
        auto probe = HTTPRouteProbe::create(QStringLiteral("/api"), 5, options);
        testing::Pending<void> pending(
            probe->check(Route(RouteKind::lan, QString::fromLatin1(server.url(""))), {}));
        QVERIFY(testing::waitUntil([&] { return bool(server.last); }));
        const double took = trickle(server.last, *clock, head, 2, 20, [&] { return pending.done(); });
        // A row passes if it ends within [bound, bound + 2). In the body row the headers are
        // complete, so the check ends near 0. In the header-block row the header never ends, so
        // the 5 s limit ends it, even though each byte arrives within the limit.
        QVERIFY2(took >= bound && took < bound + 2, qPrintable(QStringLiteral("ended after %1 s").arg(took)));
        if (bound == 0) {
            QVERIFY(!pending.error());
        } else {
            try {
                pending.get();
                QFAIL("no time-out");
            } catch (const tavori::UrlError& error) {
                QVERIFY(error.code == tavori::UrlError::Code::timedOut);
            }
        }
    }

    // Cancelling through the token ends a hanging check with an error that isCancellation
    // recognises and that FailurePolicy does not let trigger a failover.
    void cancelIsNotATimeOut() {
        HttpServer server([](const platformsim::Request&) {
            Reply reply;
            reply.action = Reply::Action::hang;
            return reply;
        });
        QVERIFY(server.listen());
        auto probe = HTTPRouteProbe::create(QStringLiteral("/api"), 5);
        tavori::CancelToken token;
        testing::Pending<void> pending(probe->check(Route(RouteKind::lan, server.origin()), token));
        QVERIFY(testing::waitUntil([&] { return server.hanging() == 1; }));
        token.cancel();
        QVERIFY(pending.wait());
        QVERIFY(tavori::isCancellation(pending.error()));
        QVERIFY(!FailurePolicy::permitsFailover(pending.error()));
    }
};

// Runs without a GUI application; the core event loop serves the test sockets.
QTEST_GUILESS_MAIN(HttpRouteProbeTest)
#include "tst_httprouteprobe.moc"
