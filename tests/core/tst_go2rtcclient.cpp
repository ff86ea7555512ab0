#include "core/cameracatalogclient.h"
#include "core/go2rtcclient.h"
#include "core/monitorerror.h"

#include "platform/waitfor.h"

#include "../platform/countingclock.h"
#include "../platform/rawhttpserver.h"
#include "core/nassession.h"
#include "nassim.h"

#include <QTest>

#include <sys/resource.h>

using namespace tavori;

namespace {

MonitorServer serverFor(const NasSim& sim, QString user) {
    return MonitorServer{QUuid::createUuid(), QStringLiteral("NAS"), sim.apiURL(),
                         QStringLiteral("rtsp://127.0.0.1:8554"), std::move(user)};
}

MonitorServer serverAt(const QByteArray& api) {
    return MonitorServer{QUuid::createUuid(), QStringLiteral("NAS"), QString::fromLatin1(api),
                         QStringLiteral("rtsp://127.0.0.1:8554"), QStringLiteral("admin")};
}

// Peak resident size of the process, in KiB.
long peakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

QString outcome(QCoro::Task<QString> task) {
    try {
        return QStringLiteral("version ") + tavori::waitFor(std::move(task));
    } catch (...) {
        return localizedDescription(std::current_exception());
    }
}

// A test under way, read while virtual time moves.
struct Running {
    bool done = false;
    QString text;
};

std::shared_ptr<Running> started(QCoro::Task<QString> call) {
    auto running = std::make_shared<Running>();
    [](QCoro::Task<QString> call, std::shared_ptr<Running> out) -> QCoro::Task<void> {
        try {
            out->text = QStringLiteral("version ") + co_await std::move(call);
        } catch (...) {
            out->text = localizedDescription(std::current_exception());
        }
        out->done = true;
    }(std::move(call), running);
    return running;
}

} // namespace

class TestGo2RTCClient : public QObject {
    Q_OBJECT

    std::unique_ptr<NasSim> sim_;

private slots:
    void initTestCase() {
        sim_ = std::make_unique<NasSim>(
            QStringList{"--user", "admin", "--password", "pw", "--version", "1.9.4"});
        QVERIFY2(sim_->running(), "nas-sim did not start");
    }
    void init() { sim_->call("POST", QStringLiteral("/reset")); }

