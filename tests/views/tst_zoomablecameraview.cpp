// The zoomable full-screen view in a real window, with a real stream where the video size matters.
#include "../playback/playbacktestsupport.h"
#include "playback/cameraplayback.h"
#include "playback/videohostview.h"
#include "skiporfail.h"
#include "views/accessibleactions.h"
#include "views/zoomablecameraview.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QDeadlineTimer>

#include <QQuickWindow>
#include <QScreen>
#include <QSignalSpy>
#include <QStyleHints>
#include <QTest>
#include <QTimer>
#include <QWheelEvent>

using namespace tavori;

namespace {

void wheel(QQuickWindow* window, QPointF at, QPoint angle, Qt::KeyboardModifiers modifiers = {}) {
    QWheelEvent event(at, window->mapToGlobal(at), QPoint(), angle, Qt::NoButton, modifiers,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(window, &event);
}

// The cameras show red over blue.
bool isRed(QColor c) {
    return c.red() > 200 && c.green() < 60 && c.blue() < 60;
}
bool isBlue(QColor c) {
    return c.blue() > 200 && c.red() < 60 && c.green() < 60;
}

// What the X server shows of the window, and what Qt Quick draws when asked for a picture of it.
struct Shots {
    QImage screen;
    QImage grab;
};
Shots shoot(QQuickWindow* window) {
    return {window->screen()->grabWindow(window->winId()).toImage(), window->grabWindow()};
}

// Red at `red`, blue at `blue`, in both shots.
bool shows(const Shots& shots, QPoint red, QPoint blue) {
    for (const QImage& image : {shots.screen, shots.grab})
        if (image.isNull() || !isRed(image.pixelColor(red)) || !isBlue(image.pixelColor(blue)))
            return false;
    return true;
}

bool redAt(const Shots& shots, QPoint point) {
    return !shots.screen.isNull() && !shots.grab.isNull() && isRed(shots.screen.pixelColor(point)) &&
           isRed(shots.grab.pixelColor(point));
}

// Waits for `shown` in real time. QTRY counts its steps, not the time a shot takes, which under a
// sanitizer is many steps: its 20 s could last minutes while a stalled stream meets the player's
// stall rule.
template <typename Shown>
bool within(int ms, Shown shown) {
    const QDeadlineTimer deadline(ms);
    while (!shown()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(50);
    }
    return true;
}

} // namespace

class ZoomableCameraViewTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        window_ = std::make_unique<QQuickWindow>();
        window_->resize(1600, 900);
        view_ = new ZoomableCameraView(window_->contentItem());
        view_->setSize(QSizeF(1600, 900));
        window_->show();
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    }
    void cleanup() { window_.reset(); }

    void fitsAtOneTimesWithoutAVideoSize() {
        CameraPlayback player;
        view_->setPlayback(&player);
        layOut();
        QCOMPARE(view_->videoHost()->size(), QSizeF(1600, 900));
        QCOMPARE(player.hostView(), view_->videoHost());
        QCOMPARE(view_->zoomScale(), 1.0);
        QCOMPARE(view_->accessibleValue(), QStringLiteral("100%"));
        QCOMPARE(view_->objectName(), QStringLiteral("singleCamera.video"));
        QCOMPARE(view_->accessibleLabel(),
                 QStringLiteral("摄像头画面，可双指缩放，放大后拖动查看，双击复位"));
    }

    // The plain wheel zooms as a pinch does; Ctrl changes nothing.
    void zoomStaysWithinOneAndSixTimes_data() {
        QTest::addColumn<int>("wheelSteps");
        QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
        QTest::addColumn<QString>("value");
        QTest::newRow("in a little") << 1 << Qt::KeyboardModifiers() << QStringLiteral("125%");
        QTest::newRow("in a little with Ctrl")
            << 1 << Qt::KeyboardModifiers(Qt::ControlModifier) << QStringLiteral("125%");
        QTest::newRow("beyond six") << 20 << Qt::KeyboardModifiers() << QStringLiteral("600%");
        QTest::newRow("below one") << -5 << Qt::KeyboardModifiers() << QStringLiteral("100%");
    }
    void zoomStaysWithinOneAndSixTimes() {
        QFETCH(int, wheelSteps);
        QFETCH(Qt::KeyboardModifiers, modifiers);
        QFETCH(QString, value);
        CameraPlayback player;
        view_->setPlayback(&player);
        layOut();
        QCOMPARE(view_->videoHost()->size(), QSizeF(1600, 900));
        QSignalSpy zoomed(view_, &ZoomableCameraView::zoomed);
        for (int i = 0; i < std::abs(wheelSteps); ++i)
            wheel(window_.get(), QPointF(800, 450), QPoint(0, wheelSteps > 0 ? 120 : -120), modifiers);
        QCOMPARE(view_->accessibleValue(), value);
        // Zoom scales the host; the surface keeps its fitted size.
        QCOMPARE(view_->videoHost()->size(), QSizeF(1600, 900));
        QCOMPARE(view_->videoHost()->scale(), view_->zoomScale());
        QCOMPARE(player.surfaceFrame(), QRectF(0, 0, 1600, 900));
        if (wheelSteps > 0)
            QTRY_VERIFY(!zoomed.isEmpty());
    }

    void zoomKeepsThePointUnderTheCursor() {
        CameraPlayback player;
        view_->setPlayback(&player);
        layOut();
        QCOMPARE(view_->videoHost()->size(), QSizeF(1600, 900));
        // Two notches of 1.25 and a smooth-scrolling remainder: 1.25^3 in all.
        wheel(window_.get(), QPointF(400, 300), QPoint(0, 240));
        wheel(window_.get(), QPointF(400, 300), QPoint(0, 120));
        QCOMPARE(view_->accessibleValue(), QStringLiteral("195%"));
        // The percentage is rounded to the nearest whole one.
        view_->zoomAbout(1.237, QPointF(400, 300));
        QCOMPARE(view_->accessibleValue(), QStringLiteral("124%"));
        view_->zoomAbout(2, QPointF(400, 300));
        const QPointF inHost = view_->videoHost()->mapFromItem(view_, QPointF(400, 300));
        QCOMPARE(inHost, QPointF(400, 300));
        // A sideways scroll pans while zoomed.
        const qreal before = view_->contentOffset().x();
        wheel(window_.get(), QPointF(400, 300), QPoint(-120, 0));
        QCOMPARE(view_->contentOffset().x(), before + 60);
        wheel(window_.get(), QPointF(400, 300), QPoint(120, 0));
        QCOMPARE(view_->contentOffset().x(), before);
        // Zoomed content can be dragged; at 1x it stays put.
        QTest::mousePress(window_.get(), Qt::LeftButton, {}, QPoint(800, 450));
        for (int x = 800; x >= 700; x -= 20)
            QTest::mouseMove(window_.get(), QPoint(x, 450));
        QTest::mouseRelease(window_.get(), Qt::LeftButton, {}, QPoint(700, 450));
        QCOMPARE(view_->contentOffset().x(), 400 + 100.0);
    }

    void doubleTapResetsAndSingleTapWaits() {
        CameraPlayback player;
        view_->setPlayback(&player);
        layOut();
        QCOMPARE(view_->videoHost()->size(), QSizeF(1600, 900));
        QSignalSpy taps(view_, &ZoomableCameraView::tapped);
        view_->zoomAbout(3, QPointF(800, 450));
        QCOMPARE(view_->accessibleValue(), QStringLiteral("300%"));
        QTest::mouseDClick(window_.get(), Qt::LeftButton, {}, QPoint(800, 450));
        QCOMPARE(view_->accessibleValue(), QStringLiteral("100%"));
        QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 200);
        QCOMPARE(taps.count(), 0);

        QTest::mouseClick(window_.get(), Qt::LeftButton, {}, QPoint(800, 450));
        QCOMPARE(taps.count(), 0);
        QTRY_COMPARE(taps.count(), 1);
    }

    // A pinch that follows a tap within the double-tap interval is a pinch, not a tap as well:
    // the controls do not toggle under the user's fingers.
    void pinchAfterATapIsNoTap() {
        CameraPlayback player;
        view_->setPlayback(&player);
        layOut();
        QSignalSpy taps(view_, &ZoomableCameraView::tapped);
        static QPointingDevice* screen = QTest::createTouchDevice();
        QTest::mouseClick(window_.get(), Qt::LeftButton, {}, QPoint(800, 450));
        QTest::touchEvent(window_.get(), screen).press(0, QPoint(700, 450)).press(1, QPoint(900, 450));
        // The window hands on moving touches with its next frame.
        QTest::touchEvent(window_.get(), screen).move(0, QPoint(600, 450)).move(1, QPoint(1000, 450));
        QTRY_COMPARE(view_->accessibleValue(), QStringLiteral("200%"));
        // Both fingers moving together drag the zoomed picture with them.
        const QPointF offset = view_->contentOffset();
        QTest::touchEvent(window_.get(), screen).move(0, QPoint(500, 400)).move(1, QPoint(900, 400));
        QTRY_COMPARE(view_->contentOffset(), offset + QPointF(100, 50));
        QTest::touchEvent(window_.get(), screen).release(0, QPoint(500, 400)).release(1, QPoint(900, 400));
        QCOMPARE(view_->accessibleValue(), QStringLiteral("200%"));
        QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 200);
        QCOMPARE(taps.count(), 0);
    }

    // While zoomed, a tap whose finger wanders a few pixels is still a tap: the picture stays
    // where it is and the controls toggle. A drag beyond the slop pans and is no tap.
    void tapWhileZoomedLeavesThePictureInPlace_data() {
        QTest::addColumn<int>("wander");
        QTest::addColumn<bool>("tap");
        QTest::newRow("five pixels") << 5 << true;
        QTest::newRow("eight pixels") << 8 << true;
        QTest::newRow("nine pixels") << 9 << false;
    }
    void tapWhileZoomedLeavesThePictureInPlace() {
        QFETCH(int, wander);
        QFETCH(bool, tap);
        CameraPlayback player;
        view_->setPlayback(&player);
        layOut();
        view_->zoomAbout(3, QPointF(800, 450));
        const QPointF offset = view_->contentOffset();
        QSignalSpy taps(view_, &ZoomableCameraView::tapped);
        QTest::mousePress(window_.get(), Qt::LeftButton, {}, QPoint(800, 450));
        QTest::mouseMove(window_.get(), QPoint(800 - wander, 450));
        QTest::mouseRelease(window_.get(), Qt::LeftButton, {}, QPoint(800 - wander, 450));
        if (tap) {
            QCOMPARE(view_->contentOffset(), offset);
            QTRY_COMPARE(taps.count(), 1);
        } else {
            QCOMPARE(view_->contentOffset(), offset + QPointF(wander, 0));
            QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 200);
            QCOMPARE(taps.count(), 0);
        }
        QCOMPARE(view_->accessibleValue(), QStringLiteral("300%"));
    }

    // The single view's actions for assistive technology: exactly the two it names, and no
    // other name does anything.
    void accessibleActionsRunOnlyTheirOwnNames_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<bool>("runs");
        QTest::newRow("toggle the controls") << QStringLiteral("显示或隐藏控制") << true;
        QTest::newRow("leave full screen") << QStringLiteral("退出全屏") << true;
        QTest::newRow("another name") << QStringLiteral("删除") << false;
        QTest::newRow("standard press") << QAccessibleActionInterface::pressAction() << false;
        QTest::newRow("empty") << QString() << false;
    }
    void accessibleActionsRunOnlyTheirOwnNames() {
        QFETCH(QString, action);
        QFETCH(bool, runs);
        struct Actions : AccessibleActions {
            using AccessibleActions::AccessibleActions;
            using AccessibleActions::componentComplete;
        };
        auto* actions = new Actions(window_->contentItem());
        actions->setSize(QSizeF(1600, 900));
        const QStringList names{QStringLiteral("显示或隐藏控制"), QStringLiteral("退出全屏")};
        actions->setActions(names);
        actions->componentComplete();
        QSignalSpy triggered(actions, &AccessibleActions::triggered);
        QAccessibleInterface* element = QAccessible::queryAccessibleInterface(actions);
        QVERIFY(element);
        QAccessibleActionInterface* actionInterface = element->actionInterface();
        QVERIFY(actionInterface);
        QCOMPARE(actionInterface->actionNames(), names);
        actionInterface->doAction(action);
        QCOMPARE(triggered.count(), runs ? 1 : 0);
        if (runs)
            QCOMPARE(triggered.first().first().toString(), action);
    }

    void newResetRevisionReturnsToOneTimes() {
        CameraPlayback player;
        view_->setPlayback(&player);
        layOut();
        view_->zoomAbout(4, QPointF(0, 0));
        view_->setResetRevision(1);
        QCOMPARE(view_->accessibleValue(), QStringLiteral("100%"));
        QCOMPARE(view_->contentOffset(), QPointF(0, 0));
    }

    void firstVideoSizeRefitsAndCentres() {
        test::Cameras cameras({"front"});
        if (!cameras.isReady())
            TAVORI_SKIP_OR_FAIL(qPrintable("the NAS simulator does not run here: " + cameras.error()));
        CameraPlayback player;
        view_->setPlayback(&player);
        layOut();
        view_->zoomAbout(3, QPointF(800, 450));
        player.start(cameras.url("front"));
        QTRY_COMPARE_WITH_TIMEOUT(player.dimensions(), QStringLiteral("320 × 240"), 15000);
        QTRY_COMPARE(view_->videoHost()->size(), QSizeF(1200, 900));
        QCOMPARE(view_->accessibleValue(), QStringLiteral("100%"));
        QCOMPARE(view_->contentInsets(), QMarginsF(200, 0, 200, 0));
        QCOMPARE(view_->videoHost()->position(), QPointF(200, 0));
        QTRY_COMPARE_WITH_TIMEOUT(player.phase(), PlaybackPhase::Playing, 15000);
        QTRY_COMPARE(player.frameSize(), QSize(1200, 900));
    }

    void rebindingMovesTheOtherPlayersSurfaceIn() {
        CameraPlayback first, second;
        VideoHostView tile(window_->contentItem());
        tile.setSize(QSizeF(100, 100));
        tile.bind(&second);
        view_->setPlayback(&first);
        layOut();
        view_->setPlayback(&second);
        QCOMPARE(second.hostView(), view_->videoHost());
        QCOMPARE(first.hostView(), nullptr);
        QTRY_COMPARE(second.surfaceFrame(), QRectF(0, 0, 1600, 900));
    }

    // At 1x over the whole window the picture goes straight into the window and the player keeps
    // no framebuffer; zoomed, it goes through a framebuffer again, drawn at once even while no
    // new frame comes; a tile that takes the player back shows it from there.
    void pictureStaysOnScreenAcrossZoomAndTheMoveBackToATile() {
        // Each wait below is for real frames through a real player: generous, for a busy machine.
        test::Cameras cameras({"wide"}, QStringLiteral("640x360"));
        if (!cameras.isReady())
            TAVORI_SKIP_OR_FAIL(qPrintable("the NAS simulator does not run here: " + cameras.error()));
        CameraPlayback player;
        playOverTheWholeWindow(player, cameras.url("wide"));
        if (QTest::currentTestFailed())
            return;
        VideoHostView* host = view_->videoHost();
        QVERIFY(within(20000, [&] { return shows(shoot(window_.get()), {800, 225}, {800, 675}); }));
        QTRY_COMPARE(player.frameTexture(), 0u);

        // Twice as large about the top left corner: the red upper half fills the view.
        // No new frame from here on, not even from the player's cache. The stall stays well
        // within the 20 s after which the player starts its session again.
        QVERIFY(cameras.stall("wide"));
        const auto framesHoldStill = [&] {
            const int before = player.displayedVideoFrames();
            QTest::qWait(1000);
            return player.displayedVideoFrames() == before;
        };
        QVERIFY(within(8000, framesHoldStill));
        view_->zoomAbout(2, QPointF(0, 0));
        QCOMPARE(view_->zoomScale(), 2.0);
        QTRY_VERIFY(!host->isDrawingIntoWindow());
        QVERIFY(within(8000, [&] { return redAt(shoot(window_.get()), {800, 675}); }));
        QVERIFY(cameras.resume("wide"));

        view_->resetZoom();
        QTRY_VERIFY(host->isDrawingIntoWindow());
        QVERIFY(within(20000, [&] { return shows(shoot(window_.get()), {800, 225}, {800, 675}); }));

        // A tile over the view's top left corner takes the player back.
        VideoHostView tile(window_->contentItem());
        tile.setSize(QSizeF(320, 180));
        tile.bind(&player);
        const int frames = player.displayedVideoFrames();
        QVERIFY(within(20000, [&] { return shows(shoot(window_.get()), {160, 45}, {160, 135}); }));
        QVERIFY(!host->isDrawingIntoWindow());
        const Shots back = shoot(window_.get());
        QVERIFY(!isRed(back.screen.pixelColor(800, 225)));
        QVERIFY(!isRed(back.grab.pixelColor(800, 225)));
        QTRY_VERIFY_WITH_TIMEOUT(player.displayedVideoFrames() > frames, 15000);
        QCOMPARE(player.phase(), PlaybackPhase::Playing);
    }

    // While the picture goes straight into the window, a frame counts where the window draws it:
    // a window that also draws between the ticks, as while a control animates, still counts the
    // stream's frames and stays playing.
    void framesCountWhileTheWindowDrawsBetweenTicks() {
        test::Cameras cameras({"wide"}, QStringLiteral("640x360"));
        if (!cameras.isReady())
            TAVORI_SKIP_OR_FAIL(qPrintable("the NAS simulator does not run here: " + cameras.error()));
        CameraPlayback player;
        playOverTheWholeWindow(player, cameras.url("wide"));
        if (QTest::currentTestFailed())
            return;

        QTimer animation;
        animation.setInterval(16);
        connect(&animation, &QTimer::timeout, window_.get(), &QQuickWindow::update);
        animation.start();
        QTest::qWait(1000);
        const int before = player.displayedVideoFrames();
        QTest::qWait(3000);
        // The camera sends 25 a second: at least half of them count.
        const int counted = player.displayedVideoFrames() - before;
        QVERIFY2(counted >= 37, qPrintable(QStringLiteral("%1 frames counted in 3 s").arg(counted)));
        QCOMPARE(player.phase(), PlaybackPhase::Playing);
    }

private:
    // Lets the window run its layout pass, where a new player or size is fitted.
    void layOut() { QTest::qWait(100); }

    // Plays a 640x360 camera in the view until its picture goes straight into the window.
    void playOverTheWholeWindow(CameraPlayback& player, const QString& url) {
        view_->setPlayback(&player);
        player.start(url);
        QTRY_COMPARE_WITH_TIMEOUT(player.phase(), PlaybackPhase::Playing, 15000);
        // The stream's own size refits the view, which starts over at 1x.
        QTRY_COMPARE(player.dimensions(), QStringLiteral("640 × 360"));
        layOut();
        QTRY_VERIFY(view_->videoHost()->isDrawingIntoWindow());
    }

    std::unique_ptr<QQuickWindow> window_;
    ZoomableCameraView* view_ = nullptr;
};

TAVORI_PLAYBACK_TEST_MAIN(ZoomableCameraViewTest)
#include "tst_zoomablecameraview.moc"
