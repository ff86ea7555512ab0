#include "core/monitorerror.h"
#include "core/sourcevalidation.h"
#include "outcome.h"

#include <QTest>

using namespace tavori;

namespace {

const QUuid serverID = QUuid::fromString(u"6F1C2A3B-0000-4000-8000-000000000001");

MonitorServer server(QString api, QString rtsp, QString name = QStringLiteral("NAS"), QString user = {}) {
    return MonitorServer{serverID, std::move(name), std::move(api), std::move(rtsp), std::move(user)};
}

} // namespace

class TestSourceValidation : public QObject {
    Q_OBJECT

private slots:
    void names_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("result");
        QTest::newRow("trimmed") << "  客厅 \n"
                                 << "客厅";
        QTest::newRow("80 characters") << QString(80, u'家') << QString(80, u'家');
        QTest::newRow("81 characters") << QString(81, u'家') << "服务器名称不能超过 80 个字。";
        QTest::newRow("80 emoji families") << QStringLiteral("👨‍👩‍👧").repeated(80)
                                           << QStringLiteral("👨‍👩‍👧").repeated(80);
        QTest::newRow("blanks only") << QStringLiteral(" \u3000 ") << "请填写服务器名称。";
        QTest::newRow("80 characters with blanks around")
            << QStringLiteral(" \u3000") + QString(80, u'家') + QStringLiteral("\n ") << QString(80, u'家');
    }
    void names() {
        QFETCH(QString, name);
        QString result;
        try {
            result = SourceValidation::validateName(name, QStringLiteral("服务器名称"));
        } catch (const MonitorError& e) {
            result = e.errorDescription();
        }
        QTEST(result, "result");
    }

    void servers_data() {
        QTest::addColumn<MonitorServer>("input");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("api");
        QTest::addColumn<QString>("rtsp");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("embedded"); // "-" for none
        QTest::newRow("blanks and slash") << server(" http://nas:1987/ ", "rtsp://nas:18554//") << "OK"
                                          << "http://nas:1987"
                                          << "rtsp://nas:18554"
                                          << ""
                                          << "-";
        QTest::newRow("capital scheme kept") << server("HTTP://Nas:1987", "RTSPS://nas") << "OK"
                                             << "HTTP://Nas:1987"
                                             << "RTSPS://nas"
                                             << ""
                                             << "-";
        QTest::newRow("base path") << server("https://h/nas/", "rtsp://h") << "OK"
                                   << "https://h/nas"
                                   << "rtsp://h"
                                   << ""
                                   << "-";
        QTest::newRow("empty query") << server("http://nas:1987?", "rtsp://nas")
                                     << "服务器地址应为基础地址，不包含查询参数或片段。"
                                     << ""
                                     << ""
                                     << ""
                                     << "-";
        QTest::newRow("rtsp fragment")
            << server("http://nas", "rtsp://nas#x") << "服务器地址应为基础地址，不包含查询参数或片段。"
            << ""
            << ""
            << ""
            << "-";
        QTest::newRow("blank inside")
            << server("http://nas /x", "rtsp://nas") << "API 地址格式不正确，请填写完整地址。"
            << ""
            << ""
            << ""
            << "-";
        QTest::newRow("wrong scheme")
            << server("ftp://nas", "rtsp://nas") << "API 地址格式不正确，请填写完整地址。"
            << ""
            << ""
            << ""
            << "-";
        QTest::newRow("rtsp given http")
            << server("http://nas", "http://nas") << "RTSP 地址格式不正确，请填写完整地址。"
            << ""
            << ""
            << ""
            << "-";
        QTest::newRow("no host") << server("http:///x", "rtsp://nas")
                                 << "API 地址格式不正确，请填写完整地址。"
                                 << ""
                                 << ""
                                 << ""
                                 << "-";
        QTest::newRow("no scheme") << server("nas:1987", "rtsp://nas")
                                   << "API 地址格式不正确，请填写完整地址。"
                                   << ""
                                   << ""
                                   << ""
                                   << "-";
        QTest::newRow("port 0") << server("http://nas:0", "rtsp://nas") << "API 地址端口应为 1–65535。"
                                << ""
                                << ""
                                << ""
                                << "-";
        QTest::newRow("port 65536") << server("http://nas", "rtsp://nas:65536")
                                    << "RTSP 地址端口应为 1–65535。"
                                    << ""
                                    << ""
                                    << ""
                                    << "-";
        QTest::newRow("huge port") << server("http://nas:99999999999999999999", "rtsp://nas")
                                   << "API 地址端口应为 1–65535。"
                                   << ""
                                   << ""
                                   << ""
                                   << "-";
        QTest::newRow("name before address") << server("bad", "bad", " ") << "请填写服务器名称。"
                                             << ""
                                             << ""
                                             << ""
                                             << "-";
        QTest::newRow("same user") << server("http://u:p@nas", "rtsp://u@nas", "NAS", "other") << "OK"
                                   << "http://nas"
                                   << "rtsp://nas"
                                   << "u"
                                   << "p";
        QTest::newRow("different users") << server("http://a@nas", "rtsp://b@nas")
                                         << "两个服务器地址中的登录信息不一致，请在账号与密码栏统一填写。"
                                         << ""
                                         << ""
                                         << ""
                                         << "-";
        QTest::newRow("different passwords") << server("http://u:p@nas", "rtsp://u:q@nas")
                                             << "两个服务器地址中的登录信息不一致，请在账号与密码栏统一填写。"
                                             << ""
                                             << ""
                                             << ""
                                             << "-";
        QTest::newRow("empty password counts")
            << server("http://u:@nas", "rtsp://u:q@nas")
            << "两个服务器地址中的登录信息不一致，请在账号与密码栏统一填写。"
            << ""
            << ""
            << ""
            << "-";
        QTest::newRow("empty user skipped") << server("http://:p@nas", "rtsp://u@nas", "NAS", "x") << "OK"
                                            << "http://nas"
                                            << "rtsp://nas"
                                            << "u"
                                            << "p";
        QTest::newRow("record user trimmed") << server("http://nas", "rtsp://nas", "NAS", " admin ") << "OK"
                                             << "http://nas"
                                             << "rtsp://nas"
                                             << "admin"
                                             << "-";
        QTest::newRow("ipv6") << server("http://[::1]:1987", "rtsp://[::1]") << "OK"
                              << "http://[::1]:1987"
                              << "rtsp://[::1]"
                              << ""
                              << "-";
    }
    void servers() {
        QFETCH(MonitorServer, input);
        QFETCH(QString, error);
        std::optional<ServerConfiguration> result;
        QCOMPARE(outcome([&] { result = SourceValidation::serverConfiguration(input); }), error);
        if (!result)
            return;
        QTEST(result->server.apiURL, "api");
        QTEST(result->server.rtspURL, "rtsp");
        QTEST(result->server.username, "user");
        QTEST(result->embeddedPassword.value_or(QStringLiteral("-")), "embedded");
        QCOMPARE(result->server.id, input.id);
        // A normal form is its own normal form: saved data must read back unchanged.
        QCOMPARE(SourceValidation::serverConfiguration(result->server).server, result->server);
    }

    // Every rule of the three addresses, each with a case that fails when the rule is loosened:
    // the server's API and RTSP bases, and a direct camera's address. `result` is the stored
    // normal form, or the error text.
    void addresses_data() {
        QTest::addColumn<QString>("field"); // "api", "rtsp" or "direct"
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("result");
        const QString apiFormat = QStringLiteral("API 地址格式不正确，请填写完整地址。");
        const QString rtspFormat = QStringLiteral("RTSP 地址格式不正确，请填写完整地址。");
        const QString directFormat = QStringLiteral("视频地址格式不正确，请填写完整地址。");
        const QString base = QStringLiteral("服务器地址应为基础地址，不包含查询参数或片段。");
        const auto row = [](const char* name, const char* field, const QString& input,
                            const QString& result) {
            QTest::newRow(name) << QString::fromLatin1(field) << input << result;
        };
        // Schemes: the allowed set of each field, compared without case, kept as typed.
        row("api http", "api", "http://nas:1987", "http://nas:1987");
        row("api https", "api", "https://nas", "https://nas");
        row("api capitals kept", "api", "HtTpS://Nas", "HtTpS://Nas");
        row("api given rtsp", "api", "rtsp://nas", apiFormat);
        row("api given ftp", "api", "ftp://nas", apiFormat);
        row("rtsp rtsp", "rtsp", "rtsp://nas:8554", "rtsp://nas:8554");
        row("rtsp rtsps", "rtsp", "rtsps://nas", "rtsps://nas");
        row("rtsp capitals kept", "rtsp", "RTSPS://nas", "RTSPS://nas");
        row("rtsp given http", "rtsp", "http://nas", rtspFormat);
        row("rtsp given https", "rtsp", "https://nas", rtspFormat);
        row("direct rtsp", "direct", "rtsp://cam/live", "rtsp://cam/live");
        row("direct rtsps", "direct", "rtsps://cam/live", "rtsps://cam/live");
        row("direct http", "direct", "http://cam/video", "http://cam/video");
        row("direct https", "direct", "https://cam/video", "https://cam/video");
        row("direct capitals kept", "direct", "Rtsp://cam", "Rtsp://cam");
        row("direct given rtmp", "direct", "rtmp://cam/live", directFormat);
        row("direct given ftp", "direct", "ftp://cam", directFormat);
        // A host is required.
        row("api without authority", "api", "http:nas", apiFormat);
        row("api empty host", "api", "http://:1987", apiFormat);
        row("api user, no host", "api", "http://admin@/x", apiFormat);
        row("rtsp empty host", "rtsp", "rtsp:///live", rtspFormat);
        row("direct without authority", "direct", "rtsp:cam", directFormat);
        row("direct empty host", "direct", "http://:80/x", directFormat);
        row("no scheme", "api", "//nas:1987", apiFormat);
        row("empty", "direct", "  ", directFormat);
        // Ports 1 to 65535.
        row("api port 1", "api", "http://nas:1", "http://nas:1");
        row("api port 65535", "api", "http://nas:65535", "http://nas:65535");
        row("api port 0", "api", "http://nas:0", QStringLiteral("API 地址端口应为 1–65535。"));
        row("rtsp port 65536", "rtsp", "rtsp://nas:65536", QStringLiteral("RTSP 地址端口应为 1–65535。"));
        row("direct port 0", "direct", "rtsp://cam:0/live", QStringLiteral("视频地址端口应为 1–65535。"));
        row("direct port 65536", "direct", "http://cam:65536", QStringLiteral("视频地址端口应为 1–65535。"));
        row("port not digits", "api", "http://nas:80a", apiFormat);
        // Paths: a server base loses its slashes at both ends; a camera address keeps its own.
        row("api path kept", "api", "https://h/nas/v1/", "https://h/nas/v1");
        row("api slash only", "api", "http://nas/", "http://nas");
        row("rtsp slashes", "rtsp", "rtsp://nas:8554//", "rtsp://nas:8554");
        row("direct slash kept", "direct", "http://cam/x/", "http://cam/x/");
        row("bad escape in path", "rtsp", "rtsp://nas/%zz", rtspFormat);
        // User information never stays in a stored address.
        row("api user and password removed", "api", "http://u:p@nas/x", "http://nas/x");
        row("rtsp user removed", "rtsp", "rtsp://u@nas", "rtsp://nas");
        row("rtsp password removed", "rtsp", "rtsp://:p@nas", "rtsp://nas");
        row("direct user and password removed", "direct", "rtsp://u:p%40ss@cam:554/live",
            "rtsp://cam:554/live");
        // Queries and fragments: refused in either server base, an empty one included; a
        // camera address keeps them.
        row("api query", "api", "http://nas/x?a=1", base);
        row("api empty query", "api", "http://nas?", base);
        row("api fragment", "api", "http://nas#top", base);
        row("api empty fragment", "api", "http://nas/#", base);
        row("rtsp query", "rtsp", "rtsp://nas:8554/live?tcp", base);
        row("rtsp empty query", "rtsp", "rtsp://nas?", base);
        row("rtsp fragment", "rtsp", "rtsp://nas#x", base);
        row("rtsp empty fragment", "rtsp", "rtsp://nas/#", base);
        row("direct query kept", "direct", "http://cam/snap?res=hd", "http://cam/snap?res=hd");
        row("direct fragment kept", "direct", "http://cam/v#main", "http://cam/v#main");
        // White space: trimmed at the ends, refused inside.
        row("api trimmed", "api", " \n http://nas \t", "http://nas");
        row("rtsp trimmed", "rtsp", QStringLiteral("\u3000rtsp://nas\n"), "rtsp://nas");
        row("direct trimmed", "direct", " rtsp://cam/live ", "rtsp://cam/live");
        row("api blank inside", "api", "http://nas /x", apiFormat);
        row("rtsp tab inside", "rtsp", "rtsp://nas\t/live", rtspFormat);
        row("direct wide blank inside", "direct", QStringLiteral("rtsp://cam\u3000/live"), directFormat);
        row("direct newline inside", "direct", "http://cam\n/x", directFormat);
        row("not ASCII", "api", QStringLiteral("http://摄像头"), apiFormat);
    }
    void addresses() {
        QFETCH(QString, field);
        QFETCH(QString, input);
        QFETCH(QString, result);
        const QList<MonitorServer> servers{server("http://nas", "rtsp://nas")};
        QString stored;
        QString text = outcome([&] {
            if (field == QLatin1String("direct")) {
                const CameraSource camera{
                    QUuid::createUuid(), "cam", "", true, SourceKind::direct, {}, "", "", input, ""};
                const CameraSource normal = SourceValidation::normalizedCamera(camera, servers);
                stored = normal.directURL;
                QCOMPARE(SourceValidation::normalizedCamera(normal, servers), normal);
                return;
            }
            const bool api = field == QLatin1String("api");
            const MonitorServer normal =
                SourceValidation::serverConfiguration(server(api ? input : QStringLiteral("http://nas"),
                                                             api ? QStringLiteral("rtsp://nas") : input))
                    .server;
            stored = api ? normal.apiURL : normal.rtspURL;
            QCOMPARE(SourceValidation::serverConfiguration(normal).server, normal);
        });
        QCOMPARE(text == QLatin1String("OK") ? stored : text, result);
    }

    void cameras_data() {
        QTest::addColumn<CameraSource>("input");
        QTest::addColumn<QString>("error");
        QTest::addColumn<CameraSource>("expected");

        CameraSource go2rtc{QUuid::createUuid(), " 门口 ",  " 室外 ", true,
                            SourceKind::go2rtc,  serverID,  " door ", " door_sub ",
                            "rtsp://left/over",  "leftover"};
        CameraSource go2rtcNormal = go2rtc;
        go2rtcNormal.title = "门口";
        go2rtcNormal.group = "室外";
        go2rtcNormal.streamName = "door";
        go2rtcNormal.previewStreamName = "door_sub";
        go2rtcNormal.directURL.clear();
        go2rtcNormal.username.clear();
        QTest::newRow("go2rtc clears direct fields") << go2rtc << "OK" << go2rtcNormal;

        CameraSource direct{QUuid::createUuid(),
                            "车库",
                            "",
                            false,
                            SourceKind::direct,
                            serverID,
                            "s",
                            "p",
                            " rtsp://cam:p%40ss@10.0.0.5:554/live ",
                            "ignored"};
        CameraSource directNormal = direct;
        directNormal.serverID.reset();
        directNormal.streamName.clear();
        directNormal.previewStreamName.clear();
        directNormal.directURL = "rtsp://10.0.0.5:554/live";
        directNormal.username = "cam";
        QTest::newRow("direct keeps user, drops password") << direct << "OK" << directNormal;

        CameraSource directNoUser = direct;
        directNoUser.directURL = "HTTP://cam/x/";
        directNoUser.username = " u ";
        CameraSource directNoUserNormal = directNormal;
        directNoUserNormal.directURL = "HTTP://cam/x/";
        directNoUserNormal.username = "u";
        QTest::newRow("direct without user keeps its own") << directNoUser << "OK" << directNoUserNormal;

        CameraSource directEmptyUser = direct;
        directEmptyUser.directURL = "rtsp://@cam";
        CameraSource directEmptyUserNormal = directNormal;
        directEmptyUserNormal.directURL = "rtsp://cam";
        directEmptyUserNormal.username = "";
        QTest::newRow("direct empty user part wins") << directEmptyUser << "OK" << directEmptyUserNormal;

        auto with = [&](auto change) {
            CameraSource c = go2rtc;
            change(c);
            return c;
        };
        QTest::newRow("title before group") << with([](CameraSource& c) {
            c.title = "";
            c.group = QString(61, u'g');
        }) << "请填写摄像头名称。" << CameraSource{};
        QTest::newRow("long group") << with([](CameraSource& c) { c.group = QString(61, u'组'); })
                                    << "分组名称不能超过 60 个字。" << CameraSource{};
        QTest::newRow("no server") << with([](CameraSource& c) { c.serverID.reset(); })
                                   << "请选择可用的 go2rtc 服务器。" << CameraSource{};
        QTest::newRow("unknown server") << with([](CameraSource& c) { c.serverID = QUuid::createUuid(); })
                                        << "请选择可用的 go2rtc 服务器。" << CameraSource{};
        QTest::newRow("empty stream")
            << with([](CameraSource& c) { c.streamName = "  "; }) << "请填写高清流名称。" << CameraSource{};
        QTest::newRow("257 stream") << with([](CameraSource& c) { c.streamName = QString(257, u's'); })
                                    << "流名称格式不正确。" << CameraSource{};
        QTest::newRow("carriage return") << with([](CameraSource& c) { c.previewStreamName = "a\rb"; })
                                         << "流名称格式不正确。" << CameraSource{};
        QTest::newRow("paragraph separator")
            << with([](CameraSource& c) { c.streamName = QStringLiteral("a\u2029b"); })
            << "流名称格式不正确。" << CameraSource{};
        // Every line break, each on its own.
        for (const char16_t breaker : {u'\n', u'\v', u'\f', u'\u0085', u'\u2028'})
            QTest::addRow("line break U+%04X", unsigned(breaker)) << with([breaker](CameraSource& c) {
                c.streamName = QStringLiteral("a") + QChar(breaker) + u'b';
            }) << "流名称格式不正确。" << CameraSource{};
        QTest::newRow("bad direct address")
            << CameraSource{QUuid::createUuid(), "x", "", true, SourceKind::direct, {}, "", "",
                            "rtmp://cam",        ""}
            << "视频地址格式不正确，请填写完整地址。" << CameraSource{};

        // Limits count what is left after trimming, in user-perceived characters.
        const QString family = QStringLiteral("👨‍👩‍👧");
        for (const auto& [row, group] : {std::pair{"60-character group with blanks around",
                                                   QStringLiteral("  ") + QString(60, u'组') + " "},
                                         std::pair{"60 emoji families as group", family.repeated(60)}}) {
            CameraSource normal = go2rtcNormal;
            normal.group = group.trimmed();
            QTest::newRow(row) << with([&](CameraSource& c) { c.group = group; }) << "OK" << normal;
        }
        QTest::newRow("61 emoji families as group")
            << with([&](CameraSource& c) { c.group = family.repeated(61); }) << "分组名称不能超过 60 个字。"
            << CameraSource{};
        for (const auto& [row, stream] : {std::pair{"256 emoji families as stream", family.repeated(256)},
                                          std::pair{"256-character stream with blanks around",
                                                    QStringLiteral(" ") + QString(256, u's') + " "}}) {
            CameraSource normal = go2rtcNormal;
            normal.streamName = normal.previewStreamName = stream.trimmed();
            QTest::newRow(row) << with([&](CameraSource& c) { c.streamName = c.previewStreamName = stream; })
                               << "OK" << normal;
        }
        QTest::newRow("257 emoji families as preview stream")
            << with([&](CameraSource& c) { c.previewStreamName = family.repeated(257); })
            << "流名称格式不正确。" << CameraSource{};
        QTest::newRow("81-character title") << with([](CameraSource& c) { c.title = QString(81, u'门'); })
                                            << "摄像头名称不能超过 80 个字。" << CameraSource{};

        CameraSource longStream = with([](CameraSource& c) {
            c.streamName = QString(256, u's');
            c.previewStreamName = "";
        });
        CameraSource longStreamNormal = go2rtcNormal;
        longStreamNormal.streamName = QString(256, u's');
        longStreamNormal.previewStreamName = "";
        QTest::newRow("256 stream, empty preview") << longStream << "OK" << longStreamNormal;
    }
    void cameras() {
        QFETCH(CameraSource, input);
        QFETCH(QString, error);
        const QList<MonitorServer> servers{server("http://nas", "rtsp://nas")};
        CameraSource result;
        QCOMPARE(outcome([&] { result = SourceValidation::normalizedCamera(input, servers); }), error);
        if (error != QLatin1String("OK"))
            return;
        QTEST(result, "expected");
        QCOMPARE(SourceValidation::normalizedCamera(result, servers), result);
    }

    void missingServerIsItsOwnCase() {
        CameraSource c{QUuid::createUuid(), "t", "", true, SourceKind::go2rtc, {}, "s", "", "", ""};
        try {
            SourceValidation::normalizedCamera(c, {});
            QFAIL("accepted");
        } catch (const MonitorError& e) {
            QCOMPARE(e, MonitorError::missingServer());
        }
    }
};

QTEST_GUILESS_MAIN(TestSourceValidation)
#include "tst_sourcevalidation.moc"
