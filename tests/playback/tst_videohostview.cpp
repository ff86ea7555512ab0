// Moving one player's surface between hosts, with a real stream drawn into whichever holds it.
#include "playback/cameraplayback.h"
#include "playback/videohostview.h"
#include "playbacktestsupport.h"
#include "skiporfail.h"

#include <QQuickWindow>
#include <QTest>

using namespace tavori;
using tavori::test::Cameras;

namespace {

// A pixel counts as lit when its three channels sum above 150. An empty host's black (0,0,0) gives
// 0 and fails, while a video pixel such as (120,60,40) gives 220 and passes.
bool isLit(QColor c) {
    return c.red() + c.green() + c.blue() > 150;
}

} // namespace

class VideoHostViewTest : public QObject {
    Q_OBJECT

private slots:
    // Runs before every test, so each one starts with fresh hosts in an 800×300 window. The tile
    // sits at (0,0) at 320×240 and the full host at x 400 at 400×300, so they never overlap: pixel
    // (10,10) lies only in the tile and (410,10) only in the full host.
    void init() {
        window_ = std::make_unique<QQuickWindow>();
        window_->resize(800, 300);
        tile_ = new VideoHostView(window_->contentItem());
        tile_->setSize(QSizeF(320, 240));
        full_ = new VideoHostView(window_->contentItem());
        full_->setPosition(QPointF(400, 0));
        full_->setSize(QSizeF(400, 300));
        window_->show();
    }
    void cleanup() { window_.reset(); }

    void surfaceMovesToTheLatestHost() {
        CameraPlayback player;
        tile_->bind(&player);
        QCOMPARE(player.hostView(), tile_);
        // The surface takes the holding host's size, placed at 0,0.
        QCOMPARE(player.surfaceFrame(), QRectF(0, 0, 320, 240));
        full_->bind(&player);
        QCOMPARE(player.hostView(), full_);
        QCOMPARE(player.surfaceFrame(), QRectF(0, 0, 400, 300));
        // The host that lost the surface still names the player, so it stays bound without holding
        // the surface.
        QCOMPARE(tile_->playback(), &player);
    }

    // The tile still names the player after the full-screen host took its surface; binding it
    // again has to bring the surface back rather than count as already bound.
    void rebindingAHostThatLostTheSurfaceTakesItBack() {
        CameraPlayback player;
        tile_->bind(&player);
        full_->bind(&player);
        tile_->bind(&player);
        QCOMPARE(player.hostView(), tile_);
        QCOMPARE(player.surfaceFrame(), QRectF(0, 0, 320, 240));
        // The full-screen host lets go; the surface stays in the tile.
        full_->unbind();
        QCOMPARE(player.hostView(), tile_);
        QCOMPARE(full_->playback(), nullptr);
    }

    // Unbinding the tile after the full host took the surface leaves it where it is; only
    // unbinding the holder clears hostView.
    void unbindingLeavesAMovedSurfaceAlone() {
        CameraPlayback player;
        tile_->bind(&player);
        full_->bind(&player);
        tile_->unbind();
        QCOMPARE(player.hostView(), full_);
        full_->unbind();
        QCOMPARE(player.hostView(), nullptr);
    }

    void rebindingToAnotherPlayerDetachesTheFirst() {
        CameraPlayback first, second;
        tile_->bind(&first);
        // Binding a host to a second player detaches the first player from it, so first.hostView()
        // becomes null.
        tile_->bind(&second);
        QCOMPARE(first.hostView(), nullptr);
        QCOMPARE(second.hostView(), tile_);
        // A host that lost the player to another host does not detach it.
        full_->bind(&second);
        // The tile no longer holds second's surface, so rebinding it to first does not detach
        // second from the full host.
        tile_->bind(&first);
        QCOMPARE(second.hostView(), full_);
        QCOMPARE(first.hostView(), tile_);
    }

    void surfaceFollowsTheHostSize() {
        CameraPlayback player;
        tile_->bind(&player);
        tile_->setSize(QSizeF(200, 100));
        QCOMPARE(player.surfaceFrame(), QRectF(0, 0, 200, 100));
        // Only the host holding the surface resizes it.
        full_->bind(&player);
        // The tile no longer holds the surface, so its resize leaves the frame at the full host's
        // 400×300.
        tile_->setSize(QSizeF(100, 50));
        QCOMPARE(player.surfaceFrame(), QRectF(0, 0, 400, 300));
    }

    void destroyedHostReleasesTheSurface() {
        CameraPlayback player;
        auto* temporary = new VideoHostView(window_->contentItem());
        temporary->setSize(QSizeF(100, 100));
        temporary->bind(&player);
        // The player's hostView is null after the delete, so the deleted host is not left as its
        // holder.
        delete temporary;
        QCOMPARE(player.hostView(), nullptr);
    }

    void pictureFollowsTheSurfaceWithTheSameSession() {
        Cameras cameras({"front"});
        // The stream comes from the camera simulator; when it is not ready, the test stops here
        // and reports its error.
        if (!cameras.isReady())
            TAVORI_SKIP_OR_FAIL(qPrintable("the NAS simulator does not run here: " + cameras.error()));
        CameraPlayback player;
        tile_->bind(&player);
        player.start(cameras.url("front"));
        // Reaching Playing can take up to 15 seconds.
        QTRY_COMPARE_WITH_TIMEOUT(player.phase(), PlaybackPhase::Playing, 15000);
        // The 200 ms pause lets the window draw after the last change before it is grabbed.
        QTest::qWait(200);
        QImage shot = window_->grabWindow();
        QVERIFY(isLit(shot.pixelColor(10, 10)));
        QVERIFY(!isLit(shot.pixelColor(410, 10)));

        full_->bind(&player);
        // The frame count taken before the moves is checked at the end. A count that goes on
        // rising shows the same session continued rather than starting over from zero.
        const int frames = player.displayedVideoFrames();
        // The frame size reaching the full host's 400×300 shows the surface has moved there.
        QTRY_VERIFY_WITH_TIMEOUT(player.frameSize() == QSize(400, 300), 3000);
        QTest::qWait(200);
        shot = window_->grabWindow();
        QVERIFY(!isLit(shot.pixelColor(10, 10)));
        QVERIFY(isLit(shot.pixelColor(410, 10)));

        tile_->bind(&player);
        QTRY_VERIFY_WITH_TIMEOUT(player.frameSize() == QSize(320, 240), 3000);
        QTest::qWait(200);
        shot = window_->grabWindow();
        QVERIFY(isLit(shot.pixelColor(10, 10)));
        QVERIFY(!isLit(shot.pixelColor(410, 10)));
        // The session was kept: the frame count went on rather than starting over.
        QTRY_VERIFY_WITH_TIMEOUT(player.displayedVideoFrames() > frames, 3000);
        QCOMPARE(player.phase(), PlaybackPhase::Playing);
    }

private:
    std::unique_ptr<QQuickWindow> window_;
    VideoHostView* tile_ = nullptr;
    VideoHostView* full_ = nullptr;
};

TAVORI_PLAYBACK_TEST_MAIN(VideoHostViewTest)
#include "tst_videohostview.moc"
