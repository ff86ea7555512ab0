// The simulator's cameras as the player's demuxer sees them: ffmpeg reads the picture,
// the credentials, a stall, a drop and the mounts that follow the catalog.

#include "nassimprocess.h"
#include "skiporfail.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QTest>

using tavori::nassim::NasSimProcess;

namespace {

struct Rgb {
    int r, g, b;
};

// Each channel may be off by up to 40, which allows for colours shifted by encoding and decoding.
bool near(Rgb pixel, Rgb want) {
    return qAbs(pixel.r - want.r) <= 40 && qAbs(pixel.g - want.g) <= 40 && qAbs(pixel.b - want.b) <= 40;
}

// ffmpeg decoding one frame (the `skip`-th) to RGB on stdout.
struct Grab {
    // The value stays -1 when ffmpeg did not exit normally, for example after a crash.
    int exitCode = -1;
    QByteArray frame;
    QByteArray errors;
};

Grab grab(const QString& url, const QString& transport, int skip = 0) {
    QProcess ffmpeg;
    QStringList args{"-v", "error", "-rtsp_transport", transport, "-i", url};
    // gte(n,skip) drops every frame before frame skip, so the one frame written is that frame. For
    // example, skip 30 gives the 31st frame.
    if (skip > 0)
        args << "-vf" << QStringLiteral("select=gte(n\\,%1)").arg(skip);
    args << "-frames:v"
         << "1"
         << "-f"
         << "rawvideo"
         << "-pix_fmt"
         << "rgb24"
         << "-";
    ffmpeg.start("ffmpeg", args);
    ffmpeg.waitForFinished(20000);
    return {ffmpeg.exitStatus() == QProcess::NormalExit ? ffmpeg.exitCode() : -1,
            ffmpeg.readAllStandardOutput(), ffmpeg.readAllStandardError()};
}

Rgb pixel(const QByteArray& frame, int width, int x, int y) {
    // Gives the byte offset of pixel (x, y) in packed RGB. For example, x=320, y=90 at width 640
    // gives (57600+320)*3 = 173760.
    const qsizetype at = (qsizetype(y) * width + x) * 3;
    return {uchar(frame[at]), uchar(frame[at + 1]), uchar(frame[at + 2])};
}

} // namespace

class NasSimRtspTest : public QObject {
    Q_OBJECT

    NasSimProcess sim;
    QTemporaryFile seed;

