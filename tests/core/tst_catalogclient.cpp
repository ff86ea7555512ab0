/*
 * Tests the NAS camera-catalog client against a shared nas-sim process, a raw HTTP server and
 * flood peers. Each test builds a CameraCatalogClient, calls request with a server, a password, a
 * method and, for writes, a camera id, an expected revision and a mutation. It then checks the
 * snapshot returned or the user-facing error text, along with what the simulator logged of the
 * request (path, method, headers, body). Timing tests build the client's session on a ManualClock
 * or CountingClock through makeSession, so timeouts run in virtual time. run() drives a call
 * alongside the test's event loop, so the test can advance time or cancel while the call is still
 * under way.
 */
#include "core/cameracatalogclient.h"
#include "core/monitorerror.h"

#include "platform/clock.h"
#include "platform/strictjson.h"
#include "platform/urlerror.h"
#include "platform/waitfor.h"

#include "../platform/countingclock.h"
#include "../platform/rawhttpserver.h"
#include "nassim.h"

#include <QTest>

#include <sys/resource.h>

using namespace tavori;

namespace {

// Parsed from lowercase text; the PUT path checked below shows the client sends the id in
// uppercase.
const QUuid cameraID = QUuid::fromString(u"a1b2c3d4-0000-4000-8000-00000000000a");

// Each call gives the server a fresh random id; only the API address and the user change between
// tests.
MonitorServer serverAt(QString api, QString user = QStringLiteral("admin")) {
    return MonitorServer{QUuid::createUuid(), QStringLiteral("NAS"), std::move(api),
                         QStringLiteral("rtsp://127.0.0.1:8554"), std::move(user)};
}

// Points the server at the simulator's own API address, so its log sees every request.
MonitorServer serverFor(const NasSim& sim, QString user = QStringLiteral("admin")) {
    return serverAt(sim.apiURL(), std::move(user));
}

// Peak resident size of the process, in KiB.
long peakKiB() {
    // ru_maxrss is a high-water mark, so the difference between two readings counts only growth
    // past the earlier peak.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The text the user would see for the call's failure, or "OK".
QString outcome(QCoro::Task<CatalogSnapshot> task) {
    // Blocks until the task ends and turns any exception, cancellation included, into the same
    // localized text the user would get.
    try {
        tavori::waitFor(std::move(task));
        return QStringLiteral("OK");
    } catch (...) {
        return localizedDescription(std::current_exception());
    }
}

// A call run alongside the test's own event loop, for tests that act while it is under way.
struct Outcome {
    // Set last by run, so a test that sees it true can read cancelled and text.
    bool done = false;
    bool cancelled = false;
    QString text;
};

// The tests keep the returned task in a local and poll outcome.done; outcome must outlive the
// task, since the coroutine writes into it after each await.
QCoro::Task<void> run(QCoro::Task<CatalogSnapshot> call, Outcome& outcome) {
    try {
        co_await std::move(call);
        outcome.text = QStringLiteral("OK");
    } catch (...) {
        // Taken before the text, from the same exception, so a cancelled call can be told apart
        // from a failure whose message happens to match.
        outcome.cancelled = isCancellation(std::current_exception());
        outcome.text = localizedDescription(std::current_exception());
    }
    outcome.done = true;
}

} // namespace

class TestCatalogClient : public QObject {
    Q_OBJECT

    std::unique_ptr<NasSim> sim_;

private slots:
    // The password holds a colon, a space and non-ASCII characters, so Basic encoding is tested
    // where the colon also separates user from password; the catalog starts at revision 7.
    void initTestCase() {
        sim_ = std::make_unique<NasSim>(
            QStringList{"--user", "admin", "--password", "p:w 密", "--revision", "7"});
        QVERIFY2(sim_->running(), "nas-sim did not start");
    }
    // Clears the simulator's log and any fault before each test, which keeps the exact log sizes
    // checked below valid.
    void init() { sim_->call("POST", QStringLiteral("/reset")); }

