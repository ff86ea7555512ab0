// What the process around the players is set up with: which hardware decoders a session tries,
// and a terminal that stays quiet while tiles start.
#include "playback/cameraplayback.h"
#include "playback/playbackenvironment.h"
#include "playback/videohostview.h"
#include "playbacktestsupport.h"
#include "skiporfail.h"

#include <QFile>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <cstdio>
#include <unistd.h>

using namespace tavori;
using tavori::test::Cameras;

namespace {

// Sends the process's standard error into a file while it lives.
class CapturedStandardError {
public:
    // If the temporary file cannot open, standard error stays where it was, and saved_ stays -1 so
    // isOpen reports false.
    CapturedStandardError() {
        if (!file_.open())
            return;
        // Flushing first sends text already buffered in stdio to the real terminal, not into the
        // capture.
        std::fflush(stderr);
        // The duplicate keeps the terminal's descriptor alive so release can put it back.
        saved_ = dup(STDERR_FILENO);
        dup2(file_.handle(), STDERR_FILENO);
    }
    ~CapturedStandardError() { release(); }
    // Restores standard error once: after the first call saved_ is -1, so the destructor's later
    // call only rereads the file. The whole capture is read back from offset 0.
    QByteArray release() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            saved_ = -1;
        }
        file_.seek(0);
        return file_.readAll();
    }
    bool isOpen() const { return saved_ >= 0; }

private:
    QTemporaryFile file_;
    int saved_ = -1;
};

} // namespace

class PlaybackEnvironmentTest : public QObject {
    Q_OBJECT

private slots:
    // Runs after every test function and data row, so a driver path or name set by one row never
    // reaches the next row or the tile test.
    void cleanup() {
        qunsetenv("VDPAU_DRIVER_PATH");
        qunsetenv("VDPAU_DRIVER");
    }

    // The rows expect that a tracer library alone does not count as a driver. Unnamed, any other
    // libvdpau_*.so.1 enables the full set. Named, for example "nvidia", the driver counts only
    // when libvdpau_nvidia.so.1 is in the folder.
    void vdpauOnlyWhereADriverCanLoad_data() {
        QTest::addColumn<QStringList>("drivers");
        QTest::addColumn<QString>("named");
        QTest::addColumn<QByteArray>("decoders");
        const QByteArray all = "auto-copy-safe", withoutVdpau = "nvdec-copy,vaapi-copy";
        QTest::newRow("no driver at all") << QStringList() << QString() << withoutVdpau;
        QTest::newRow("only the tracer") << QStringList{"libvdpau_trace.so.1"} << QString() << withoutVdpau;
        QTest::newRow("a driver the X server may name")
            << QStringList{"libvdpau_trace.so.1", "libvdpau_radeonsi.so.1"} << QString() << all;
        QTest::newRow("the named driver is there")
            << QStringList{"libvdpau_nvidia.so.1"} << QStringLiteral("nvidia") << all;
        QTest::newRow("the named driver is missing")
            << QStringList{"libvdpau_radeonsi.so.1"} << QStringLiteral("nvidia") << withoutVdpau;
    }
    void vdpauOnlyWhereADriverCanLoad() {
        QFETCH(QStringList, drivers);
        QFETCH(QString, named);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        // Empty files are enough, since each row varies only which file names are present in the
        // folder.
        for (const QString& driver : drivers) {
            QFile file(folder.filePath(driver));
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        qputenv("VDPAU_DRIVER_PATH", folder.path().toLocal8Bit());
        // Left unset when the row names no driver, so only the files in the folder decide.
        if (!named.isEmpty())
            qputenv("VDPAU_DRIVER", named.toLocal8Bit());
        QTEST(playback::hardwareDecoding(), "decoders");
    }

    // Starting tiles on a machine without video drivers: the decoder probing must not reach the
    // terminal, from libmpv, the decoders or the driver libraries beneath them.
    void startingTilesWritesNothingToTheTerminal() {
        Cameras cameras({"front", "yard"});
        if (!cameras.isReady())
            TAVORI_SKIP_OR_FAIL(qPrintable("the NAS simulator does not run here: " + cameras.error()));
        QQuickWindow window;
        window.resize(640, 240);
        VideoHostView left(window.contentItem());
        left.setSize(QSizeF(320, 240));
        VideoHostView right(window.contentItem());
        right.setPosition(QPointF(320, 0));
        right.setSize(QSizeF(320, 240));
        window.show();

        // Capture starts only after the window is shown, so only output from starting,
        // reconnecting and stopping the players is checked.
        CapturedStandardError captured;
        QVERIFY(captured.isOpen());
        {
            CameraPlayback front, yard;
            left.bind(&front);
            right.bind(&yard);
            front.start(cameras.url("front"));
            yard.start(cameras.url("yard"));
            QTRY_COMPARE_WITH_TIMEOUT(front.phase(), PlaybackPhase::Playing, 20000);
            QTRY_COMPARE_WITH_TIMEOUT(yard.phase(), PlaybackPhase::Playing, 20000);
            // A reconnect starts a session again, and with it the probing.
            front.reconnect();
            QTRY_COMPARE_WITH_TIMEOUT(front.phase(), PlaybackPhase::Playing, 20000);
            left.unbind();
            right.unbind();
        }
        QVERIFY(CameraPlayback::waitForRetiredHandles(20000));
        // Releasing only after the wait means anything written while retired handles finish still
        // counts against the test.
        const QByteArray written = captured.release();
        // The captured text itself becomes the failure message.
        QVERIFY2(written.isEmpty(), written.constData());
    }
};

TAVORI_PLAYBACK_TEST_MAIN(PlaybackEnvironmentTest)
#include "tst_playbackenvironment.moc"
