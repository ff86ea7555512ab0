// The root view in a real window on a display of the test's own with a real window manager, so
// minimising and restoring happen as on a desktop: the scene phase follows the windows, failed
// tiles stay failed across catalog syncs, the tab bar and the single-camera view's actions.
#include "platform/waitfor.h"
#include "screenfixture.h"

#include "../playback/playbacktestsupport.h"
#include "app/singlecameramodel.h"
#include "platform/settingsstore.h"
#include "playback/cameraplayback.h"
#include "playback/playbackenvironment.h"
#include "privatexserver.h"
#include "skiporfail.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QGuiApplication>
#include <QQuickStyle>
#include <QTemporaryDir>

#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>
#include <unistd.h>

using namespace tavori;
using namespace tavori::testing;

namespace {

// An X server of this test alone with a window manager on it.
class PrivateDisplay {
public:
    PrivateDisplay() {
        xvfb_ = startPrivateXServer();
        if (xvfb_ && folder_.isValid())
            wm_ = startWindowManager(folder_.path().toStdString());
    }
    ~PrivateDisplay() {
        endProcess(wm_);
        endProcess(xvfb_);
    }
    static bool hasWindowManager() { return instance && instance->wm_ > 0; }

    static inline PrivateDisplay* instance = nullptr;

private:
    QTemporaryDir folder_;
    pid_t xvfb_ = 0;
    pid_t wm_ = 0;
};

// Another application's window that takes the keyboard focus, on a connection of its own.
class OtherApplication {
public:
    OtherApplication() : connection_(xcb_connect(nullptr, nullptr)) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        const uint32_t values[] = {screen->white_pixel, 1};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 200, 100, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(connection_, window_);
        xcb_flush(connection_);
    }
    ~OtherApplication() { xcb_disconnect(connection_); }
    void takeFocus() {
        xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
        xcb_flush(connection_);
    }

private:
    xcb_connection_t* connection_;
    xcb_window_t window_;
};

int catalogReads(const ScreenFixture& f) {
    int reads = 0;
    for (const QJsonValue& entry : f.sim.requests())
        if (entry.toObject().value("path").toString() == "/api/catalog")
            ++reads;
    return reads;
}

// The NAS's count of open client sessions of one stream.
int streamClients(const ScreenFixture& f, const QString& name) {
    const QJsonArray streams = f.sim.control("GET", "/streams").json().value("streams").toArray();
    for (const QJsonValue& stream : streams)
        if (stream.toObject().value("name").toString() == name)
            return stream.toObject().value("clients").toInt();
    return -1;
}

QAccessibleInterface* findAccessible(QAccessibleInterface* from, QAccessibleInterface* wanted,
                                     int depth = 0) {
    if (!from || depth > 40)
        return nullptr;
    if (from == wanted)
        return from;
    for (int i = 0; i < from->childCount(); ++i)
        if (QAccessibleInterface* found = findAccessible(from->child(i), wanted, depth + 1))
            return found;
    return nullptr;
}

QString screenshotPath(const QString& name) {
    return qEnvironmentVariable("TAVORI_BUILD_DIR", QDir::currentPath()) + QLatin1Char('/') + name;
}

} // namespace

class TestRootView : public QObject {
    Q_OBJECT

    // The NAS saved as a server, and its cameras on the wall after the first sync.
    static void syncCameras(ScreenFixture& f, int count) {
        f.addServer(QStringLiteral("pw"));
        f.clock->advance(RootViewModel::catalogInterval);
        QTRY_COMPARE_WITH_TIMEOUT(f.wall().visibleCount(), count, 10000);
    }