    // Each write moves the revision on by one, 7 to 8 to 9, and each write passes the revision it
    // expects, which the NAS receives as If-Match.
    void readsAndWritesWithRevisions() {
        CameraCatalogClient client;
        const MonitorServer server = serverFor(*sim_);
        CatalogSnapshot snapshot = tavori::waitFor(client.request(server, QStringLiteral("p:w 密"), "GET"));
        QCOMPARE(snapshot.revision, 7);
        QVERIFY(snapshot.cameras.isEmpty());

        // Fields in the order the body shows them: title, group, enabled, streamName,
        // previewStreamName, sourceURL; the quotes in the title check JSON escaping.
        const CatalogMutation mutation{QStringLiteral("门口 \"1\""),
                                       QStringLiteral("室外"),
                                       false,
                                       QStringLiteral("door"),
                                       QString(),
                                       QString()};
        snapshot =
            tavori::waitFor(client.request(server, QStringLiteral("p:w 密"), "PUT", cameraID, 7, mutation));
        QCOMPARE(snapshot.revision, 8);
        QCOMPARE(snapshot.cameras.size(), 1);
        QCOMPARE(snapshot.cameras.first(),
                 (CatalogCamera{cameraID, QStringLiteral("门口 \"1\""), QStringLiteral("室外"), false,
                                QStringLiteral("door"), QString()}));

        snapshot = tavori::waitFor(client.request(server, QStringLiteral("p:w 密"), "DELETE", cameraID, 8));
        QCOMPARE(snapshot.revision, 9);
        QVERIFY(snapshot.cameras.isEmpty());

        const QJsonArray log = sim_->log();
        QCOMPARE(log.size(), 3);
        const QJsonObject get = log.at(0).toObject(), put = log.at(1).toObject(), del = log.at(2).toObject();
        QCOMPARE(get.value("path").toString(), QStringLiteral("/api/catalog"));
        // The simulator's log reports an absent header as "-": a GET carries neither If-Match nor
        // a body type.
        QCOMPARE(NasSim::header(get, "If-Match"), QStringLiteral("-"));
        QCOMPARE(NasSim::header(get, "Content-Type"), QStringLiteral("-"));
        QCOMPARE(NasSim::header(get, "Authorization"),
                 QString::fromLatin1(
                     HttpSession::basicAuthorization(QStringLiteral("admin"), QStringLiteral("p:w 密"))));
        // Uppercase although cameraID was parsed from lowercase text.
        QCOMPARE(put.value("path").toString(),
                 QStringLiteral("/api/catalog/A1B2C3D4-0000-4000-8000-00000000000A"));
        QCOMPARE(NasSim::header(put, "If-Match"), QStringLiteral("7"));
        QCOMPARE(NasSim::header(put, "Content-Type"), QStringLiteral("application/json"));
        QCOMPARE(put.value("body").toString(),
                 QStringLiteral("{\"title\":\"门口 \\\"1\\\"\",\"group\":\"室外\",\"enabled\":false,"
                                "\"streamName\":\"door\",\"previewStreamName\":\"\",\"sourceURL\":\"\"}"));
        QCOMPARE(del.value("method").toString(), QStringLiteral("DELETE"));
        QCOMPARE(NasSim::header(del, "If-Match"), QStringLiteral("8"));
        // A DELETE carries the revision but no body.
        QCOMPARE(del.value("body").toString(), QString());
    }

    // The catalog client always sends the account it has: a user with an empty password, a
    // password alone and even no account at all each reach a NAS that holds that account.
    void accounts_data() {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("header");
        QTest::newRow("user and password") << "admin"
                                           << "pw"
                                           << "Basic YWRtaW46cHc=";
        QTest::newRow("user, empty password") << "admin"
                                              << ""
                                              << "Basic YWRtaW46";
        QTest::newRow("empty user, password") << ""
                                              << "pw"
                                              << "Basic OnB3";
        QTest::newRow("neither") << ""
                                 << ""
                                 << "Basic Og==";
    }
    // /auth makes the simulator accept only this account; both the read and the write must carry
    // the same header.
    void accounts() {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, header);
        sim_->call("POST", QStringLiteral("/auth"), {{"user", user}, {"password", password}});
        CameraCatalogClient client;
        const MonitorServer server = serverFor(*sim_, user);
        QCOMPARE(outcome(client.request(server, password, "GET")), QStringLiteral("OK"));
        QCOMPARE(outcome(client.request(server, password, "PUT", cameraID, 7,
                                        CatalogMutation{"t", "", true, "s", "", ""})),
                 QStringLiteral("OK"));
        const QJsonArray log = sim_->log();
        QCOMPARE(log.size(), 2);
        for (const auto& request : log)
            QCOMPARE(NasSim::header(request.toObject(), "Authorization"), header);
    }

    // An open NAS needs no account, yet the header is sent with an empty user and an empty
    // password.
    void emptyCredentialsStillSendTheHeader() {
        sim_->call("POST", QStringLiteral("/auth"), {{"open", true}});
        CameraCatalogClient client;
        QCOMPARE(outcome(client.request(serverFor(*sim_, QString()), QString(), "GET")),
                 QStringLiteral("OK"));
        QCOMPARE(NasSim::header(sim_->log().at(0).toObject(), "Authorization"), QStringLiteral("Basic Og=="));
    }

