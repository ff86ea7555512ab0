// The moving picture the demo asks for: it changes from one second to the next on main and
// preview streams alike, and it is not the still picture the orientation tests read back.

#include "nassimprocess.h"
#include "skiporfail.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>
#include <QTest>

using tavori::nassim::NasSimProcess;

namespace {

// ffmpeg decoding the first frame and the one a second later, both as RGB, one after the other.
QByteArray twoFrames(const QString& url, int fps, QByteArray* errors) {
    QProcess ffmpeg;
    // The select filter keeps frame 0 and frame n equal to fps, which is one second later.
    // Passthrough passes frames with their own timestamps instead of duplicating or dropping them
    // to fit a constant rate, so two frames is the whole output.
    ffmpeg.start("ffmpeg", {"-v", "error", "-rtsp_transport", "tcp", "-i", url, "-vf",
                            QStringLiteral("select=eq(n\\,0)+eq(n\\,%1)").arg(fps), "-fps_mode",
                            "passthrough", "-frames:v", "2", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    // After 20 s the function goes on with whatever output has arrived. A short result then fails
    // the size check in moves, with stderr as the message.
    ffmpeg.waitForFinished(20000);
    *errors = ffmpeg.readAllStandardError();
    return ffmpeg.readAllStandardOutput();
}

// Gives the average absolute difference per byte over a's length, so b must be at least as long.
// For example, bytes 10,20 against 14,20 sum to 4 and average 2.
double meanDifference(QByteArrayView a, QByteArrayView b) {
    qint64 sum = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        sum += qAbs(int(uchar(a[i])) - int(uchar(b[i])));
    return double(sum) / double(a.size());
}

// at is the byte offset of an RGB triple. Each channel may differ from the wanted value by up to
// 40, which leaves room for colour drift from compression.
bool near(QByteArrayView frame, qsizetype at, int r, int g, int b) {
    return qAbs(uchar(frame[at]) - r) <= 40 && qAbs(uchar(frame[at + 1]) - g) <= 40 &&
           qAbs(uchar(frame[at + 2]) - b) <= 40;
}

} // namespace

class NasSimPictureTest : public QObject {
    Q_OBJECT

    static constexpr int fps = 10;
    NasSimProcess sim;
    // The seed file is kept as a member so that it lives as long as the simulator that reads it.
    QTemporaryFile seed;

private slots:
    void initTestCase() {
        if (QStandardPaths::findExecutable("ffmpeg").isEmpty())
            TAVORI_SKIP_OR_FAIL("ffmpeg is not installed");
        QVERIFY(seed.open());
        seed.write(R"({"user":"admin","password":"pw","cameras":[
            {"id":"D74EED68-B63A-4696-86E3-040B81277581","title":"门口 🚪","streamName":"front","previewStreamName":"front_sub"}]})");
        seed.flush();
        QString error;
        // The sizes match the rows in moves_data. fps sets the simulator's rate and also which
        // frame twoFrames picks as the one a second later.
        QVERIFY2(sim.start({"--seed", seed.fileName(), "--picture", "moving", "--size", "320x180",
                            "--preview-size", "160x90", "--fps", QString::number(fps)},
                           &error),
                 qPrintable(error));
    }

    void moves_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::newRow("main") << "front" << 320 << 180;
        QTest::newRow("preview") << "front_sub" << 160 << 90;
    }
    void moves() {
        QFETCH(QString, name);
        QFETCH(int, width);
        QFETCH(int, height);
        QByteArray errors;
        const QByteArray frames =
            twoFrames(sim.rtspBase().replace("rtsp://", "rtsp://admin:pw@") + "/" + name, fps, &errors);
        // For the main stream this is 320*180*3 = 172800 bytes, so both frames together must be
        // 345600 bytes.
        const qsizetype size = qsizetype(width) * height * 3;
        QVERIFY2(frames.size() == 2 * size, errors.constData());
        const QByteArrayView first(frames.constData(), size), later(frames.constData() + size, size);
        // Two frames of a moving picture must differ on average by more than 4 per byte.
        QVERIFY2(meanDifference(first, later) > 4, "the picture stood still for a second");
        // These are the middle columns of the rows a quarter and three quarters down. For the main
        // stream, upper is (45*320+160)*3 = 43680 and lower is (135*320+160)*3 = 130080.
        const qsizetype upper = (qsizetype(height / 4) * width + width / 2) * 3,
                        lower = (qsizetype(height * 3 / 4) * width + width / 2) * 3;
        // This rules out the still picture, which is red over blue, as the RTSP test reads it.
        QVERIFY(!(near(first, upper, 255, 0, 0) && near(first, lower, 0, 0, 255)));
    }

    void refusesAnUnknownPicture() {
        NasSimProcess other;
        QString error;
        // --no-rtsp means this check needs no server. The start call must fail on the unknown
        // picture name alone.
        QVERIFY(!other.start({"--picture", "moving-ish", "--no-rtsp"}, &error));
        QVERIFY2(error.contains("--picture takes still or moving"), qPrintable(error));
    }
};

QTEST_GUILESS_MAIN(NasSimPictureTest)
#include "tst_nassim_picture.moc"