    // The default credentials match the seed. An empty QString gives a URL with no credentials at
    // all.
    QString url(const QString& name, const QString& credentials = QStringLiteral("admin:pw@")) const {
        return QStringLiteral("rtsp://") + credentials + QStringLiteral("127.0.0.1:%1/").arg(sim.rtspPort()) +
               name;
    }
    // Returns an empty object when no stream of that name is listed, and mountsFollowTheCatalog
    // checks for exactly that.
    QJsonObject streamStatus(const QString& name) const {
        for (const QJsonValue& s : sim.control("GET", "/streams").json().value("streams").toArray()) {
            if (s.toObject().value("name").toString() == name)
                return s.toObject();
        }
        return {};
    }

private slots:
    void initTestCase() {
        if (QStandardPaths::findExecutable("ffmpeg").isEmpty())
            TAVORI_SKIP_OR_FAIL("ffmpeg is not installed");
        QVERIFY(seed.open());
        seed.write(R"({"user":"admin","password":"pw","cameras":[
            {"id":"D74EED68-B63A-4696-86E3-040B81277581","title":"门口","streamName":"front","previewStreamName":"front sub"}]})");
        seed.flush();
        QString error;
        QVERIFY2(
            sim.start({"--seed", seed.fileName(), "--size", "640x360", "--preview-size", "320x180"}, &error),
            qPrintable(error));
        QVERIFY(sim.rtspPort() != 0);
    }
    // init runs before every test function, so each one starts from sim.reset() rather than from
    // the stall, drop, credentials or cameras the previous test left behind.
    void init() { sim.reset(); }

    void showsRedOverBlue_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("transport");
        QTest::addColumn<int>("skip");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::newRow("main, first frame, tcp") << "front"
                                                << "tcp" << 0 << 640 << 360;
        // A frame 30 frames in must show the same split as the first one.
        QTest::newRow("main, later frame, tcp") << "front"
                                                << "tcp" << 30 << 640 << 360;
        QTest::newRow("main, udp") << "front"
                                   << "udp" << 0 << 640 << 360;
        QTest::newRow("preview with a blank in its name") << "front%20sub"
                                                          << "tcp" << 0 << 320 << 180;
    }
    void showsRedOverBlue() {
        QFETCH(QString, name);
        QFETCH(QString, transport);
        QFETCH(int, skip);
        QFETCH(int, width);
        QFETCH(int, height);
        const Grab result = grab(url(name), transport, skip);
        QVERIFY2(result.exitCode == 0, result.errors.constData());
        QCOMPARE(result.frame.size(), qsizetype(width) * height * 3);
        // The columns are near the left edge, in the middle and near the right edge.
        for (const int x : {2, width / 2, width - 3}) {
            QVERIFY(near(pixel(result.frame, width, x, height / 4), {255, 0, 0}));
            // The rows 4 pixels either side of height/2 check where red turns to blue. At height
            // 360 these are row 176, which must be red, and row 184, which must be blue.
            QVERIFY(near(pixel(result.frame, width, x, height / 2 - 4), {255, 0, 0}));
            QVERIFY(near(pixel(result.frame, width, x, height / 2 + 4), {0, 0, 255}));
            QVERIFY(near(pixel(result.frame, width, x, height * 3 / 4), {0, 0, 255}));
        }
    }

    void asksForTheApiCredentials() {
        Grab result = grab(url("front", "admin:wrong@"), "tcp");
        QVERIFY(result.exitCode != 0);
        QVERIFY2(result.errors.contains("401"), result.errors.constData());
        // A URL without any credentials is refused as well.
        QVERIFY(grab(url("front", QString()), "tcp").exitCode != 0);
        // New credentials apply to RTSP at once; empty ones ask for none.
        QCOMPARE(sim.control("POST", "/auth", {{"user", ""}, {"password", ""}}).status, 200);
        // After empty credentials are posted, the same credential-less URL must now play.
        result = grab(url("front", QString()), "tcp");
        QVERIFY2(result.exitCode == 0, result.errors.constData());
    }

    void stallsAndResumes() {
        QProcess ffmpeg;
        ffmpeg.start("ffmpeg", {"-v", "error", "-rtsp_transport", "tcp", "-i", url("front"), "-vf",
                                "scale=16:8", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
        // Scaling to 16x8 gray makes each frame 128 bytes, so 128*10 bytes means ten frames have
        // arrived.
        QTRY_VERIFY_WITH_TIMEOUT(ffmpeg.bytesAvailable() >= 128 * 10, 15000);
        QCOMPARE(streamStatus("front").value("clients").toInt(), 1);
        QCOMPARE(sim.stream("front", "stall").status, 200);
        QCOMPARE(streamStatus("front").value("state").toString(), QStringLiteral("stalled"));
        // Frames sent before the stall may still arrive, so they are read and thrown away before
        // the measurement.
        QTest::qWait(500); // frames already on their way
        ffmpeg.readAll();
        QTest::qWait(1500);
        // Over the next 1.5 s, at most two frames' worth of bytes is tolerated.
        QVERIFY2(ffmpeg.readAll().size() <= 128 * 2, "frames kept coming while stalled");
        // A stall keeps the connection open: ffmpeg is still running and is still counted as a
        // client.
        QCOMPARE(ffmpeg.state(), QProcess::Running);
        QCOMPARE(streamStatus("front").value("clients").toInt(), 1);
        QCOMPARE(sim.stream("front", "resume").status, 200);
        QTRY_VERIFY_WITH_TIMEOUT(ffmpeg.bytesAvailable() >= 128 * 10, 10000);
        ffmpeg.kill();
        ffmpeg.waitForFinished();
    }

    void dropsEveryViewerAndStaysDown() {
        QProcess first, second;
        for (QProcess* p : {&first, &second})
            p->start("ffmpeg",
                     {"-v", "error", "-rtsp_transport", "tcp", "-i", url("front"), "-f", "null", "-"});
        // Both viewers must be counted before the drop, or it might hit only one of them.
        QTRY_COMPARE_WITH_TIMEOUT(streamStatus("front").value("clients").toInt(), 2, 15000);
        QCOMPARE(sim.stream("front", "drop").status, 200);
        QVERIFY(first.waitForFinished(10000));
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(streamStatus("front").value("state").toString(), QStringLiteral("down"));
        const Grab whileDown = grab(url("front"), "tcp");
        QVERIFY(whileDown.exitCode != 0);
        // While the stream is down its mount answers 404, which is different from the 401 for
        // wrong credentials.
        QVERIFY2(whileDown.errors.contains("404"), whileDown.errors.constData());
        QCOMPARE(sim.stream("front", "resume").status, 200);
        QCOMPARE(grab(url("front"), "tcp").exitCode, 0);
        // Dropping a stream name that does not exist is refused with 404.
        QCOMPARE(sim.stream("nothing", "drop").status, 404);
    }

    void mountsFollowTheCatalog() {
        const QString id = QStringLiteral("0F0E0D0C-0B0A-4908-8706-050403020100");
        QCOMPARE(sim.putCamera(id, {{"title", "Side"}, {"sourceURL", "rtsp://cam.local/1"}}).status, 200);
        // The test expects the mount name to be cam_ followed by the camera id's first eight hex
        // digits in lower case.
        const QString assigned = QStringLiteral("cam_0f0e0d0c");
        QCOMPARE(grab(url(assigned), "tcp").exitCode, 0);
        QCOMPARE(sim.removeCamera(id).status, 200);
        QVERIFY(grab(url(assigned), "tcp").exitCode != 0);
        // After the camera is removed, the mount is gone from the /streams listing as well as from
        // RTSP.
        QVERIFY(streamStatus(assigned).isEmpty());
    }
};

QTEST_GUILESS_MAIN(NasSimRtspTest)
#include "tst_nassim_rtsp.moc"