    // The simulator accepts only the user "inside", so success shows that the user embedded in the
    // address is sent instead of the stored one.
    void userInsideTheAddressWins() {
        sim_->call("POST", QStringLiteral("/auth"), {{"user", "inside"}});
        MonitorServer server = serverFor(*sim_, QStringLiteral("stored"));
        server.apiURL = QStringLiteral("http://inside@127.0.0.1:%1").arg(sim_->api);
        CameraCatalogClient client;
        QCOMPARE(outcome(client.request(server, QStringLiteral("p:w 密"), "GET")), QStringLiteral("OK"));
    }

    // The address ends in a slash and the server has a base path; the logged path shows the base
    // kept and no doubled slash, with revision 0 accepted on an open NAS.
    void basePathIsKept() {
        NasSim prefixed({"--open", "--base-path", "/nas/v1"});
        QVERIFY(prefixed.running());
        MonitorServer server = serverFor(prefixed);
        server.apiURL += QStringLiteral("/");
        CameraCatalogClient client;
        QCOMPARE(outcome(client.request(server, QString(), "PUT", cameraID, 0,
                                        CatalogMutation{"t", "", true, "s", "", ""})),
                 QStringLiteral("OK"));
        QCOMPARE(prefixed.log().at(0).toObject().value("path").toString(),
                 QStringLiteral("/nas/v1/api/catalog/A1B2C3D4-0000-4000-8000-00000000000A"));
    }

    // A query string in the address is refused before any connection, so the simulator logs
    // nothing.
    void invalidServerSendsNothing() {
        MonitorServer server = serverFor(*sim_);
        server.apiURL += QStringLiteral("?x=1");
        CameraCatalogClient client;
        QCOMPARE(outcome(client.request(server, QString(), "GET")),
                 QStringLiteral("服务器地址应为基础地址，不包含查询参数或片段。"));
        QVERIFY(sim_->log().isEmpty());
    }

