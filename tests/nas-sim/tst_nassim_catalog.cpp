// The simulator's catalog rules over real HTTP: revisions, If-Match, refusals that leave the
// state untouched, private source addresses, authentication, base path and the fault knobs.

#include "nassimprocess.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryFile>
#include <QTest>

using tavori::nassim::NasSimProcess;

namespace {

const QString frontId = QStringLiteral("D74EED68-B63A-4696-86E3-040B81277581");
const QString newId = QStringLiteral("0F0E0D0C-0B0A-4908-8706-050403020100");

QByteArray body(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QJsonObject mutation(const QString& title, const QString& stream, const QString& source = {},
                     const QString& group = {}, const QString& preview = {}) {
    return {{"title", title},
            {"group", group},
            {"enabled", true},
            {"streamName", stream},
            {"previewStreamName", preview},
            {"sourceURL", source}};
}

} // namespace

class NasSimCatalogTest : public QObject {
    Q_OBJECT

    NasSimProcess sim;
    QTemporaryFile seed;

    NasSimProcess::Reply api(const QByteArray& method, const QByteArray& path, const QByteArray& payload = {},
                             NasSimProcess::Headers extra = {},
                             const QByteArray& auth = "Basic YWRtaW46cHc=") {
        NasSimProcess::Headers headers{{"Authorization", auth}};
        headers += extra;
        if (!payload.isEmpty())
            headers.emplaceBack("Content-Type", "application/json");
        return NasSimProcess::send(sim.apiPort(), method, sim.basePath().toUtf8() + path, headers, payload);
    }
    NasSimProcess::Reply put(const QString& id, const QJsonObject& fields, const QByteArray& ifMatch) {
        return api("PUT", "/api/catalog/" + id.toUtf8(), body(fields), {{"If-Match", ifMatch}});
    }

private slots:
    void initTestCase() {
        QVERIFY(seed.open());
        seed.write(R"({"user":"admin","password":"pw","revision":7,"cameras":[
            {"id":"d74eed68-b63a-4696-86e3-040b81277581","title":"门口","streamName":"front","previewStreamName":"front_sub"}]})");
        seed.flush();
        QString error;
        QVERIFY2(sim.start({"--seed", seed.fileName(), "--base-path", "/nas", "--no-rtsp"}, &error),
                 qPrintable(error));
        QCOMPARE(sim.basePath(), QStringLiteral("/nas"));
    }
    void init() { sim.reset(); }

    void readsTheSeededCatalog() {
        const auto reply = api("GET", "/api/catalog");
        QCOMPARE(reply.status, 200);
        const QJsonObject snapshot = reply.json();
        QCOMPARE(snapshot.value("revision").toInteger(), 7);
        const QJsonArray cameras = snapshot.value("cameras").toArray();
        QCOMPARE(cameras.size(), 1);
        const QJsonObject camera = cameras.at(0).toObject();
        QCOMPARE(camera.value("id").toString(), frontId);
        QCOMPARE(camera.keys(),
                 (QStringList{"enabled", "group", "id", "previewStreamName", "streamName", "title"}));
        QCOMPARE(api("GET", "/api").json().value("version").toString(), QStringLiteral("1.9.4"));
    }

    void refusesWithoutChangingAnything_data() {
        QTest::addColumn<QByteArray>("ifMatch"); // "-" = header left out
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        const auto m = [](auto... args) { return body(mutation(args...)); };
        QTest::newRow("no If-Match") << QByteArray("-") << m("A", "a") << 428 << "缺少 If-Match 请求头。";
        QTest::newRow("stale revision")
            << QByteArray("6") << m("A", "a") << 409 << "配置已被其他客户端修改。";
        QTest::newRow("newer revision")
            << QByteArray("8") << m("A", "a") << 409 << "配置已被其他客户端修改。";
        QTest::newRow("If-Match not a number")
            << QByteArray("seven") << m("A", "a") << 400 << "If-Match 请求头格式不正确。";
        QTest::newRow("not JSON") << QByteArray("7") << QByteArray("{title") << 400 << "请求内容格式不正确。";
        QTest::newRow("member missing")
            << QByteArray("7") << QByteArray(R"({"title":"A","group":"","enabled":true})") << 400
            << "请求内容格式不正确。";
        QTest::newRow("enabled as 1")
            << QByteArray("7")
            << QByteArray(
                   R"({"title":"A","group":"","enabled":1,"streamName":"a","previewStreamName":"","sourceURL":""})")
            << 400 << "请求内容格式不正确。";
        QTest::newRow("blank title") << QByteArray("7") << m(" \u3000 ", "a") << 422 << "请填写摄像头名称。";
        QTest::newRow("81-character title")
            << QByteArray("7") << m(QString(81, QChar(0x95E8)), "a") << 422 << "摄像头名称不能超过 80 个字。";
        QTest::newRow("61-character group")
            << QByteArray("7") << m("A", "a", "", QString(61, QLatin1Char('g'))) << 422
            << "分组名称不能超过 60 个字。";
        QTest::newRow("no stream and no source")
            << QByteArray("7") << m("A", "  ") << 422 << "请填写高清流名称。";
        QTest::newRow("stream with a carriage return")
            << QByteArray("7") << m("A", "a\rb") << 422 << "流名称格式不正确。";
        QTest::newRow("257-character stream")
            << QByteArray("7") << m("A", QString(257, QLatin1Char('s'))) << 422 << "流名称格式不正确。";
        QTest::newRow("preview with a line separator")
            << QByteArray("7") << m("A", "a", "", "", QString::fromUtf16(u"p\u2028q")) << 422
            << "流名称格式不正确。";
        QTest::newRow("stream of another camera")
            << QByteArray("7") << m("A", " front ") << 422 << "流名称已被其他摄像头使用。";
        QTest::newRow("source not an address")
            << QByteArray("7") << m("A", "", "ftp://cam/1") << 422 << "视频地址格式不正确，请填写完整地址。";
    }
    void refusesWithoutChangingAnything() {
        QFETCH(QByteArray, ifMatch);
        QFETCH(QByteArray, payload);
        QFETCH(int, status);
        QFETCH(QString, error);
        NasSimProcess::Headers headers;
        if (ifMatch != "-")
            headers.emplaceBack("If-Match", ifMatch);
        const auto reply = api("PUT", "/api/catalog/" + newId.toUtf8(), payload, headers);
        QCOMPARE(reply.status, status);
        QCOMPARE(reply.json(), (QJsonObject{{"error", error}}));
        const QJsonObject state = sim.state();
        QCOMPARE(state.value("revision").toInteger(), 7);
        QCOMPARE(state.value("cameras").toArray().size(), 1);
    }

    void writesRaiseTheRevisionAndAnswerTheWholeCatalog() {
        // A 256-character stream name and 80 characters of title are still readable.
        const QString longTitle(80, QChar(0x95E8));
        auto reply =
            put(newId.toLower(), mutation(" " + longTitle + " ", QString(256, 's'), "", " 外面 "), "7");
        QCOMPARE(reply.status, 200);
        QJsonObject snapshot = reply.json();
        QCOMPARE(snapshot.value("revision").toInteger(), 8);
        QJsonArray cameras = snapshot.value("cameras").toArray();
        QCOMPARE(cameras.size(), 2);
        QCOMPARE(cameras.at(1).toObject().value("id").toString(), newId); // appended, id upper-case
        QCOMPARE(cameras.at(1).toObject().value("title").toString(), longTitle);
        QCOMPARE(cameras.at(1).toObject().value("group").toString(), QStringLiteral("外面"));

        // Changing an existing camera keeps its place; the quoted form of the revision is read too.
        reply = put(frontId, mutation("前门", "front", "", "", ""), "\"8\"");
        QCOMPARE(reply.status, 200);
        cameras = reply.json().value("cameras").toArray();
        QCOMPARE(cameras.at(0).toObject().value("title").toString(), QStringLiteral("前门"));
        QCOMPARE(cameras.at(0).toObject().value("previewStreamName").toString(), QString());

        reply = api("DELETE", "/api/catalog/" + newId.toUtf8(), {}, {{"If-Match", "9"}});
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.json().value("revision").toInteger(), 10);
        QCOMPARE(reply.json().value("cameras").toArray().size(), 1);
        reply = api("DELETE", "/api/catalog/" + newId.toUtf8(), {}, {{"If-Match", "10"}});
        QCOMPARE(reply.status, 404);
        QCOMPARE(sim.state().value("revision").toInteger(), 10);
    }

    void namesTheStreamOfAPulledSourceAndKeepsTheSourcePrivate() {
        const QString source = QStringLiteral("rtsp://user:p%40ss@192.168.1.20:554/live");
        auto reply = put(newId, mutation("Side", "", source), "7");
        QCOMPARE(reply.status, 200);
        QVERIFY(!reply.body.contains("sourceURL"));
        QVERIFY(!reply.body.contains("p%40ss"));
        const QString assigned =
            reply.json().value("cameras").toArray().at(1).toObject().value("streamName").toString();
        QVERIFY(!assigned.isEmpty());
        QVERIFY(assigned != QLatin1String("front"));
        QCOMPARE(sim.state().value("cameras").toArray().at(1).toObject().value("sourceURL").toString(),
                 source);

        // An edit without a source keeps both the source and the assigned name.
        reply = put(newId, mutation("Side 2", "", ""), "8");
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.json().value("cameras").toArray().at(1).toObject().value("streamName").toString(),
                 assigned);
        QCOMPARE(sim.state().value("cameras").toArray().at(1).toObject().value("sourceURL").toString(),
                 source);
        QVERIFY(!api("GET", "/api/catalog").body.contains("sourceURL"));
    }

    void anotherClientMovesTheRevision() {
        QCOMPARE(sim.putCamera(newId, {{"title", "Other"}, {"streamName", "other"}}).status, 200);
        QCOMPARE(put(frontId, mutation("Mine", "front"), "7").status, 409);
        QCOMPARE(put(frontId, mutation("Mine", "front"), "8").status, 200);
        sim.setRevision(-1);
        QCOMPARE(api("GET", "/api/catalog").json().value("revision").toInteger(), -1);
        // Another client cannot store what no client would read either.
        QCOMPARE(sim.putCamera(newId, {{"title", ""}}).status, 422);
    }

    void authenticates_data() {
        QTest::addColumn<QJsonObject>("mode");
        QTest::addColumn<QByteArray>("authorization");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("challenge");
        const QJsonObject basic{};
        QTest::newRow("right") << basic << QByteArray("Basic YWRtaW46cHc=") << 200 << false;
        QTest::newRow("scheme in lower case") << basic << QByteArray("basic YWRtaW46cHc=") << 200 << false;
        QTest::newRow("wrong password") << basic << QByteArray("Basic YWRtaW46cHg=") << 401 << true;
        QTest::newRow("none") << basic << QByteArray() << 401 << true;
        QTest::newRow("not base64") << basic << QByteArray("Basic !!!") << 401 << true;
        QTest::newRow("403 mode") << QJsonObject{{"failureStatus", 403}} << QByteArray() << 403 << false;
        QTest::newRow("no challenge") << QJsonObject{{"challenge", false}} << QByteArray() << 401 << false;
        QTest::newRow("empty credentials need the empty pair")
            << QJsonObject{{"user", ""}, {"password", ""}} << QByteArray("Basic Og==") << 200 << false;
        QTest::newRow("empty credentials, no header")
            << QJsonObject{{"user", ""}, {"password", ""}} << QByteArray() << 401 << true;
        QTest::newRow("open") << QJsonObject{{"open", true}} << QByteArray() << 200 << false;
    }
    void authenticates() {
        QFETCH(QJsonObject, mode);
        QFETCH(QByteArray, authorization);
        QFETCH(int, status);
        QFETCH(bool, challenge);
        if (!mode.isEmpty())
            QCOMPARE(sim.control("POST", "/auth", mode).status, 200);
        NasSimProcess::Headers headers;
        if (!authorization.isEmpty())
            headers.emplaceBack("Authorization", authorization);
        const auto reply = NasSimProcess::send(sim.apiPort(), "GET", "/nas/api/catalog", headers);
        QCOMPARE(reply.status, status);
        QCOMPARE(!reply.header("WWW-Authenticate").isEmpty(), challenge);
    }

    void servesOnlyUnderTheBasePath() {
        QCOMPARE(NasSimProcess::send(sim.apiPort(), "GET", "/api/catalog",
                                     {{"Authorization", "Basic YWRtaW46cHc="}})
                     .status,
                 404);
        QCOMPARE(api("GET", "/api/catalog/").status, 405);
        QCOMPARE(api("POST", "/api/catalog").status, 405);
        QCOMPARE(api("GET", "/api/other").status, 404);
    }

    void logsEveryRequestAsItCame() {
        sim.clearLog();
        QCOMPARE(put(frontId, mutation("A", "front"), "7").status, 200);
        const QJsonArray log = sim.requests();
        QCOMPARE(log.size(), 1);
        const QJsonObject entry = log.at(0).toObject();
        QCOMPARE(entry.value("method").toString(), QStringLiteral("PUT"));
        QCOMPARE(entry.value("path").toString(), QStringLiteral("/nas/api/catalog/") + frontId);
        QCOMPARE(entry.value("listener").toString(), QStringLiteral("api"));
        QCOMPARE(NasSimProcess::loggedHeader(entry, "if-match"), QStringLiteral("7"));
        QCOMPARE(NasSimProcess::loggedHeader(entry, "Authorization"), QStringLiteral("Basic YWRtaW46cHc="));
        QCOMPARE(QJsonDocument::fromJson(entry.value("body").toString().toUtf8()).object(),
                 mutation("A", "front"));
        QCOMPARE(entry.value("status").toInt(), 200);
        QVERIFY(!NasSimProcess::loggedHeader(entry, "X-Missing"));
        QCOMPARE(sim.requests(entry.value("seq").toInteger()).size(), 0);
    }

    void faultsShapeTheAnswers() {
        // One-shot status with an error body, then the real answer again.
        sim.addFault(
            {{"path", "/nas/api/catalog"}, {"status", 500}, {"json", QJsonObject{{"error", "坏了"}}}});
        auto reply = api("GET", "/api/catalog");
        QCOMPARE(reply.status, 500);
        QCOMPARE(reply.json().value("error").toString(), QStringLiteral("坏了"));
        QCOMPARE(api("GET", "/api/catalog").status, 200);

        // A replaced answer does not apply the write; a sticky one lasts until cleared.
        sim.addFault({{"method", "PUT"}, {"status", 503}, {"sticky", true}});
        QCOMPARE(put(frontId, mutation("A", "front"), "7").status, 503);
        QCOMPARE(put(frontId, mutation("A", "front"), "7").status, 503);
        QCOMPARE(sim.state().value("revision").toInteger(), 7);
        sim.clearFaults();

        // A cut answer still applies the write: the client never learns the new revision.
        sim.addFault({{"method", "PUT"}, {"close", "midBody"}});
        reply = put(frontId, mutation("A", "front"), "7");
        QCOMPARE(reply.status, 200);
        QVERIFY(reply.body.size() < reply.header("Content-Length").toInt());
        QCOMPARE(sim.state().value("revision").toInteger(), 8);

        sim.addFault({{"close", "beforeAnswer"}});
        QCOMPARE(api("GET", "/api/catalog").status, 0);

        sim.addFault({{"path", "/nas/api"},
                      {"status", 200},
                      {"body", "<html>nas</html>"},
                      {"headers", QJsonObject{{"Content-Type", "text/html"}}}});
        reply = api("GET", "/api");
        QCOMPARE(reply.body, QByteArray("<html>nas</html>"));
        QCOMPARE(reply.header("Content-Type"), QByteArray("text/html"));

        QElapsedTimer timer;
        timer.start();
        sim.addFault({{"delay", 0.4}});
        QCOMPARE(api("GET", "/api/catalog").status, 200);
        QVERIFY(timer.elapsed() >= 400);
    }

    void redirectsToTheSecondOrigin() {
        sim.clearLog();
        const QString target = sim.altBase() + QStringLiteral("/api/catalog");
        sim.addFault({{"listener", "api"}, {"redirect", target}});
        const auto reply = api("GET", "/api/catalog");
        QCOMPARE(reply.status, 302);
        QCOMPARE(reply.header("Location"), target.toUtf8());
        // The second origin serves the same API and logs under its own name.
        QCOMPARE(NasSimProcess::send(sim.altPort(), "GET", "/nas/api/catalog").status, 401);
        const QJsonArray log = sim.requests();
        QCOMPARE(log.size(), 2);
        QCOMPARE(log.at(0).toObject().value("status").toInt(), 302);
        QCOMPARE(log.at(1).toObject().value("listener").toString(), QStringLiteral("alt"));
    }

    void controlNeedsItsToken() {
        const auto reply =
            NasSimProcess::send(sim.controlPort(), "POST", "/reset", {{"X-Control-Token", "wrong"}});
        QCOMPARE(reply.status, 403);
        QCOMPARE(NasSimProcess::send(sim.controlPort(), "GET", "/state").status, 403);
    }

    // Qt's client keeps connections alive: answers must be framed so the next request on the
    // same connection reads cleanly, and a cut answer must not spoil the next one.
    void servesAKeptAliveQtClient() {
        sim.clearLog();
        QNetworkAccessManager manager;
        const auto exchange = [&](const QByteArray& method, const QString& path, const QByteArray& ifMatch,
                                  const QByteArray& payload = {}) {
            QNetworkRequest request(QUrl(sim.apiBase() + path));
            request.setRawHeader("Authorization", "Basic YWRtaW46cHc=");
            if (!ifMatch.isEmpty())
                request.setRawHeader("If-Match", ifMatch);
            if (!payload.isEmpty())
                request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
            QNetworkReply* reply = manager.sendCustomRequest(request, method, payload);
            QEventLoop loop;
            connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
            loop.exec();
            reply->deleteLater();
            return std::pair{reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                             reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray()};
        };
        QCOMPARE(exchange("GET", "/api/catalog", {}).first, 200);
        QCOMPARE(exchange("PUT", "/api/catalog/" + newId, "7", body(mutation("A", "a"))).first, 200);
        QCOMPARE(exchange("GET", "/api", {}).first, 200);
        const auto snapshot = exchange("DELETE", "/api/catalog/" + newId, "8");
        QCOMPARE(snapshot.first, 200);
        QCOMPARE(QJsonDocument::fromJson(snapshot.second).object().value("revision").toInteger(), 9);
        QJsonArray log = sim.requests();
        QCOMPARE(log.size(), 4);
        for (const QJsonValue& entry : log)
            QCOMPARE(entry.toObject().value("connection"), log.at(0).toObject().value("connection"));

        sim.addFault({{"close", "midBody"}});
        QVERIFY(exchange("GET", "/api/catalog", {}).second.isEmpty());
        const auto after = exchange("GET", "/api/catalog", {});
        QCOMPARE(after.first, 200);
        QCOMPARE(QJsonDocument::fromJson(after.second).object().value("revision").toInteger(), 9);
    }

    void refusesASeedThatNoClientCouldRead() {
        QTemporaryFile bad;
        QVERIFY(bad.open());
        bad.write(
            R"({"cameras":[{"id":"D74EED68-B63A-4696-86E3-040B81277581","title":"","streamName":"a"}]})");
        bad.flush();
        NasSimProcess other;
        QString error;
        QVERIFY(!other.start({"--seed", bad.fileName(), "--no-rtsp"}, &error));
        QVERIFY2(error.contains(QStringLiteral("请填写摄像头名称。")), qPrintable(error));
    }
};

QTEST_GUILESS_MAIN(NasSimCatalogTest)
#include "tst_nassim_catalog.moc"
