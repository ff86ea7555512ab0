// The window as a desktop's window manager sees it: its title, and the single-camera view that
// fills the screen and gives the window back as it was. On an X server of the test's own with
// openbox, which carries out full screen and maximise requests (EWMH) as desktops do.
#include "../app/screenfixture.h"

#include "playback/cameraplayback.h"
#include "playback/playbackenvironment.h"
#include "privatexserver.h"
#include "skiporfail.h"

#include <QGuiApplication>
#include <QProcess>
#include <QQuickStyle>
#include <QRegularExpression>
#include <QScreen>
#include <QStandardPaths>

#include <csignal>
#include <cstdlib>
#include <unistd.h>

using namespace tavori;
using namespace tavori::testing;

namespace {

QString run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(10000) || process.exitCode() != 0)
        return {};
    return QString::fromUtf8(process.readAllStandardOutput());
}

// A 1920 × 1080 X server of this test alone, with openbox managing its windows.
class PrivateDisplay {
public:
    static constexpr QSize screenSize{1920, 1080};

    PrivateDisplay() {
        if (QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty())
            return;
        xvfb_ = startPrivateXServer();
        if (!xvfb_)
            return;
        wm_ = spawnQuiet({"openbox", "--sm-disable"});
        // Up once it names itself on the root window, as EWMH asks of a window manager.
        for (int i = 0; wm_ && i < 100 && !managed(); ++i)
            usleep(100 * 1000);
        if (!managed()) {
            endProcess(wm_);
            wm_ = 0;
        }
    }
    ~PrivateDisplay() {
        endProcess(wm_);
        endProcess(xvfb_);
    }
    static bool hasWindowManager() { return instance && instance->wm_ > 0; }

    static inline PrivateDisplay* instance = nullptr;

private:
    static bool managed() {
        return run(QStringLiteral("xprop"), {"-root", "_NET_SUPPORTING_WM_CHECK"}).contains("window id");
    }

    pid_t xvfb_ = 0;
    pid_t wm_ = 0;
};