    // Each row's fault object shapes the simulator's next answer (status, headers, body, JSON,
    // redirect, early close), paired with the text the user must see.
    void answers_data() {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<QString>("text");
        const QString auth = QStringLiteral("服务器拒绝了账号或密码，请检查登录信息。");
        const QString format = QStringLiteral("服务器响应格式不正确，请检查管理 API 地址。");
        QTest::newRow("401 with challenge")
            << QJsonObject{{"status", 401},
                           {"headers", QJsonObject{{"WWW-Authenticate", "Basic realm=\"x\""}}}}
            << auth;
        QTest::newRow("401 bare") << QJsonObject{{"status", 401}, {"body", ""}} << auth;
        QTest::newRow("403") << QJsonObject{{"status", 403}} << auth;
        QTest::newRow("409 before its body")
            << QJsonObject{{"status", 409}, {"json", QJsonObject{{"error", "别的"}}}}
            << "配置已被其他客户端修改，请刷新后重试。";
        QTest::newRow("refusal text")
            << QJsonObject{{"status", 422}, {"json", QJsonObject{{"error", "标题太长"}, {"hint", "x"}}}}
            << "标题太长";
        QTest::newRow("not all text")
            << QJsonObject{{"status", 500}, {"json", QJsonObject{{"error", "x"}, {"code", 1}}}}
            << "服务器返回 HTTP 500，请检查地址和服务状态。";
        QTest::newRow("html error") << QJsonObject{{"status", 502}, {"body", "<html>bad gateway</html>"}}
                                    << "服务器返回 HTTP 502，请检查地址和服务状态。";
        // The 302 is reported as an HTTP error; the one-request check in answers() shows it is not
        // followed.
        QTest::newRow("redirect refused") << QJsonObject{{"redirect", "/api/catalog"}, {"body", ""}}
                                          << "服务器返回 HTTP 302，请检查地址和服务状态。";
        // A well-formed answer with a negative revision is rejected as a bad format.
        QTest::newRow("negative revision")
            << QJsonObject{{"json", QJsonObject{{"revision", -1}, {"cameras", QJsonArray{}}}}} << format;
        const auto camera = [](const char* id, const char* stream) {
            return QJsonObject{{"id", id},        {"title", "t"},         {"group", ""},
                               {"enabled", true}, {"streamName", stream}, {"previewStreamName", ""}};
        };
        // Camera ids are compared without regard to case, so these two ids count as one and the
        // catalog is refused.
        QTest::newRow("same id in two cases")
            << QJsonObject{{"json",
                            QJsonObject{{"revision", 1},
                                        {"cameras",
                                         QJsonArray{camera("a1b2c3d4-0000-4000-8000-00000000000a", "a"),
                                                    camera("A1B2C3D4-0000-4000-8000-00000000000A", "b")}}}}}
            << format;
        QTest::newRow("same stream name")
            << QJsonObject{{"json",
                            QJsonObject{{"revision", 1},
                                        {"cameras",
                                         QJsonArray{camera("a1b2c3d4-0000-4000-8000-00000000000a", "s"),
                                                    camera("a1b2c3d4-0000-4000-8000-00000000000b", "s")}}}}}
            << format;
        QJsonObject numberForBool = camera("a1b2c3d4-0000-4000-8000-00000000000a", "s");
        numberForBool.insert("enabled", 1);
        // Strict typing: the number 1 is not taken as true.
        QTest::newRow("number for a Boolean")
            << QJsonObject{{"json", QJsonObject{{"revision", 1}, {"cameras", QJsonArray{numberForBool}}}}}
            << "未能读取数据，因为它的格式不正确。";
        QTest::newRow("missing key") << QJsonObject{{"json", QJsonObject{{"cameras", QJsonArray{}}}}}
                                     << "未能读取数据，因为数据缺失。";
        QTest::newRow("no cameras key")
            << QJsonObject{{"json", QJsonObject{{"revision", 1}}}} << "未能读取数据，因为数据缺失。";
        // Each of a camera's keys is required, an empty one included.
        for (const char* key : {"id", "title", "group", "enabled", "streamName", "previewStreamName"}) {
            QJsonObject partial = camera("a1b2c3d4-0000-4000-8000-00000000000a", "s");
            partial.remove(QString::fromLatin1(key));
            QTest::addRow("camera without %s", key)
                << QJsonObject{{"json", QJsonObject{{"revision", 1}, {"cameras", QJsonArray{partial}}}}}
                << "未能读取数据，因为数据缺失。";
        }
        // A success status with an empty body is not a catalog.
        QTest::newRow("empty 204") << QJsonObject{{"status", 204}, {"body", ""}}
                                   << "未能读取数据，因为它的格式不正确。";
        QTest::newRow("closed mid-body") << QJsonObject{{"close", "midBody"}} << "网络连接已中断。";
        // Qt sends an idempotent request once more when the connection closes before any answer.
        QTest::newRow("closed before answer")
            << QJsonObject{{"close", "beforeAnswer"}, {"sticky", true}} << "网络连接已中断。";
    }
    // Sticky rows are excluded from the single-request check because the retried request makes a
    // second entry in the log.
    void answers() {
        QFETCH(QJsonObject, fault);
        QFETCH(QString, text);
        sim_->fault(fault);
        CameraCatalogClient client;
        QCOMPARE(outcome(client.request(serverFor(*sim_), QStringLiteral("p:w 密"), "GET")), text);
        // A refused redirect is never followed.
        if (!fault.contains("sticky"))
            QCOMPARE(sim_->log().size(), 1);
    }

    // Port 1 is expected to refuse the connection, which gives the connect-failure text instead of
    // a timeout.
    void transportFailures() {
        MonitorServer server = serverFor(*sim_);
        server.apiURL = QStringLiteral("http://127.0.0.1:1");
        CameraCatalogClient client;
        QCOMPARE(outcome(client.request(server, QString(), "GET")), QStringLiteral("未能连接到服务器。"));
    }

    // The simulator holds its answer for 600 s of real time, so only virtual time can end the
    // call: 14.9 s stays under the 15 s idle limit, and 0.2 s more crosses it; the 20 ms wait
    // gives an early timeout the chance to show.
    void idleTimeOutInVirtualTime() {
        sim_->fault({{"delay", 600}});
        auto clock = std::make_shared<ManualClock>();
        CameraCatalogClient client(CameraCatalogClient::makeSession(clock));
        Outcome result;
        auto task = run(client.request(serverFor(*sim_), QString(), "GET"), result);
        QVERIFY(sim_->waitForRequests(1));
        clock->advance(14.9);
        QTest::qWait(20);
        QVERIFY(!result.done);
        clock->advance(0.2);
        QTRY_VERIFY(result.done);
        QCOMPARE(result.text, QStringLiteral("请求超时。"));
    }

