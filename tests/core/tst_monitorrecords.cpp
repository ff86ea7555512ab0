#include "core/monitorerror.h"
#include "core/monitorrecords.h"

#include "platform/strictjson.h"

#include <QJsonDocument>
#include <QTest>

using namespace tavori;

class TestMonitorRecords : public QObject {
    Q_OBJECT

private slots:
    void directCameraHasNoServerKey() {
        const CameraSource camera{QUuid::createUuid(), "t", "", true, SourceKind::direct, {}, "", "",
                                  "rtsp://c",          "u"};
        const QJsonObject object = toJson(camera);
        QVERIFY(!object.contains(QStringLiteral("serverID")));
        QCOMPARE(object.value(QStringLiteral("id")).toString(), json::uuidText(camera.id));
        QCOMPARE(cameraSourceFromJson(object), camera);
    }

    void roundTripsWithUpperCaseIds() {
        const QUuid server = QUuid::createUuid();
        const CameraSource camera{
            QUuid::createUuid(), "门", "组", false, SourceKind::go2rtc, server, "s", "p", "", ""};
        const QJsonObject object = toJson(camera);
        QCOMPARE(object.value(QStringLiteral("serverID")).toString(), json::uuidText(server));
        QVERIFY(object.value(QStringLiteral("serverID")).toString() ==
                object.value(QStringLiteral("serverID")).toString().toUpper());
        QCOMPARE(cameraSourceFromJson(object), camera);
        const MonitorServer s{server, "n", "http://h", "rtsp://h", "u"};
        QCOMPARE(monitorServerFromJson(toJson(s)), s);
    }

    void refusesBadCameraJson_data() {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<int>("kind");
        const QByteArray base =
            R"("id":"6F1C2A3B-0000-4000-8000-000000000001","title":"t","group":"","streamName":"",)"
            R"("previewStreamName":"","directURL":"rtsp://c","username":"")";
        QTest::newRow("unknown kind")
            << "{" + base + R"(,"enabled":true,"kind":"rtsp"})" << int(DecodingError::Kind::format);
        QTest::newRow("number for bool")
            << "{" + base + R"(,"enabled":1,"kind":"direct"})" << int(DecodingError::Kind::format);
        QTest::newRow("missing kind")
            << "{" + base + R"(,"enabled":true})" << int(DecodingError::Kind::missing);
        QTest::newRow("braced uuid")
            << QByteArray(R"({"id":"{6F1C2A3B-0000-4000-8000-000000000001}","title":"t","group":"",)"
                          R"("streamName":"","previewStreamName":"","directURL":"","username":"",)"
                          R"("enabled":true,"kind":"direct"})")
            << int(DecodingError::Kind::format);
    }
    void refusesBadCameraJson() {
        QFETCH(QByteArray, json);
        QFETCH(int, kind);
        try {
            cameraSourceFromJson(QJsonDocument::fromJson(json).object());
            QFAIL("decoded");
        } catch (const DecodingError& e) {
            QCOMPARE(int(e.kind), kind);
        }
    }

    void acceptsNullOrAbsentServer() {
        const QByteArray json =
            R"({"id":"6f1c2a3b-0000-4000-8000-000000000001","title":"t","group":"","enabled":true,)"
            R"("kind":"direct","serverID":null,"streamName":"","previewStreamName":"",)"
            R"("directURL":"rtsp://c","username":""})";
        const CameraSource camera = cameraSourceFromJson(QJsonDocument::fromJson(json).object());
        QVERIFY(!camera.serverID);
        QCOMPARE(json::uuidText(camera.id), QStringLiteral("6F1C2A3B-0000-4000-8000-000000000001"));
    }

    void equalityIsFieldWise() {
        const MonitorServer a{QUuid::createUuid(), "n", "http://h", "rtsp://h", "u"};
        MonitorServer b = a;
        b.username = "v";
        QVERIFY(a != b);
        const CameraSource c{QUuid::createUuid(), "t", "", true, SourceKind::direct, {}, "", "",
                             "rtsp://c",          ""};
        CameraSource d = c;
        d.enabled = false;
        QVERIFY(c != d);
    }

    void errorTexts_data() {
        QTest::addColumn<int>("which");
        QTest::addColumn<QString>("text");
        QTest::newRow("404") << 0 << "服务器返回 HTTP 404，请检查地址和服务状态。";
        QTest::newRow("10000") << 1 << "服务器返回 HTTP 10000，请检查地址和服务状态。";
        QTest::newRow("credential") << 2 << "无法访问安全保存的密码，请重新输入后重试。";
        QTest::newRow("validation") << 3 << "原文";
        QTest::newRow("auth") << 4 << "服务器拒绝了账号或密码，请检查登录信息。";
        QTest::newRow("response") << 5 << "服务器响应格式不正确，请检查管理 API 地址。";
    }
    void errorTexts() {
        QFETCH(int, which);
        const MonitorError errors[] = {
            MonitorError::httpStatus(404),          MonitorError::httpStatus(10000),
            MonitorError::credential("-1"),         MonitorError::validation("原文"),
            MonitorError::authenticationRequired(), MonitorError::invalidResponse()};
        QTEST(errors[which].errorDescription(), "text");
        QTEST(localizedDescription(std::make_exception_ptr(errors[which])), "text");
    }

    void credentialErrorsShowOneTextButDiffer() {
        const auto a = MonitorError::credential("-25300"), b = MonitorError::credential("4");
        QCOMPARE(a.errorDescription(), b.errorDescription());
        QVERIFY(!(a == b));
        QVERIFY(a == MonitorError::credential("-25300"));
    }
};

QTEST_GUILESS_MAIN(TestMonitorRecords)
#include "tst_monitorrecords.moc"