// Where the window's own area is on the screen, as the X server has it.
QRect onScreen(QWindow* window) {
    const QString info = run(QStringLiteral("xwininfo"), {"-id", QString::number(window->winId())});
    const auto field = [&](const QString& name) {
        const QRegularExpressionMatch match =
            QRegularExpression(QRegularExpression::escape(name) + QStringLiteral(":\\s+(-?\\d+)"))
                .match(info);
        return match.hasMatch() ? match.captured(1).toInt() : -1;
    };
    return {field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")};
}

QString xProperty(QWindow* window, const QString& name) {
    return run(QStringLiteral("xprop"), {"-id", QString::number(window->winId()), name}).trimmed();
}

QString screenshotPath(const QString& name) {
    return qEnvironmentVariable("TAVORI_BUILD_DIR", QDir::currentPath()) + QLatin1Char('/') + name;
}

// The whole screen, window manager's frame and title included.
void saveScreen(const QString& name) {
    QTest::qWait(300);
    QGuiApplication::primaryScreen()->grabWindow(0).save(screenshotPath(name));
}

QString rect(const QRect& r) {
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

} // namespace

class TestDesktopWindow : public QObject {
    Q_OBJECT

    static bool startManaged(ScreenFixture& f) {
        f.followWindows = true;
        if (!f.start(1))
            return false;
        // Managed: the window manager has framed it.
        return QTest::qWaitFor([&] { return !f.window->frameMargins().isNull(); }, 10000);
    }

private slots:
    void init() {
        if (!PrivateDisplay::hasWindowManager())
            TAVORI_SKIP_OR_FAIL("no window manager with full screen (openbox) on this machine");
    }

    // The window manager and the task bar show the application's name.
    void titledWindow() {
        ScreenFixture f;
        QVERIFY(startManaged(f));
        const QString title = QStringLiteral("Orvane 监控");
        QCOMPARE(f.window->title(), title);
        QTRY_COMPARE(xProperty(f.window, QStringLiteral("_NET_WM_NAME")),
                     QStringLiteral("_NET_WM_NAME(UTF8_STRING) = \"%1\"").arg(title));
        saveScreen(QStringLiteral("desktop-titled-window.png"));
    }

    void singleCameraFillsTheScreen_data() {
        QTest::addColumn<bool>("maximised");
        QTest::newRow("normal window") << false;
        QTest::newRow("maximised window") << true;
    }
    void singleCameraFillsTheScreen() {
        QFETCH(bool, maximised);
        ScreenFixture f;
        QVERIFY(startManaged(f));
        if (maximised) {
            f.window->showMaximized();
            QTRY_VERIFY_WITH_TIMEOUT(
                xProperty(f.window, "_NET_WM_STATE").contains("_NET_WM_STATE_MAXIMIZED_VERT"), 10000);
        } else {
            // Somewhere a window manager would not put it by itself.
            f.window->setGeometry(QRect(150, 120, 1100, 700));
            QTRY_VERIFY_WITH_TIMEOUT(onScreen(f.window).size() == QSize(1100, 700), 10000);
        }
        f.window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(f.window));
        QTest::qWait(300);
        const QRect before = onScreen(f.window);
        QVERIFY(before.isValid());
        QVERIFY(before.size() != PrivateDisplay::screenSize);

        f.addServer(QStringLiteral("pw"));
        f.clock->advance(RootViewModel::catalogInterval);
        QTRY_COMPARE_WITH_TIMEOUT(f.wall().visibleCount(), 1, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(f.item("monitor.focus." + cameraID(1)), 10000);
        QVERIFY(f.click("monitor.focus." + cameraID(1)));
        QTRY_VERIFY(f.item("monitor.singleFullscreen." + cameraID(1)));
        QVERIFY(f.click("monitor.singleFullscreen." + cameraID(1)));
        QTRY_VERIFY(f.item("singleCamera.content"));

        // The camera has the screen, through the window manager.
        QTRY_VERIFY_WITH_TIMEOUT(xProperty(f.window, "_NET_WM_STATE").contains("_NET_WM_STATE_FULLSCREEN"),
                                 10000);
        QTRY_COMPARE_WITH_TIMEOUT(onScreen(f.window), QRect(QPoint(0, 0), PrivateDisplay::screenSize), 10000);
        QTRY_COMPARE(f.item("singleCamera.content")->size(), QSizeF(PrivateDisplay::screenSize));
        if (!maximised) {
            QVERIFY(f.click("singleCamera.stream"));
            CameraPlayback* player = f.wall().single()->player();
            QVERIFY(player);
            QTRY_COMPARE_WITH_TIMEOUT(player->phase(), PlaybackPhase::Playing, 30000);
            QTRY_VERIFY_WITH_TIMEOUT(player->displayedVideoFrames() > 5, 20000);
            saveScreen(QStringLiteral("desktop-single-fullscreen.png"));
        }

        // Escape closes the view: the window is back where and as it was.
        QTest::keyClick(f.window, Qt::Key_Escape);
        QTRY_VERIFY(!f.wall().single());
        QTRY_VERIFY_WITH_TIMEOUT(!xProperty(f.window, "_NET_WM_STATE").contains("_NET_WM_STATE_FULLSCREEN"),
                                 10000);
        QTRY_VERIFY2_WITH_TIMEOUT(onScreen(f.window) == before,
                                  qPrintable(rect(onScreen(f.window)) + " " + rect(before)), 10000);
        QCOMPARE(xProperty(f.window, "_NET_WM_STATE").contains("_NET_WM_STATE_MAXIMIZED_VERT"), maximised);
        QCOMPARE(f.window->visibility(), maximised ? QWindow::Maximized : QWindow::Windowed);

        // The wall's own full screen stays inside the window.
        f.wall().enterFullscreen();
        QTRY_VERIFY(f.item("monitor.exitFullscreen"));
        QTest::qWait(300);
        QCOMPARE(onScreen(f.window), before);
        QVERIFY(!xProperty(f.window, "_NET_WM_STATE").contains("_NET_WM_STATE_FULLSCREEN"));
    }
};

int main(int argc, char* argv[]) {
    PrivateDisplay display;
    PrivateDisplay::instance = &display;
    tavori::playback::prepareBeforeApplication();
    QGuiApplication app(argc, argv);
    tavori::playback::prepareAfterApplication();
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    TestDesktopWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_desktopwindow.moc"