    // Each attempt fails for real; only the waits between them pass in virtual time.
    static void runOutOfRetries(ScreenFixture& f, CameraPlayback* player) {
        for (int delay : {2, 4, 8, 15, 30, 30}) {
            QVERIFY2(
                test::pumpUntil(*f.clock, [&] { return player->phase() == PlaybackPhase::Reconnecting; }),
                qPrintable(player->phaseText() + " " + player->message()));
            test::advanceInSteps(*f.clock, delay + 0.1);
        }
        QVERIFY2(test::pumpUntil(*f.clock, [&] { return player->phase() == PlaybackPhase::Failed; }),
                 qPrintable(player->phaseText() + " " + player->message()));
    }

private slots:
    // Minimised and hidden windows put the application in the background; a window that only
    // lost the focus to another application is still watched.
    void sceneFollowsTheWindows_data() {
        QTest::addColumn<QString>("change");
        QTest::addColumn<ScenePhase>("during");
        QTest::newRow("minimised") << "minimise" << ScenePhase::background;
        QTest::newRow("hidden") << "hide" << ScenePhase::background;
        QTest::newRow("another application focused") << "focus elsewhere" << ScenePhase::active;
    }
    void sceneFollowsTheWindows() {
        QFETCH(QString, change);
        QFETCH(ScenePhase, during);
        if (!PrivateDisplay::hasWindowManager())
            TAVORI_SKIP_OR_FAIL("no window manager (twm) to minimise a window on this machine");
        ScreenFixture f;
        f.followWindows = true;
        QVERIFY(f.start(1));
        // Managed: the window manager has framed it.
        QTRY_VERIFY_WITH_TIMEOUT(!f.window->frameMargins().isNull(), 10000);
        f.window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(f.window));
        QTRY_COMPARE(f.root->scenePhase(), ScenePhase::active);
        QVERIFY(MonitorNetwork::shared().isForeground());
        syncCameras(f, 1);
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY(f.click("monitor.stream." + cameraID(1)));
        QTRY_VERIFY(f.coordinator().player(QUuid::fromString(cameraID(1))));
        QTRY_VERIFY(IdleTimer::shared().isDisabled());
        QVERIFY(f.catalogLoopSleeping());
        const int readsBefore = catalogReads(f);