    void credentials_data() {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("api");    // "" = the simulator's own address
        QTest::addColumn<QString>("header"); // "-" = not sent
        QTest::newRow("user and password") << "admin"
                                           << "pw"
                                           << ""
                                           << "Basic YWRtaW46cHc=";
        QTest::newRow("none sends no header") << ""
                                              << ""
                                              << ""
                                              << "-";
        QTest::newRow("password alone") << ""
                                        << "pw"
                                        << ""
                                        << "Basic OnB3";
        QTest::newRow("embedded password when empty") << ""
                                                      << ""
                                                      << "http://admin:pw@127.0.0.1:%1"
                                                      << "Basic YWRtaW46cHc=";
        QTest::newRow("given password wins") << ""
                                             << "pw"
                                             << "http://admin:other@127.0.0.1:%1"
                                             << "Basic YWRtaW46cHc=";
    }
    void credentials() {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, api);
        QFETCH(QString, header);
        sim_->call("POST", QStringLiteral("/auth"), {{"open", true}});
        MonitorServer server = serverFor(*sim_, user);
        if (!api.isEmpty())
            server.apiURL = api.arg(sim_->api);
        Go2RTCClient client(Go2RTCClient::makeEditorSession(), true);
        QCOMPARE(outcome(client.testConnection(server, password)), QStringLiteral("version 1.9.4"));
        const QJsonObject request = sim_->log().at(0).toObject();
        QCOMPARE(request.value("path").toString(), QStringLiteral("/api"));
        QCOMPARE(NasSim::header(request, "Authorization"), header);
    }

    // The NAS holds the account; the client sends it whenever it has a user or a password,
    // so a user with an empty password is still let in. Both of the client's users: the
    // server editor (the route followed, redirects too) and the route check (neither).
    void accounts_data() {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("header"); // "-" = not sent
        QTest::newRow("user and password") << "admin"
                                           << "pw"
                                           << "Basic YWRtaW46cHc=";
        QTest::newRow("user, empty password") << "admin"
                                              << ""
                                              << "Basic YWRtaW46";
        QTest::newRow("empty user, password") << ""
                                              << "pw"
                                              << "Basic OnB3";
        QTest::newRow("neither: an open NAS") << ""
                                              << ""
                                              << "-";
    }
    void accounts() {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QString, header);
        const bool open = user.isEmpty() && password.isEmpty();
        sim_->call("POST", QStringLiteral("/auth"), {{"user", user}, {"password", password}, {"open", open}});
        Go2RTCClient editor(Go2RTCClient::makeEditorSession(), true);
        Go2RTCClient routeCheck(CameraCatalogClient::makeSession(), false, 4);
        for (Go2RTCClient* client : {&editor, &routeCheck}) {
            sim_->clearLog();
            QCOMPARE(outcome(client->testConnection(serverFor(*sim_, user), password)),
                     QStringLiteral("version 1.9.4"));
            QCOMPARE(NasSim::header(sim_->log().at(0).toObject(), "Authorization"), header);
        }
    }

    void answers_data() {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<QString>("text");
        const QString format = QStringLiteral("服务器响应格式不正确，请检查管理 API 地址。");
        QTest::newRow("empty version") << QJsonObject{{"json", QJsonObject{{"version", ""}}}} << format;
        QTest::newRow("number version") << QJsonObject{{"json", QJsonObject{{"version", 2}}}} << format;
        QTest::newRow("array") << QJsonObject{{"json", QJsonArray{"1.9.4"}}} << format;
        QTest::newRow("html page") << QJsonObject{{"status", 200}, {"body", "<html><body>NAS</body></html>"}}
                                   << format;
        QTest::newRow("404") << QJsonObject{{"status", 404}} << "服务器返回 HTTP 404，请检查地址和服务状态。";
        QTest::newRow("500 with error body")
            << QJsonObject{{"status", 500}, {"json", QJsonObject{{"error", "x"}}}}
            << "服务器返回 HTTP 500，请检查地址和服务状态。";
        QTest::newRow("401") << QJsonObject{{"status", 401}} << "服务器拒绝了账号或密码，请检查登录信息。";
        QTest::newRow("403") << QJsonObject{{"status", 403}} << "服务器拒绝了账号或密码，请检查登录信息。";
    }
    void answers() {
        QFETCH(QJsonObject, fault);
        sim_->fault(fault);
        Go2RTCClient client(Go2RTCClient::makeEditorSession(), true);
        QTEST(outcome(client.testConnection(serverFor(*sim_, QStringLiteral("admin")), QStringLiteral("pw"))),
              "text");
    }

    void wrongPasswordIsRefused() {
        Go2RTCClient client(Go2RTCClient::makeEditorSession(), true);
        QCOMPARE(
            outcome(client.testConnection(serverFor(*sim_, QStringLiteral("admin")), QStringLiteral("bad"))),
            QStringLiteral("服务器拒绝了账号或密码，请检查登录信息。"));
        MonitorServer invalid = serverFor(*sim_, QStringLiteral("admin"));
        invalid.name.clear();
        QCOMPARE(outcome(client.testConnection(invalid, QStringLiteral("pw"))),
                 QStringLiteral("请填写服务器名称。"));
        QCOMPARE(sim_->log().size(), 1);
    }

    // The editor's test follows redirects; the password goes along only to the same origin.
    void redirectsKeepCredentialsToTheSameOrigin_data() {
        QTest::addColumn<bool>("otherOrigin");
        QTest::newRow("same origin, other path") << false;
        QTest::newRow("other port") << true;
    }
    void redirectsKeepCredentialsToTheSameOrigin() {
        QFETCH(bool, otherOrigin);
        sim_->call("POST", QStringLiteral("/auth"), {{"open", true}});
        const QString target = otherOrigin ? QStringLiteral("http://127.0.0.1:%1/api").arg(sim_->alt)
                                           : QStringLiteral("/api?moved=1");
        sim_->fault({{"path", "/api"}, {"listener", "api"}, {"redirect", target}});
        Go2RTCClient client(Go2RTCClient::makeEditorSession(), true);
        QCOMPARE(
            outcome(client.testConnection(serverFor(*sim_, QStringLiteral("admin")), QStringLiteral("pw"))),
            QStringLiteral("version 1.9.4"));
        const QJsonArray log = sim_->log();
        QCOMPARE(log.size(), 2);
        QCOMPARE(log.at(1).toObject().value("listener").toString(),
                 otherOrigin ? QStringLiteral("alt") : QStringLiteral("api"));
        QCOMPARE(NasSim::header(log.at(0).toObject(), "Authorization"), QStringLiteral("Basic YWRtaW46cHc="));
        QCOMPARE(NasSim::header(log.at(1).toObject(), "Authorization"),
                 otherOrigin ? QStringLiteral("-") : QStringLiteral("Basic YWRtaW46cHc="));
    }

    // The 15 s are an idle limit: an answer that keeps coming is taken however long it takes.
    void timeOutCountsOnlyIdleTime() {
        // The answer comes 0.6 s after the request, its second half 1.5 s after its first.
        sim_->fault({{"delay", 0.6}, {"bodyPause", 1.5}});
        auto clock = std::make_shared<CountingClock>();
        Go2RTCClient client(makeNasSession(Redirects::refused, clock), false);
        const auto test =
            started(client.testConnection(serverFor(*sim_, QStringLiteral("admin")), QStringLiteral("pw")));
        QVERIFY(sim_->waitForRequests(1));
        const int armed = clock->armed;
        clock->time.advance(10);
        // The headers and the first half restart the idle time.
        QVERIFY(QTest::qWaitFor([&] { return clock->armed > armed; }, 10000));
        clock->time.advance(10);
        QTRY_VERIFY_WITH_TIMEOUT(test->done, 10000);
        QCOMPARE(test->text, QStringLiteral("version 1.9.4"));
    }

    // The editor's test gives up after 15 s in which the server sends nothing.
    void editorTestTimesOutAfterFifteenSilentSeconds() {
        sim_->fault({{"delay", -1}});
        auto clock = std::make_shared<CountingClock>();
        Go2RTCClient client(Go2RTCClient::makeEditorSession(clock), true);
        const auto test =
            started(client.testConnection(serverFor(*sim_, QStringLiteral("admin")), QStringLiteral("pw")));
        QVERIFY(sim_->waitForRequests(1));
        // The request is out: wait until its last progress has re-armed the idle time.
        for (int armed = -1; armed != clock->armed;) {
            armed = clock->armed;
            QTest::qWait(300);
        }
        clock->time.advance(14.9);
        QTest::qWait(100);
        QVERIFY(!test->done);
        clock->time.advance(0.1);
        QTRY_VERIFY_WITH_TIMEOUT(test->done, 10000);
        QCOMPARE(test->text, QStringLiteral("请求超时。"));
    }

    // The editor's test against an answer without end: a body is cut at the limit of a go2rtc
    // answer, which it is not; a header block without end is no HTTP answer. Memory stays small.
    void endlessAnswerIsNoGo2rtcAnswer_data() { addEndlessAnswerRows(); }
    void endlessAnswerIsNoGo2rtcAnswer() {
        QFETCH(FloodPeer::Shape, shape);
        QFETCH(QString, text);
        // The peer ends after 256 MiB only so that a client without a limit ends as well.
        FloodPeer nas(shape, qint64(256) << 20);
        const long before = peakKiB();
        Go2RTCClient client(Go2RTCClient::makeEditorSession(), true);
        const auto test = started(client.testConnection(serverAt(nas.url("")), QStringLiteral("pw")));
        QTRY_VERIFY_WITH_TIMEOUT(test->done, 60000);
        const long grown = peakKiB() - before;
        QVERIFY2(grown < 32 * 1024, qPrintable(QStringLiteral("grew by %1 KiB").arg(grown)));
        QCOMPARE(test->text, text);
        QTRY_VERIFY_WITH_TIMEOUT(nas.clientClosed(), 20000);
    }

    // The editor's test against a server that trickles its answer, each byte well within the idle
    // time: it ends at the bound on the whole request, not when the server pleases.
    void editorTestEndsATrickleAtItsBound() {
        RawHttpServer nas([](QTcpSocket*, const QByteArray&) {});
        auto clock = std::make_shared<CountingClock>();
        Go2RTCClient client(Go2RTCClient::makeEditorSession(clock), true);
        const auto test = started(client.testConnection(serverAt(nas.url("")), QStringLiteral("pw")));
        QVERIFY(QTest::qWaitFor([&] { return bool(nas.last); }, 10000));
        const double took = trickle(nas.last, *clock, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", 10,
                                    20, [&] { return test->done; });
        QVERIFY2(took >= 0, "still waiting after 200 s of a trickle");
        QVERIFY2(took >= Go2RTCClient::totalTimeout && took < Go2RTCClient::totalTimeout + 10,
                 qPrintable(QStringLiteral("ended after %1 s").arg(took)));
        QCOMPARE(test->text, QStringLiteral("请求超时。"));
    }

    void routeCheckSessionRefusesRedirects() {
        sim_->fault({{"redirect", "/api"}});
        Go2RTCClient client(CameraCatalogClient::makeSession(), false, 4);
        QCOMPARE(
            outcome(client.testConnection(serverFor(*sim_, QStringLiteral("admin")), QStringLiteral("pw"))),
            QStringLiteral("服务器返回 HTTP 302，请检查地址和服务状态。"));
        QCOMPARE(sim_->log().size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestGo2RTCClient)
#include "tst_go2rtcclient.moc"