    // The 15 s are an idle limit: an answer that keeps coming is taken however long it takes.
    void timeOutCountsOnlyIdleTime() {
        // The answer comes 0.6 s after the request, its second half 1.5 s after its first.
        sim_->fault({{"delay", 0.6}, {"bodyPause", 1.5}});
        // armed counts how often the session sets a timer; a rise shows the idle timer was
        // restarted once data arrived, so 20 virtual seconds in all never leave 15 s without data.
        auto clock = std::make_shared<CountingClock>();
        CameraCatalogClient client(CameraCatalogClient::makeSession(clock));
        Outcome result;
        auto task = run(client.request(serverFor(*sim_), QStringLiteral("p:w 密"), "GET"), result);
        QVERIFY(sim_->waitForRequests(1));
        const int armed = clock->armed;
        clock->time.advance(10);
        // The headers and the first half restart the idle time.
        QVERIFY(QTest::qWaitFor([&] { return clock->armed > armed; }, 10000));
        clock->time.advance(10);
        QTRY_VERIFY_WITH_TIMEOUT(result.done, 10000);
        QCOMPARE(result.text, QStringLiteral("OK"));
    }

    // An answer without end is cut at the catalog's body limit, with or without a length: no
    // catalog is that large, so it is no catalog; a header block without end is no HTTP answer.
    // What it takes in memory is that limit.
    void endlessAnswerIsNoCatalog_data() { addEndlessAnswerRows(); }
    // The limit allows twice the body limit plus 32 MiB of slack for whatever else the process
    // allocates; the client must also close the connection instead of reading to the peer's end.
    void endlessAnswerIsNoCatalog() {
        QFETCH(FloodPeer::Shape, shape);
        QFETCH(QString, text);
        // The peer ends after 256 MiB only so that a client without a limit ends as well.
        FloodPeer nas(shape, qint64(256) << 20);
        const long before = peakKiB();
        CameraCatalogClient client;
        Outcome result;
        auto task = run(client.request(serverAt(QString::fromLatin1(nas.url(""))), QString(), "GET"), result);
        QTRY_VERIFY_WITH_TIMEOUT(result.done, 60000);
        const long grown = peakKiB() - before;
        QVERIFY2(grown < 2 * CameraCatalogClient::bodyLimit / 1024 + 32 * 1024,
                 qPrintable(QStringLiteral("grew by %1 KiB").arg(grown)));
        QCOMPARE(result.text, text);
        QTRY_VERIFY_WITH_TIMEOUT(nas.clientClosed(), 20000);
    }

    // A NAS that trickles its answer, each byte well within the idle time, is cut off at the
    // bound on the whole request.
    void trickleEndsAtTheWholeTimeBound() {
        // The handler answers nothing, so the test writes the answer itself through nas.last, a
        // few bytes at a time on the virtual clock.
        RawHttpServer nas([](QTcpSocket*, const QByteArray&) {});
        auto clock = std::make_shared<CountingClock>();
        CameraCatalogClient client(CameraCatalogClient::makeSession(clock));
        Outcome result;
        auto task = run(client.request(serverAt(QString::fromLatin1(nas.url(""))), QString(), "GET"), result);
        QVERIFY(QTest::qWaitFor([&] { return bool(nas.last); }, 10000));
        const double took = trickle(nas.last, *clock, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", 10,
                                    20, [&] { return result.done; });
        QVERIFY2(took >= 0, "still waiting after 200 s of a trickle");
        // The call must end at the whole-request bound and within 10 s after it, not at the idle
        // limit, which the trickle never lets run out.
        QVERIFY2(took >= CameraCatalogClient::totalTimeout && took < CameraCatalogClient::totalTimeout + 10,
                 qPrintable(QStringLiteral("ended after %1 s").arg(took)));
        QCOMPARE(result.text, QStringLiteral("请求超时。"));
    }

    // The 600 s delay keeps the request in flight; the empty arguments leave out the id, revision
    // and mutation that a read does not use.
    void cancellation() {
        sim_->fault({{"delay", 600}});
        CancelToken token;
        CameraCatalogClient client;
        Outcome result;
        auto task = run(client.request(serverFor(*sim_), QString(), "GET", {}, {}, {}, token), result);
        QVERIFY(sim_->waitForRequests(1));
        QVERIFY(!result.done);
        token.cancel();
        QTRY_VERIFY(result.done);
        QVERIFY(result.cancelled);
    }
};

// No GUI application object is needed; the event loop that QCoreApplication provides is enough for
// the sockets and timers.
QTEST_GUILESS_MAIN(TestCatalogClient)
#include "tst_catalogclient.moc"