        OtherApplication other;
        if (change == "minimise") {
            f.window->showMinimized();
            // The window manager really took it off the screen.
            QTRY_VERIFY_WITH_TIMEOUT(!f.window->isExposed(), 10000);
        } else if (change == "hide") {
            f.window->hide();
            QTRY_VERIFY(!f.window->isExposed());
        } else {
            other.takeFocus();
            QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::applicationState(), Qt::ApplicationInactive, 10000);
            QVERIFY(f.window->isExposed());
        }
        QTRY_COMPARE(f.root->scenePhase(), during);
        const bool foreground = during != ScenePhase::background;
        QCOMPARE(MonitorNetwork::shared().isForeground(), foreground);
        QCOMPARE(f.coordinator().isActive(), foreground);
        QCOMPARE(f.coordinator().players().isEmpty(), !foreground);
        QCOMPARE(IdleTimer::shared().isDisabled(), foreground);
        // The catalog is kept in step exactly while the scene is active.
        f.clock->advance(RootViewModel::catalogInterval);
        if (foreground)
            QTRY_COMPARE_WITH_TIMEOUT(catalogReads(f), readsBefore + 1, 10000);
        QTest::qWait(200);
        QCOMPARE(catalogReads(f), readsBefore + (foreground ? 1 : 0));

        // Back on screen: active again, and a sync at once.
        f.window->showNormal();
        f.window->requestActivate();
        QTRY_VERIFY_WITH_TIMEOUT(f.window->isExposed(), 10000);
        QTRY_COMPARE(f.root->scenePhase(), ScenePhase::active);
        QVERIFY(MonitorNetwork::shared().isForeground());
        QVERIFY(f.coordinator().isActive());
        if (!foreground)
            QTRY_COMPARE_WITH_TIMEOUT(catalogReads(f), readsBefore + 1, 10000);
    }

    // Going to the background stops every stream, whichever tab is shown: the NAS sees the
    // viewer's sessions close. Back in the foreground the wall streams the same camera again.
    void backgroundStopsStreamsOnEveryTab_data() {
        QTest::addColumn<int>("tab");
        QTest::newRow("wall") << 0;
        QTest::newRow("video sources") << 1;
        QTest::newRow("settings") << 2;
    }
    void backgroundStopsStreamsOnEveryTab() {
        QFETCH(int, tab);
        ScreenFixture f;
        QVERIFY(f.start(1));
        syncCameras(f, 1);
        if (QTest::currentTestFailed())
            return;
        const QUuid id = QUuid::fromString(cameraID(1));
        QTRY_VERIFY(f.coordinator().player(id));
        QTRY_VERIFY(f.item("monitor.stream." + cameraID(1)));
        QVERIFY(f.click("monitor.stream." + cameraID(1)));
        QTRY_VERIFY(f.coordinator().player(id)->isStreamEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(f.coordinator().player(id)->phase(), PlaybackPhase::Playing, 30000);
        QTRY_COMPARE_WITH_TIMEOUT(streamClients(f, "cam1_sub"), 1, 10000);

        // Another tab leaves the stream running.
        f.root->setTab(tab);
        QTest::qWait(300);
        QVERIFY(f.coordinator().player(id));
        QCOMPARE(streamClients(f, "cam1_sub"), 1);

        f.root->setScenePhase(ScenePhase::background);
        QVERIFY(!f.coordinator().isActive());
        QVERIFY(f.coordinator().players().isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(streamClients(f, "cam1_sub"), 0, 20000);

        f.root->setScenePhase(ScenePhase::active);
        f.root->setTab(0);
        QTRY_VERIFY_WITH_TIMEOUT(f.coordinator().player(id), 10000);
        QVERIFY(f.coordinator().player(id)->isStreamEnabled());
        QTRY_COMPARE_WITH_TIMEOUT(streamClients(f, "cam1_sub"), 1, 30000);
    }

    // A camera whose stream is gone fails after its retries and stays failed while the catalog
    // is synchronised every 15 seconds; the user's reconnect or a real change of the camera
    // starts it again.
    void failedTileStaysFailedAcrossSyncs() {
        ScreenFixture f;
        f.playersOnManualClock = true;
        QVERIFY(f.start(1));
        syncCameras(f, 1);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(f.sim.stream("cam1_sub", "drop").status, 200);
        CameraPlayback* player = nullptr;
        QTRY_VERIFY((player = f.coordinator().player(QUuid::fromString(cameraID(1)))));
        QTRY_VERIFY(f.item("monitor.stream." + cameraID(1)));
        QVERIFY(f.click("monitor.stream." + cameraID(1)));
        QTRY_VERIFY(player->isStreamEnabled());
        runOutOfRetries(f, player);
        if (QTest::currentTestFailed())
            return;
        const QString failed = QStringLiteral("连接持续失败，请检查网络和视频源后重连。");
        QCOMPARE(player->message(), failed);

        for (int sync = 0; sync < 3; ++sync) {
            QVERIFY(f.catalogLoopSleeping());
            const int reads = catalogReads(f);
            f.clock->advance(RootViewModel::catalogInterval);
            QTRY_COMPARE_WITH_TIMEOUT(catalogReads(f), reads + 1, 10000);
            QTRY_VERIFY(!f.app->store().syncing());
            QTest::qWait(100);
            QCOMPARE(player->phase(), PlaybackPhase::Failed);
            QCOMPARE(player->message(), failed);
        }
        if (f.wall().isFullscreen())
            QVERIFY(f.click("monitor.exitFullscreen"));
        QTRY_VERIFY(f.item("monitor.failure." + cameraID(1)));
        // Failed, not merely off: the orange dot and the player's message under the symbol.
        QCOMPARE(f.statusDot(cameraID(1)), QColor(0xff, 0x95, 0x00));
        QVERIFY(f.shownTexts().contains(failed));
        QTest::qWait(300);
        f.window->grabWindow().save(screenshotPath("rootview-failed-tile.png"));

        // The user's reconnect starts it at once.
        QVERIFY(f.click("monitor.reconnect"));
        QTRY_VERIFY(player->phase() != PlaybackPhase::Failed);

        // So does another client's change of the camera, once the stream is back.
        runOutOfRetries(f, player);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(f.sim.stream("cam1_sub", "resume").status, 200);
        QCOMPARE(f.sim.putCamera(cameraID(1), {{"title", "门口"}}).status, 200);
        // The retries' virtual minutes may leave a round under way that read the catalog before
        // the change.
        QVERIFY(f.catalogLoopSleeping());
        f.clock->advance(RootViewModel::catalogInterval);
        QTRY_COMPARE_WITH_TIMEOUT(f.app->store().cameras().first().title, QStringLiteral("门口"), 10000);
        QVERIFY(test::pumpUntil(
            *f.clock, [&] { return player->phase() == PlaybackPhase::Playing; }, 30000));
    }

    // A tile waiting for its picture says under its spinner what it waits for, in the words of
    // its phase: "正在连接" while the camera's stream sends no picture, "正在重连"
    // while the player waits to try a stream that is gone. The players run on virtual time, so
    // the first-picture time-out and the wait before the next try hold the phase still.
    void waitingTileSaysItsPhase_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<PlaybackPhase>("phase");
        QTest::addColumn<QString>("text");
        QTest::newRow("no picture yet") << "stall" << PlaybackPhase::Connecting << "正在连接";
        QTest::newRow("waiting to try again") << "drop" << PlaybackPhase::Reconnecting << "正在重连";
    }
    void waitingTileSaysItsPhase() {
        QFETCH(QString, fault);
        QFETCH(PlaybackPhase, phase);
        QFETCH(QString, text);
        ScreenFixture f;
        f.playersOnManualClock = true;
        QVERIFY(f.start(2));
        syncCameras(f, 2);
        if (QTest::currentTestFailed())
            return;
        const QString id = cameraID(1);
        QCOMPARE(f.sim.stream("cam1_sub", fault).status, 200);
        QTRY_VERIFY(f.item("monitor.stream." + id));
        QVERIFY(f.click("monitor.stream." + id));
        CameraPlayback* player = nullptr;
        QTRY_VERIFY((player = f.coordinator().player(QUuid::fromString(id))));
        QTRY_VERIFY(player->isStreamEnabled());
        QVERIFY2(test::pumpUntil(*f.clock, [&] { return player->phase() == phase; }),
                 qPrintable(player->phaseText() + " " + player->message()));
        if (fault == "stall") {
            // Two seconds at the pace of real time, far from the first-picture time-out: a
            // stream that sent pictures would be playing by now.
            QElapsedTimer waited;
            waited.start();
            QVERIFY(test::pumpUntil(*f.clock, [&] { return waited.elapsed() >= 2000; }));
        }

        const QString name = "monitor.connectingText." + id;
        QTRY_VERIFY(f.item(name));
        QCOMPARE(f.text(name), text);
        QVERIFY(f.cutTexts().isEmpty());
        QCOMPARE(player->phase(), phase);
    }

    // Three tabs with their symbols; the wall's pages stay alive behind the others.
    void tabBar() {
        ScreenFixture f;
        QVERIFY(f.start(6));
        syncCameras(f, 6);
        if (QTest::currentTestFailed())
            return;
        QTRY_VERIFY(f.item("root.tabs"));
        const QList<QPair<QString, QString>> tabs = {
            {"tab.monitor", "监控"}, {"tab.sourcesButton", "视频源"}, {"tab.settingsButton", "设置"}};
        for (const auto& [name, title] : tabs) {
            QQuickItem* button = f.item(name);
            QVERIFY2(button, qPrintable(name));
            QCOMPARE(button->property("text").toString(), title);
            QVERIFY(f.item(name + ".symbol"));
        }
        QTest::qWait(300);
        f.window->grabWindow().save(screenshotPath("rootview-tabs.png"));

        QVERIFY(f.click("tab.sourcesButton"));
        QTRY_COMPARE(f.root->tab(), 1);
        QVERIFY(f.item("tab.sources"));
        QVERIFY(!f.item("monitor.grid"));
        QVERIFY(!IdleTimer::shared().isDisabled());
        QVERIFY(f.click("tab.settingsButton"));
        QTRY_COMPARE(f.root->tab(), 2);
        QVERIFY(f.item("tab.settings"));
        QVERIFY(f.click("tab.monitor"));
        QTRY_COMPARE(f.root->tab(), 0);
        QTRY_VERIFY(f.item("monitor.grid"));

        // Wall full screen hides the tab bar; the wall grows from where it stood, so the frame
        // after the layout has moved it still shows it there.
        QQuickItem* wall = f.item("monitor.wallArea");
        QVERIFY(wall);
        const auto shown = [wall] {
            return wall->mapRectToScene(QRectF(0, 0, wall->width(), wall->height()));
        };
        const QRectF before = shown();
        QRectF atFirstMove;
        const auto watch = connect(wall, &QQuickItem::heightChanged, this, [&] {
            if (atFirstMove.isNull())
                atFirstMove = shown();
        });
        QVERIFY(f.click("monitor.fullscreen"));
        QTRY_VERIFY(!f.item("root.tabs"));
        QTRY_VERIFY(!atFirstMove.isNull());
        disconnect(watch);
        QVERIFY2(qAbs(atFirstMove.top() - before.top()) < 1 &&
                     qAbs(atFirstMove.height() - before.height()) < 1,
                 qPrintable(QStringLiteral("%1,%2 %3x%4")
                                .arg(atFirstMove.x())
                                .arg(atFirstMove.y())
                                .arg(atFirstMove.width())
                                .arg(atFirstMove.height())));
        QTRY_COMPARE(shown(), QRectF(QPointF(0, 0), f.window->size()));
        QVERIFY(f.click("monitor.exitFullscreen"));
        QTRY_VERIFY(f.item("root.tabs"));

        // Focus fades the new layout in; a group change that clears the focus does not.
        QTRY_COMPARE(wall->opacity(), 1.0);
        f.wall().toggleFocus(cameraID(1));
        QVERIFY(wall->opacity() < 1);
        QTRY_COMPARE(wall->opacity(), 1.0);
        QVERIFY(f.wall().focusLayout());
        f.wall().chooseGroup(QStringLiteral("室内"));
        QVERIFY(!f.wall().focusLayout());
        QCOMPARE(wall->opacity(), 1.0);
    }

    // The single-camera view's two actions for assistive technology, in the window's tree; the
    // action switches the controls at once where a tap fades them.
    void singleCameraActions() {
        ScreenFixture f;
        QVERIFY(f.start(1));
        syncCameras(f, 1);
        if (QTest::currentTestFailed())
            return;
        f.wall().openSingle(cameraID(1));
        QTRY_VERIFY(f.item("singleCamera.content"));
        SingleCameraModel* single = f.wall().single();
        QVERIFY(single);

        QAccessibleInterface* element = QAccessible::queryAccessibleInterface(f.item("singleCamera.actions"));
        QVERIFY(element);
        QAccessibleActionInterface* actions = element->actionInterface();
        QVERIFY(actions);
        QCOMPARE(actions->actionNames(), (QStringList{"显示或隐藏控制", "退出全屏"}));
        QCOMPARE(element->text(QAccessible::Name), QStringLiteral("摄像头 1"));
        QVERIFY(findAccessible(QAccessible::queryAccessibleInterface(f.window), element));

        QQuickItem* controls = f.item("singleCamera.controls");
        QVERIFY(controls);
        actions->doAction(QStringLiteral("显示或隐藏控制"));
        QVERIFY(!single->controlsVisible());
        QCOMPARE(controls->opacity(), 0.0);
        QVERIFY(!controls->isVisible());
        actions->doAction(QStringLiteral("显示或隐藏控制"));
        QVERIFY(single->controlsVisible());
        QCOMPARE(controls->opacity(), 1.0);

        // A tap on the picture: the bars fade out.
        double opacityAtToggle = -1;
        const auto watch = connect(single, &SingleCameraModel::controlsVisibleChanged, this,
                                   [&] { opacityAtToggle = controls->opacity(); });
        QVERIFY(f.click("singleCamera.video"));
        QTRY_VERIFY(!single->controlsVisible());
        QCOMPARE(opacityAtToggle, 1.0);
        QTRY_VERIFY(!controls->isVisible());
        disconnect(watch);
        QVERIFY(f.click("singleCamera.video"));
        QTRY_COMPARE(controls->opacity(), 1.0);

        // Playing, for a look at the screen.
        QVERIFY(f.click("singleCamera.stream"));
        CameraPlayback* player = single->player();
        QVERIFY(player);
        QTRY_COMPARE_WITH_TIMEOUT(player->phase(), PlaybackPhase::Playing, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(player->displayedVideoFrames() > 5, 20000);
        QTest::qWait(300);
        f.window->grabWindow().save(screenshotPath("rootview-single.png"));

        actions->doAction(QStringLiteral("退出全屏"));
        QTRY_VERIFY(!f.wall().single());
        QTRY_VERIFY(f.item("root.tabs"));
    }

    // The alert's other way out: Escape dismisses it as "知道了" does.
    void alertDismissedByEscape() {
        breakLibraryRecord();
        ScreenFixture f;
        QVERIFY(f.open({"tavori", "--uitest"}));
        QTRY_VERIFY(f.item("configAlert"));
        QTest::keyClick(f.window, Qt::Key_Escape);
        QTRY_VERIFY(!f.item("configAlert"));
        QVERIFY(!f.app->store().errorMessage());
    }

    // While active, a sync starts every 15 seconds after the previous one ended, not sooner.
    void catalogRoundsFifteenSecondsApart() {
        ScreenFixture f;
        QVERIFY(f.start(1));
        f.addServer(QStringLiteral("pw"));
        QVERIFY(f.catalogLoopSleeping());
        for (int round = 1; round <= 2; ++round) {
            const int reads = catalogReads(f);
            f.clock->advance(14.9);
            QTest::qWait(100);
            QVERIFY(!f.app->store().syncing());
            QCOMPARE(catalogReads(f), reads);
            f.clock->advance(0.1);
            QTRY_COMPARE_WITH_TIMEOUT(catalogReads(f), reads + 1, 10000);
            QVERIFY(f.catalogLoopSleeping());
        }
        QTRY_COMPARE(f.app->store().cameras().size(), 1);
    }

    // A server saved in either server sheet is read at once: the cameras of a NAS whose password
    // was just typed appear without waiting out the loop's pause, and the loop goes on.
    void serverSavedInTheEditorSyncsAtOnce_data() {
        QTest::addColumn<QString>("sheet");
        QTest::newRow("the wall's server sheet") << "wall";
        QTest::newRow("the settings tab's server sheet") << "settings";
    }
    void serverSavedInTheEditorSyncsAtOnce() {
        QFETCH(QString, sheet);
        ScreenFixture f;
        QVERIFY(f.start(6));
        const MonitorServer nas{QUuid::createUuid(), QStringLiteral("家里 NAS"), f.sim.apiBase(),
                                f.sim.rtspBase(), QStringLiteral("admin")};
        tavori::waitFor(f.app->store().upsertServer(nas));
        QVERIFY(f.catalogLoopSleeping());
        // The first round after the server was added asked without a password, and failed.
        f.clock->advance(15);
        QTRY_VERIFY_WITH_TIMEOUT(f.app->store().catalogStatus().startsWith(QStringLiteral("同步失败")),
                                 10000);
        QVERIFY(f.catalogLoopSleeping());
        QVERIFY(f.app->store().cameras().isEmpty());
        QTRY_VERIFY(f.item("monitor.connectServer"));
        const int reads = catalogReads(f);

        if (sheet == "wall") {
            QVERIFY(f.click("monitor.connectServer"));
        } else {
            f.root->setTab(2);
            QTRY_VERIFY(f.click("settings.servers"));
        }
        QTRY_VERIFY(f.click("server.row." + nas.id.toString(QUuid::WithoutBraces).toUpper()));
        QTRY_VERIFY(f.item("server.password"));
        QVERIFY(f.type("server.password", "pw"));
        QVERIFY(f.click("server.save"));
        QTRY_VERIFY(!f.item("server.password"));

        // No virtual time passes: the sync is the save's own.
        QTRY_COMPARE_WITH_TIMEOUT(f.app->store().cameras().size(), 6, 10000);
        QCOMPARE(catalogReads(f), reads + 1);
        QCOMPARE(f.app->store().catalogStatus(), QStringLiteral("已同步服务端 · 6 路"));

        // The loop goes on as before.
        QVERIFY(f.catalogLoopSleeping());
        f.clock->advance(15);
        QTRY_COMPARE_WITH_TIMEOUT(catalogReads(f), reads + 2, 10000);
    }
};

int main(int argc, char* argv[]) {
    PrivateDisplay display;
    PrivateDisplay::instance = &display;
    tavori::playback::prepareBeforeApplication();
    QGuiApplication app(argc, argv);
    tavori::playback::prepareAfterApplication();
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    TestRootView test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_rootview.moc"
