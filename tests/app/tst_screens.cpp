#include "platform/waitfor.h"
#include "screenfixture.h"
#include "screensaverservice.h"

#include "app/serverlistmodel.h"
#include "app/singlecameramodel.h"
#include "app/wallcellmodel.h"
#include "core/catalogrecords.h"
#include "core/credentialstore.h"
#include "core/loginrequirement.h"
#include "core/monitorerror.h"
#include "core/monitorpresentation.h"
#include "platform/settingsstore.h"
#include "playback/cameraplayback.h"
#include "playback/playbackenvironment.h"
#include "views/singlecameraorientation.h"

#include <QAccessible>
#include <QAnimationDriver>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QGuiApplication>
#include <QQuickStyle>
#include <QSet>
#include <QSignalSpy>
#include <QWheelEvent>

#include "core/monitortheme.h"

#include <functional>

using namespace tavori;
using namespace tavori::testing;

namespace {

// A screen saver on the test's own session bus, to see what the keep-awake switch asks of it.

// A keychain that cannot be read while `failing`, as when the session's keyring is gone.
class FailingCredentialStore final : public CredentialStore {
public:
    int reads = 0;
    bool failing = true;
    QCoro::Task<std::optional<QString>> password(QString account) override {
        ++reads;
        if (failing)
            throw MonitorError::credential(QStringLiteral("-25308"));
        co_return co_await memory_.password(account);
    }
    QCoro::Task<void> setPassword(QString password, QString account) override {
        return memory_.setPassword(password, account);
    }
    QCoro::Task<void> removePassword(QString account) override { return memory_.removePassword(account); }

private:
    MemoryCredentialStore memory_;
};

// The wall's model on the application's own objects, without a window: a library of one server
// without a user name and three cameras (the third disabled, alone in its group), the players'
// coordinator and the wall on virtual time.
class WallModelFixture {
public:
    WallModelFixture() {
        SettingsStore suite = SettingsStore::suite(QStringLiteral("tst.screens.wall"));
        suite.wipe();
        store = std::make_unique<MonitorStore>(suite, credentials, false);
        credentials->failing = false;
        tavori::waitFor(store->upsertServer(server));
        CatalogSnapshot snapshot;
        snapshot.revision = 1;
        for (int i = 1; i <= 3; ++i)
            snapshot.cameras.append(CatalogCamera{QUuid::fromString(cameraID(i)),
                                                  QStringLiteral("摄像头 %1").arg(i),
                                                  i == 3 ? QStringLiteral("车库") : QStringLiteral("室外"),
                                                  i != 3, QStringLiteral("cam%1").arg(i), QString()});
        store->applyCatalog(snapshot, store->servers().first());
        coordinator = std::make_unique<MonitorCoordinator>(clock);
        wall = std::make_unique<MonitorScreenModel>(*store, *coordinator, MonitorNetwork::shared(), clock);
        wall->setShown(true);
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<FailingCredentialStore> credentials = std::make_shared<FailingCredentialStore>();
    MonitorServer server{QUuid::fromString(u"6F2C1A90-0000-4000-8000-0000000000A1"), QStringLiteral("NAS"),
                         QStringLiteral("http://127.0.0.1:1"), QStringLiteral("rtsp://127.0.0.1:1"),
                         QString()};
    std::unique_ptr<MonitorStore> store;
    std::unique_ptr<MonitorCoordinator> coordinator;
    std::unique_ptr<MonitorScreenModel> wall;
};

QString accessibleName(QQuickItem* item) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(item);
    return iface ? iface->text(QAccessible::Name) : QString();
}

QString accessibleDescription(QQuickItem* item) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(item);
    return iface ? iface->text(QAccessible::Description) : QString();
}

// What a list model tells its views, one line a signal: "reset", "insert 0-5", "remove 2-2", or
// the row and the names of the roles that changed, "1: focused".
class ModelLog {
public:
    explicit ModelLog(QAbstractItemModel* model) {
        QObject::connect(model, &QAbstractItemModel::modelReset, &guard_, [this] { lines << "reset"; });
        QObject::connect(model, &QAbstractItemModel::rowsInserted, &guard_,
                         [this](auto, int first, int last) {
                             lines << QStringLiteral("insert %1-%2").arg(first).arg(last);
                         });
        QObject::connect(model, &QAbstractItemModel::rowsRemoved, &guard_, [this](auto, int first, int last) {
            lines << QStringLiteral("remove %1-%2").arg(first).arg(last);
        });
        QObject::connect(
            model, &QAbstractItemModel::dataChanged, &guard_,
            [this, model](const QModelIndex& from, const QModelIndex& to, const QList<int>& roles) {
                QStringList names;
                for (int role : roles)
                    names << QString::fromUtf8(model->roleNames().value(role));
                const QString rows = from.row() == to.row()
                                         ? QString::number(from.row())
                                         : QStringLiteral("%1-%2").arg(from.row()).arg(to.row());
                lines << rows + ": " + names.join(QLatin1Char(','));
            });
    }
    QStringList lines;

private:
    QObject guard_;
};

QStringList cameraIDs(const QAbstractItemModel* model) {
    QStringList ids;
    for (int row = 0; row < model->rowCount(); ++row)
        ids << model->index(row, 0).data(WallCellModel::IdRole).toString();
    return ids;
}

bool near(const QRectF& a, const QRectF& b) {
    return std::abs(a.x() - b.x()) < 0.01 && std::abs(a.y() - b.y()) < 0.01 &&
           std::abs(a.width() - b.width()) < 0.01 && std::abs(a.height() - b.height()) < 0.01;
}

// Qt Quick's animations on a time of the test's own: nothing moves until the test steps it.
class SteppedAnimations final : public QAnimationDriver {
public:
    SteppedAnimations() {
        // Animation time counts from the moment the first animation starts.
        connect(this, &QAnimationDriver::started, this, [this] { elapsed_ = 0; });
        install();
        // Animations already running take the time since their last frame now, so one that
        // starts later begins from its first step.
        advance();
    }
    ~SteppedAnimations() override { uninstall(); }
    qint64 elapsed() const override { return elapsed_; }
    void step(int milliseconds) {
        elapsed_ += milliseconds;
        advance();
    }

private:
    qint64 elapsed_ = 0;
};

// How a button shows itself at rest: its text's colour and weight, and what fills behind it.
struct ButtonLook {
    QColor text;
    int weight = -1;
    QColor fill;
};

ButtonLook lookOf(QQuickItem* button) {
    ButtonLook look;
    if (auto* content = button->property("contentItem").value<QQuickItem*>()) {
        look.text = content->property("color").value<QColor>();
        look.weight = content->property("font").value<QFont>().weight();
    }
    if (auto* background = button->property("background").value<QQuickItem*>())
        look.fill = background->property("color").value<QColor>();
    return look;
}

} // namespace

class TestScreens : public QObject {
    Q_OBJECT

private slots:
    void pagingAndGroups() {
        ScreenFixture f;
        QVERIFY(f.start(7));
        f.addServer(QStringLiteral("pw"));
        f.root->dismissAlert();
        // The first sync ran at appearance without a server; the loop's next one comes after 15 s.
        QVERIFY(f.nextCatalogSync());
        QTRY_COMPARE_WITH_TIMEOUT(f.app->store().cameras().size(), 7, 10000);

        QTRY_COMPARE(f.wall().visibleCount(), 6);
        QCOMPARE(f.text("monitor.pager"), QStringLiteral("1 / 2"));
        QVERIFY(!f.item("monitor.idleHint"));
        QVERIFY(!f.item("monitor.previousPage")->isEnabled());
        QVERIFY(f.click("monitor.nextPage"));
        QTRY_COMPARE(f.wall().visibleCount(), 1);
        QCOMPARE(f.text("monitor.pager"), QStringLiteral("2 / 2"));
        QVERIFY(!f.item("monitor.nextPage")->isEnabled());
        QVERIFY(f.item("monitor.camera." + cameraID(7)));

        // A group resets the page; "室内" holds cameras 4 to 7.
        QVERIFY(f.click("monitor.groups"));
        QTRY_VERIFY(f.item("monitor.groupDialog"));
        QVERIFY(f.item("monitor.group.全部"));
        QVERIFY(f.click("monitor.group.室内"));
        QTRY_COMPARE(f.wall().visibleCount(), 4);
        QCOMPARE(f.wall().page(), 0);
        QVERIFY(!f.item("monitor.groupDialog"));
        QVERIFY(f.shownTexts().contains(QStringLiteral("▦ 室内")));
        QVERIFY(f.item("monitor.idleHint"));
        QVERIFY(!f.item("monitor.pager"));
        QVERIFY(f.item("monitor.camera." + cameraID(4)));
        QVERIFY(!f.item("monitor.camera." + cameraID(1)));

        // Deleting cameras on the NAS so that the page no longer exists shows the last page.
        QVERIFY(f.click("monitor.groups"));
        QVERIFY(f.click("monitor.group.全部"));
        QVERIFY(f.click("monitor.nextPage"));
        QTRY_COMPARE(f.wall().page(), 1);
        QCOMPARE(f.sim.removeCamera(cameraID(7)).status, 200);
        QVERIFY(f.nextCatalogSync());
        QTRY_COMPARE_WITH_TIMEOUT(f.wall().page(), 0, 10000);
        QCOMPARE(f.wall().visibleCount(), 6);
    }

    void streamAndSound() {
        ScreenFixture f;
        QVERIFY(f.start(2));
        f.addServer(QStringLiteral("pw"));
        QVERIFY(f.nextCatalogSync());
        const QString id = cameraID(1);
        QTRY_VERIFY_WITH_TIMEOUT(f.item("monitor.stream." + id), 10000);
        QQuickItem* stream = f.item("monitor.stream." + id);
        // A new player is off until the user switches it on.
        QCOMPARE(accessibleName(stream), QStringLiteral("开始 摄像头 1 拉流"));
        QCOMPARE(f.text("monitor.state." + id), QStringLiteral("已停止"));

        QVERIFY(f.click("monitor.stream." + id));
        CameraPlayback* player = f.app->coordinator().player(QUuid::fromString(id));
        QVERIFY(player);
        QTRY_COMPARE_WITH_TIMEOUT(player->phase(), PlaybackPhase::Playing, 30000);
        QTRY_COMPARE(accessibleName(f.item("monitor.stream." + id)), QStringLiteral("停止 摄像头 1 拉流"));
        QTRY_VERIFY(f.text("monitor.state." + id) == QStringLiteral("正在播放"));
        QTRY_VERIFY(accessibleDescription(f.item("monitor.state." + id)) != QStringLiteral("已显示 0 帧"));
        QTRY_VERIFY(f.wall().summary().endsWith(QStringLiteral("1 路播放中")));

        // Every camera starts muted; the tile's sound button applies to its player directly.
        QVERIFY(player->isMuted());
        QQuickItem* audio = f.item("monitor.audio." + id);
        QCOMPARE(accessibleName(audio), QStringLiteral("打开 摄像头 1 声音"));
        QVERIFY(f.click("monitor.audio." + id));
        QTRY_VERIFY(!player->isMuted());
        QTRY_COMPARE(accessibleName(f.item("monitor.audio." + id)), QStringLiteral("关闭 摄像头 1 声音"));

        // The other camera was not touched, and switching off stops only this one.
        CameraPlayback* other = f.app->coordinator().player(QUuid::fromString(cameraID(2)));
        QVERIFY(other && !other->isStreamEnabled());
        QVERIFY(f.click("monitor.stream." + id));
        QTRY_VERIFY(!player->isStreamEnabled());
        QVERIFY(!f.app->coordinator().requestedCameras().contains(QUuid::fromString(id)));
    }

    void tapToFullScreenAndBack() {
        ScreenFixture f;
        QVERIFY(f.start(3));
        f.addServer(QStringLiteral("pw"));
        QVERIFY(f.nextCatalogSync());
        const QString id = cameraID(2);
        QTRY_VERIFY_WITH_TIMEOUT(f.item("monitor.focus." + id), 10000);
        QCOMPARE(accessibleName(f.item("monitor.focus." + id)), QStringLiteral("放大 摄像头 2"));
        QVERIFY(!f.item("monitor.singleFullscreen." + id));

        // A tap focuses the camera: it is shown large with the others in a strip.
        QVERIFY(f.click("monitor.focus." + id));
        QTRY_VERIFY(f.wall().focusLayout());
        QVERIFY(f.item("monitor.focusLayout"));
        QVERIFY(!f.item("monitor.grid"));
        QTRY_COMPARE(accessibleName(f.item("monitor.focus." + id)), QStringLiteral("恢复多屏 摄像头 2"));
        QVERIFY(f.item("monitor.singleFullscreen." + id));

        QVERIFY(f.click("monitor.singleFullscreen." + id));
        QTRY_VERIFY(f.wall().single());
        QTRY_VERIFY(f.item("singleCamera.content"));
        QCOMPARE(f.text("singleCamera.zoom"), QStringLiteral("100%"));
        // Its stream is off: the overlay says so, and the stream button starts it.
        QTRY_COMPARE(f.text("singleCamera.overlayText"), QStringLiteral("已暂停拉流"));
        QCOMPARE(accessibleName(f.item("singleCamera.stream")), QStringLiteral("开始播放"));
        QVERIFY(f.click("singleCamera.stream"));
        CameraPlayback* player = f.app->coordinator().player(QUuid::fromString(id));
        QTRY_COMPARE_WITH_TIMEOUT(player->phase(), PlaybackPhase::Playing, 30000);
        QTRY_COMPARE(accessibleName(f.item("singleCamera.stream")), QStringLiteral("停止播放"));
        QTRY_VERIFY(
            accessibleDescription(f.item("singleCamera.state")).startsWith(QStringLiteral("已显示 ")));

        // The wall keeps a placeholder for the camera shown full screen.
        QCOMPARE(f.wall().cells()->index(1).data(WallCellModel::SingleRole).toBool(), true);

        // Closing leaves the stream playing and returns to the wall, orientation restored.
        QVERIFY(f.click("singleCamera.close"));
        QTRY_VERIFY(!f.wall().single());
        QVERIFY(!SingleCameraOrientation::shared().isForced());
        QTRY_VERIFY(f.item("monitor.camera." + id));
        QCOMPARE(player->phase(), PlaybackPhase::Playing);

        // A camera removed on the NAS while its screen is open closes that screen.
        QVERIFY(f.click("monitor.singleFullscreen." + id));
        QTRY_VERIFY(f.wall().single());
        QCOMPARE(f.sim.removeCamera(id).status, 200);
        QVERIFY(f.nextCatalogSync());
        QTRY_VERIFY_WITH_TIMEOUT(!f.wall().single(), 10000);
    }

    // The grid's places follow the size of the wall and the number of cameras; a short last row
    // keeps its cells the width of those above.
    void gridFollowsTheWall_data() {
        QTest::addColumn<int>("cameras");
        QTest::addColumn<QSize>("window");
        QTest::addColumn<bool>("fullscreen");
        QTest::addColumn<int>("columns");
        QTest::addColumn<int>("rows");
        QTest::addColumn<double>("spacing");
        QTest::newRow("six, landscape") << 6 << QSize(1280, 800) << false << 3 << 2 << 10.0;
        QTest::newRow("six, portrait") << 6 << QSize(700, 1000) << false << 2 << 3 << 10.0;
        QTest::newRow("five, short last row") << 5 << QSize(1280, 800) << false << 3 << 2 << 10.0;
        QTest::newRow("four, landscape") << 4 << QSize(1280, 800) << false << 2 << 2 << 10.0;
        QTest::newRow("one fills the wall") << 1 << QSize(1280, 800) << false << 1 << 1 << 10.0;
        QTest::newRow("six, wall full screen") << 6 << QSize(1280, 800) << true << 3 << 2 << 2.0;
    }
    void gridFollowsTheWall() {
        QFETCH(int, cameras);
        QFETCH(QSize, window);
        QFETCH(bool, fullscreen);
        QFETCH(int, columns);
        QFETCH(int, rows);
        QFETCH(double, spacing);
        ScreenFixture f;
        QVERIFY(f.start(cameras));
        f.window->resize(window);
        f.addServer(QStringLiteral("pw"));
        QVERIFY(f.nextCatalogSync());
        for (int i = 1; i <= cameras; ++i)
            QTRY_VERIFY_WITH_TIMEOUT(f.item("monitor.camera." + cameraID(i)), 10000);
        if (fullscreen) {
            f.wall().enterFullscreen();
            QTRY_VERIFY(f.item("monitor.exitFullscreen"));
        }

        QQuickItem* grid = f.item("monitor.grid");
        QVERIFY(grid);
        QTRY_COMPARE(grid->property("spacing").toDouble(), spacing);
        // Each camera in its place of the grid, as the grid stands once the wall has settled.
        const auto inPlace = [&](int index) {
            QQuickItem* tile = f.item("monitor.camera." + cameraID(index + 1));
            if (!tile)
                return false;
            const double width = (grid->width() - spacing * (columns - 1)) / columns;
            const double height = (grid->height() - spacing * (rows - 1)) / rows;
            const QRectF expected((index % columns) * (width + spacing),
                                  (index / columns) * (height + spacing), width, height);
            return near(tile->mapRectToItem(grid, tile->boundingRect()), expected);
        };
        for (int i = 0; i < cameras; ++i)
            QTRY_VERIFY2(inPlace(i), qPrintable(QStringLiteral("camera %1").arg(i + 1)));
    }

    // Focus, a new player and the single-camera screen change one row of the wall's cells, and the
    // view keeps the other tiles; only another set of cameras resets them.
    void cellsChangeRowByRow() {
        ScreenFixture f;
        QVERIFY(f.start(7));
        WallCellModel* cells = f.wall().cells();
        ModelLog log(cells);
        f.addServer(QStringLiteral("pw"));
        QVERIFY(f.nextCatalogSync());
        for (int i = 1; i <= 6; ++i)
            QTRY_VERIFY_WITH_TIMEOUT(f.item("monitor.camera." + cameraID(i)), 10000);
        QCOMPARE(cells->rowCount(), 6);
        // The players come after their cameras, each into its own row.
        const qsizetype lastReset = log.lines.lastIndexOf(QStringLiteral("reset"));
        QVERIFY(lastReset >= 0);
        QStringList playerRows = log.lines.mid(lastReset + 1);
        playerRows.sort();
        QCOMPARE(playerRows,
                 QStringList({"0: player", "1: player", "2: player", "3: player", "4: player", "5: player"}));

        log.lines.clear();
        QVERIFY(f.click("monitor.focus." + cameraID(2)));
        QTRY_VERIFY(f.wall().focusLayout());
        QCOMPARE(log.lines, QStringList{"1: focused"});
        QCOMPARE(cameraIDs(f.wall().focusedCells()), QStringList{cameraID(2)});
        QCOMPARE(cameraIDs(f.wall().stripCells()),
                 QStringList({cameraID(1), cameraID(3), cameraID(4), cameraID(5), cameraID(6)}));
        QTRY_COMPARE(f.item("monitor.focusLayout")->property("rowSpacing").toDouble(), 8.0);
        QList<QPointer<QQuickItem>> strip;
        for (int i : {1, 4, 5, 6}) {
            QTRY_VERIFY(f.item("monitor.camera." + cameraID(i)));
            strip.append(f.item("monitor.camera." + cameraID(i)));
        }
        const auto stripKept = [&] {
            for (int k = 0; k < strip.size(); ++k)
                if (!strip[k] || f.item("monitor.camera." + cameraID(QList<int>{1, 4, 5, 6}[k])) != strip[k])
                    return false;
            return true;
        };

        // A tap on a camera of the strip moves the focus there.
        log.lines.clear();
        QTRY_VERIFY(f.item("monitor.focus." + cameraID(3)));
        QVERIFY(f.click("monitor.focus." + cameraID(3)));
        QTRY_COMPARE(cameraIDs(f.wall().focusedCells()), QStringList{cameraID(3)});
        QCOMPARE(log.lines, QStringList({"1: focused", "2: focused"}));
        QCOMPARE(cameraIDs(f.wall().stripCells()),
                 QStringList({cameraID(1), cameraID(2), cameraID(4), cameraID(5), cameraID(6)}));
        QTRY_VERIFY(f.item("monitor.singleFullscreen." + cameraID(3)));
        QVERIFY(stripKept());

        log.lines.clear();
        QVERIFY(f.click("monitor.singleFullscreen." + cameraID(3)));
        QTRY_VERIFY(f.item("singleCamera.close"));
        QCOMPARE(log.lines, QStringList{"2: single"});
        QVERIFY(f.click("singleCamera.close"));
        QTRY_VERIFY(!f.wall().single());
        QCOMPARE(log.lines, QStringList({"2: single", "2: single"}));
        QVERIFY(stripKept());

        // Another page is another set of cameras.
        log.lines.clear();
        QVERIFY(f.click("monitor.nextPage"));
        QTRY_COMPARE(cells->rowCount(), 1);
        QCOMPARE(log.lines.count(QStringLiteral("reset")), 1);
        QCOMPARE(cameraIDs(cells), QStringList{cameraID(7)});
        QVERIFY(!f.wall().focusLayout());
    }

    void idleFullScreen() {
        ScreenFixture f;
        QVERIFY(f.start(2));
        f.addServer(QStringLiteral("pw"));
        QVERIFY(f.nextCatalogSync());
        QTRY_VERIFY_WITH_TIMEOUT(f.wall().idleAllowed(), 10000);
        QVERIFY(f.item("monitor.fullscreen")->isEnabled());

        f.clock->advance(29.5);
        QVERIFY(!f.wall().isFullscreen());
        // A touch restarts the 30 seconds.
        QVERIFY(f.click("monitor.summary"));
        f.clock->advance(29.5);
        QVERIFY(!f.wall().isFullscreen());
        f.clock->advance(0.5);
        QVERIFY(f.wall().isFullscreen());
        QTRY_VERIFY(f.item("monitor.exitFullscreen"));
        QVERIFY(!f.item("monitor.summary"));
        QVERIFY(!f.item("root.tabs"));

        // A tap anywhere leaves it; a finger resting on the screen keeps it from coming back.
        QVERIFY(f.click("monitor.exitFullscreen"));
        QTRY_VERIFY(!f.wall().isFullscreen());
        QVERIFY(f.item("monitor.summary"));
        f.wall().touch(true);
        f.clock->advance(60);
        QVERIFY(!f.wall().isFullscreen());
        f.wall().touch(false);
        f.clock->advance(30);
        QVERIFY(f.wall().isFullscreen());

        // The server sheet ends it and holds it off while shown.
        f.wall().exitFullscreen();
        QVERIFY(f.click("monitor.serverSettings"));
        QTRY_VERIFY(f.item("servers.done"));
        QVERIFY(!f.wall().idleAllowed());
        f.clock->advance(60);
        QVERIFY(!f.wall().isFullscreen());
        QVERIFY(f.click("servers.done"));
        QTRY_VERIFY(f.wall().idleAllowed());
        f.clock->advance(29.5);
        QVERIFY(!f.wall().isFullscreen());
        f.clock->advance(0.5);
        QVERIFY(f.wall().isFullscreen());
    }

    // Wall full screen comes by itself only while nothing else is in front of the wall or wrong
    // with it: each of these holds it off, ends it when it comes, and restarts the 30 seconds
    // when it goes.
    void idleFullScreenHeldOff_data() {
        QTest::addColumn<QString>("condition");
        QTest::newRow("store error text") << "error";
        QTest::newRow("single-camera view open") << "single";
        QTest::newRow("server sheet") << "servers";
        QTest::newRow("group dialog") << "groups";
        QTest::newRow("scene inactive") << "inactive";
        QTest::newRow("coordinator inactive") << "coordinator";
        QTest::newRow("wall not shown") << "hidden";
        QTest::newRow("no camera in the group") << "empty";
        QTest::newRow("login missing") << "login";
    }
    void idleFullScreenHeldOff() {
        QFETCH(QString, condition);
        WallModelFixture f;
        MonitorScreenModel& wall = *f.wall;
        const auto set = [&](bool on) {
            if (condition == "error") {
                // The keychain fails one read of a password and the store reports it.
                f.credentials->failing = on;
                tavori::waitFor(f.store->serverPassword(f.server.id));
                // The read that works again is what makes the next failure news.
                if (!on)
                    f.store->clearErrorMessage();
            } else if (condition == "single") {
                on ? wall.openSingle(cameraID(1)) : wall.closeSingle();
            } else if (condition == "servers") {
                on ? wall.showServers() : wall.hideServers();
            } else if (condition == "groups") {
                on ? wall.showGroups() : wall.hideGroups();
            } else if (condition == "inactive") {
                wall.setScenePhase(on ? ScenePhase::inactive : ScenePhase::active);
            } else if (condition == "coordinator") {
                f.coordinator->setActive(!on);
            } else if (condition == "hidden") {
                wall.setShown(!on);
            } else if (condition == "empty") {
                wall.chooseGroup(on ? QStringLiteral("车库") : QStringLiteral("全部"));
            } else if (condition == "login") {
                MonitorServer server = f.server;
                server.username = on ? QStringLiteral("admin") : QString();
                tavori::waitFor(f.store->upsertServer(server));
            }
            // Reports and configurations are posted; let them land.
            QCoreApplication::processEvents();
            QCoreApplication::processEvents();
        };
        QVERIFY(wall.idleAllowed());

        set(true);
        QVERIFY(!wall.idleAllowed());
        f.clock->advance(60);
        QVERIFY(!wall.isFullscreen());

        set(false);
        QVERIFY(wall.idleAllowed());
        f.clock->advance(29.5);
        QVERIFY(!wall.isFullscreen());
        f.clock->advance(0.5);
        QVERIFY(wall.isFullscreen());

        set(true);
        QVERIFY(!wall.isFullscreen());
        f.clock->advance(60);
        QVERIFY(!wall.isFullscreen());
    }

    // Wall full screen always shows the grid: a focused camera loses its focus on the way in, and
    // the grid stays when the wall comes back.
    void fullScreenShowsTheGrid_data() {
        QTest::addColumn<bool>("byIdle");
        QTest::newRow("full-screen button") << false;
        QTest::newRow("30 s without touch") << true;
    }
    void fullScreenShowsTheGrid() {
        QFETCH(bool, byIdle);
        ScreenFixture f;
        QVERIFY(f.start(3));
        f.addServer(QStringLiteral("pw"));
        QVERIFY(f.nextCatalogSync());
        QTRY_VERIFY_WITH_TIMEOUT(f.item("monitor.focus." + cameraID(2)), 10000);
        QVERIFY(f.click("monitor.focus." + cameraID(2)));
        QTRY_VERIFY(f.item("monitor.focusLayout"));
        QVERIFY(f.wall().focusedID());

        if (byIdle) {
            QVERIFY(f.wall().idleAllowed());
            f.clock->advance(30);
        } else {
            QVERIFY(f.click("monitor.fullscreen"));
        }
        QTRY_VERIFY(f.item("monitor.exitFullscreen"));
        QVERIFY(!f.wall().focusedID());
        QVERIFY(!f.wall().focusLayout());
        QTRY_VERIFY(f.item("monitor.grid"));
        QVERIFY(!f.item("monitor.focusLayout"));

        QVERIFY(f.click("monitor.exitFullscreen"));
        QTRY_VERIFY(!f.item("monitor.exitFullscreen"));
        QVERIFY(f.item("monitor.grid"));
        QVERIFY(!f.item("monitor.focusLayout"));
    }

    // The single-camera view goes when a sync takes its camera away, whether the NAS deleted the
    // camera or switched it off.
    void singleViewClosesWhenItsCameraGoes_data() {
        QTest::addColumn<bool>("removed");
        QTest::newRow("deleted on the NAS") << true;
        QTest::newRow("disabled on the NAS") << false;
    }
    void singleViewClosesWhenItsCameraGoes() {
        QFETCH(bool, removed);
        ScreenFixture f;
        QVERIFY(f.start(2));
        f.addServer(QStringLiteral("pw"));
        QVERIFY(f.nextCatalogSync());
        const QString id = cameraID(1);
        QTRY_VERIFY_WITH_TIMEOUT(f.item("monitor.camera." + id), 10000);
        f.wall().openSingle(id);
        QTRY_VERIFY(f.item("singleCamera.content"));

        const auto reply = removed ? f.sim.removeCamera(id) : f.sim.putCamera(id, {{"enabled", false}});
        QCOMPARE(reply.status, 200);
        QVERIFY(f.nextCatalogSync());
        QTRY_VERIFY_WITH_TIMEOUT(!f.wall().single(), 10000);
        QTRY_VERIFY(!f.item("singleCamera.content"));
        QVERIFY(!f.item("singleCamera.fallback"));
        QVERIFY(!SingleCameraOrientation::shared().isForced());
        QTRY_VERIFY(f.item("root.tabs"));
        QVERIFY(!f.item("monitor.camera." + id));
        QVERIFY(f.item("monitor.camera." + cameraID(2)));
    }

    // With no player for its camera (the application in the background stops them all) the
    // single view says it is getting the picture ready; its one button, "返回监控", is the way
    // back to the wall, and nothing else leaves the view meanwhile.
    void singleViewFallbackLeadsBack() {
        ScreenFixture f;
        QVERIFY(f.start(2));
        f.addServer(QStringLiteral("pw"));
        QVERIFY(f.nextCatalogSync());
        const QString id = cameraID(1);
        QTRY_VERIFY_WITH_TIMEOUT(f.item("monitor.focus." + id), 10000);
        QVERIFY(f.click("monitor.focus." + id));
        QTRY_VERIFY(f.item("monitor.singleFullscreen." + id));
        QVERIFY(f.click("monitor.singleFullscreen." + id));
        QTRY_VERIFY(f.item("singleCamera.content"));

        f.root->setScenePhase(ScenePhase::background);
        QTRY_VERIFY(f.item("singleCamera.fallback"));
        QVERIFY(!f.item("singleCamera.content"));
        QCOMPARE(f.text("singleCamera.fallbackText"), QStringLiteral("正在准备画面"));
        QCOMPARE(f.text("singleCamera.close"), QStringLiteral("返回监控"));
        QTest::qWait(300);
        QVERIFY(f.wall().single());
        QVERIFY(f.item("singleCamera.fallback"));

        QVERIFY(f.click("singleCamera.close"));
        QTRY_VERIFY(!f.wall().single());
        QTRY_VERIFY(!f.item("singleCamera.fallback"));
        QVERIFY(!SingleCameraOrientation::shared().isForced());
        QTRY_VERIFY(f.item("root.tabs"));
        QCOMPARE(f.shownTexts().count(QStringLiteral("全屏查看中")), 0);

        // Back in the foreground the wall plays its tiles again, the camera's among them.
        f.root->setScenePhase(ScenePhase::active);
        QTRY_VERIFY_WITH_TIMEOUT(f.item("monitor.camera." + id), 10000);
        QVERIFY(!f.wall().single());
    }

    // The single-camera view covers the whole window, tab bar included; a tap on the picture
    // fades its bars out and in over 0.15 s, slow at both ends.
    void singleViewCoversTheWindow() {
        ScreenFixture f;
        QVERIFY(f.start(1));
        f.addServer(QStringLiteral("pw"));
        QVERIFY(f.nextCatalogSync());
        QTRY_VERIFY_WITH_TIMEOUT(f.item("monitor.camera." + cameraID(1)), 10000);
        QVERIFY(f.item("root.tabs"));
        f.wall().openSingle(cameraID(1));
        QTRY_VERIFY(f.item("singleCamera.content"));
        QQuickItem* content = f.item("singleCamera.content");
        QTRY_VERIFY(!f.item("root.tabs"));
        QTRY_COMPARE(content->mapRectToScene(content->boundingRect()),
                     QRectF(QPointF(0, 0), f.window->size()));
        SingleCameraModel* single = f.wall().single();
        QQuickItem* controls = f.item("singleCamera.controls");
        QVERIFY(controls);

        // Share of the fade done at 20 %, 50 %, 80 %, 90 % and 100 % of 150 ms.
        const QList<QPair<int, std::function<bool(double)>>> samples = {
            {30, [](double done) { return done > 0 && done < 0.15; }},
            {45, [](double done) { return qAbs(done - 0.5) < 0.06; }},
            {45, [](double done) { return done > 0.85 && done < 1; }},
            {15, [](double done) { return done < 1; }},
            {15, [](double done) { return done == 1; }},
        };
        for (const bool out : {true, false}) {
            SteppedAnimations animations;
            QVERIFY(f.click("singleCamera.video"));
            QTRY_COMPARE(single->controlsVisible(), !out);
            // The fade's start is posted twice over before its first step.
            for (int i = 0; i < 3; ++i)
                QCoreApplication::processEvents();
            QCOMPARE(controls->opacity(), out ? 1.0 : 0.0);
            int at = 0;
            for (const auto& [step, expected] : samples) {
                animations.step(step);
                at += step;
                const double done = out ? 1 - controls->opacity() : controls->opacity();
                QVERIFY2(expected(done),
                         qPrintable(QStringLiteral("%1 of the fade at %2 ms").arg(done).arg(at)));
            }
            QCOMPARE(controls->isVisible(), !out);
        }

        QVERIFY(f.click("singleCamera.close"));
        QTRY_VERIFY(!f.wall().single());
        QTRY_VERIFY(f.item("root.tabs"));
    }

    // Working the window without pressing anything is interaction too: the pointer passing over
    // the wall, the wheel, the keyboard. Each restarts the 30 seconds and holds nothing down, so
    // the wall still goes full screen 30 seconds after the last one.
    void idleCountsEveryInput_data() {
        QTest::addColumn<QString>("input");
        QTest::newRow("pointer moved over the wall") << "move";
        QTest::newRow("wheel turned") << "wheel";
        QTest::newRow("key pressed") << "key";
    }
    void idleCountsEveryInput() {
        QFETCH(QString, input);
        ScreenFixture f;
        QVERIFY(f.start(2));
        f.addServer(QStringLiteral("pw"));
        QVERIFY(f.nextCatalogSync());
        QTRY_VERIFY_WITH_TIMEOUT(f.wall().idleAllowed(), 10000);
        QQuickItem* wall = f.item("monitor.wallArea");
        QVERIFY(wall);
        const QPoint centre = wall->mapToScene(QPointF(wall->width() / 2, wall->height() / 2)).toPoint();
        QTest::mouseMove(f.window, centre);

        for (int round = 1; round <= 3; ++round) {
            f.clock->advance(20);
            const QPoint at = centre + QPoint(round * 15, round * 10);
            if (input == "move") {
                QTest::mouseMove(f.window, at);
            } else if (input == "wheel") {
                QWheelEvent wheel(at, f.window->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                                  Qt::NoModifier, Qt::NoScrollPhase, false);
                QCoreApplication::sendEvent(f.window, &wheel);
            } else {
                QTest::keyClick(f.window, Qt::Key_Shift);
            }
        }
        f.clock->advance(29.5);
        QVERIFY(!f.wall().isFullscreen());
        QVERIFY(!f.wall().presentation().isTouching());
        f.clock->advance(0.5);
        QVERIFY(f.wall().isFullscreen());
    }

    // Each button shows its role the same way on every screen, as the theme gives it: the text in
    // the role's colour and weight, and no box behind it.
    void buttonsLookByTheirRole_data() {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<QStringList>("buttons");
        const QString action = QString::number(MonitorTheme::Action);
        const QString confirm = QString::number(MonitorTheme::Confirm);
        const QString cancel = QString::number(MonitorTheme::Cancel);
        const QString destructive = QString::number(MonitorTheme::Destructive);
        QTest::newRow("server list") << "servers"
                                     << QStringList{"servers.done=" + action,
                                                    "server.delete.*=" + destructive};
        QTest::newRow("server delete dialog")
            << "server delete"
            << QStringList{"servers.confirmDelete=" + destructive, "servers.cancelDelete=" + cancel};
        QTest::newRow("server failure alert")
            << "server failure" << QStringList{"servers.failureOK=" + action};
        QTest::newRow("server editor")
            << "server editor"
            << QStringList{"server.cancel=" + cancel, "server.save=" + confirm, "server.test=" + action};
        QTest::newRow("video sources")
            << "sources" << QStringList{"sources.refresh=" + action, "source.delete.*=" + destructive};
        QTest::newRow("video source delete dialog")
            << "source delete"
            << QStringList{"sources.confirmDelete=" + destructive, "sources.cancelDelete=" + cancel};
        QTest::newRow("camera editor")
            << "camera editor" << QStringList{"source.cancel=" + cancel, "source.save=" + confirm};
        QTest::newRow("group dialog") << "groups" << QStringList{"monitor.group.室外=" + action};
    }
    void buttonsLookByTheirRole() {
        QFETCH(QString, screen);
        QFETCH(QStringList, buttons);
        ScreenFixture f;
        QVERIFY(f.start(2));
        const MonitorServer server = f.addServer(QStringLiteral("pw"));
        QVERIFY(f.nextCatalogSync());
        QTRY_COMPARE_WITH_TIMEOUT(f.wall().visibleCount(), 2, 10000);
        const QString serverRow = serverKey(server);
        const QString camera = cameraID(1);

        if (screen.startsWith("server")) {
            QVERIFY(f.click("monitor.serverSettings"));
            QTRY_VERIFY(f.item("servers.done"));
        }
        if (screen == "server delete" || screen == "server failure") {
            QVERIFY(f.click("server.delete." + serverRow));
            QTRY_VERIFY(f.item("servers.confirmDelete"));
        }
        if (screen == "server failure") {
            // Its cameras still use it.
            QVERIFY(f.click("servers.confirmDelete"));
            QTRY_VERIFY(f.item("servers.failureOK"));
        }
        if (screen == "server editor") {
            QVERIFY(f.click("server.row." + serverRow));
            QTRY_VERIFY(f.item("server.save"));
        }
        if (screen.contains("source") || screen == "camera editor") {
            QVERIFY(f.click("tab.sourcesButton"));
            QTRY_VERIFY(f.item("sources.refresh"));
        }
        if (screen == "source delete") {
            QVERIFY(f.click("source.delete." + camera));
            QTRY_VERIFY(f.item("sources.confirmDelete"));
        }
        if (screen == "camera editor") {
            QVERIFY(f.click("sources.add"));
            QTRY_VERIFY(f.item("source.save"));
        }
        if (screen == "groups") {
            QVERIFY(f.click("monitor.groups"));
            QTRY_VERIFY(f.item("monitor.group.室外"));
        }
        // At rest: the pointer over none of them.
        QTest::mouseMove(f.window, QPoint(f.window->width() / 2, 2));
        QTest::qWait(100);

        for (const QString& entry : buttons) {
            const QString name =
                entry.section('=', 0, 0).replace("*", screen.startsWith("server") ? serverRow : camera);
            const auto role = MonitorTheme::ButtonRole(entry.section('=', 1).toInt());
            QQuickItem* button = f.item(name);
            QVERIFY2(button, qPrintable(name));
            const ButtonLook look = lookOf(button);
            QVERIFY2(look.text.rgba() == MonitorTheme::buttonTint(role).rgba(),
                     qPrintable(name + " text " + look.text.name()));
            QVERIFY2(look.weight == MonitorTheme::buttonWeight(role),
                     qPrintable(name + " weight " + QString::number(look.weight)));
            QVERIFY2(!look.fill.isValid() || look.fill.alpha() == 0,
                     qPrintable(name + " fill " + look.fill.name(QColor::HexArgb)));
        }
        f.window->grabWindow().save(qEnvironmentVariable("TAVORI_BUILD_DIR", QDir::currentPath()) +
                                    "/screens-" + QString(screen).replace(' ', '-') + ".png");
    }

    // A filled field still says what it holds: two stream names, two addresses.
    void filledFieldsKeepTheirLabels_data() {
        QTest::addColumn<QString>("editor");
        QTest::addColumn<QStringList>("fields");
        QTest::newRow("server editor") << "server"
                                       << QStringList{"server.name", "server.apiURL", "server.rtspURL",
                                                      "server.username", "server.password"};
        QTest::newRow("camera editor") << "camera"
                                       << QStringList{"source.title", "source.group", "source.streamName",
                                                      "source.previewStreamName", "source.directURL"};
    }
    void filledFieldsKeepTheirLabels() {
        QFETCH(QString, editor);
        QFETCH(QStringList, fields);
        ScreenFixture f;
        QVERIFY(f.start(1));
        f.addServer(QStringLiteral("pw"));
        if (editor == "server") {
            QVERIFY(f.click("monitor.serverSettings"));
            QTRY_VERIFY(f.item("servers.add"));
            QVERIFY(f.click("servers.add"));
        } else {
            QVERIFY(f.click("tab.sourcesButton"));
            QTRY_VERIFY(f.item("sources.add"));
            QVERIFY(f.click("sources.add"));
        }
        QTRY_VERIFY(f.item(fields.first()));
        for (const QString& field : fields)
            QVERIFY2(f.type(field, QStringLiteral("cam1")), qPrintable(field));
        QTest::qWait(100);

        QSet<QString> labels;
        for (const QString& field : fields) {
            QQuickItem* input = f.item(field);
            QCOMPARE(input->property("text").toString(), QStringLiteral("cam1"));
            QQuickItem* label = f.item(field + ".label");
            QVERIFY2(label && label->opacity() > 0, qPrintable(field));
            const QString text = label->property("text").toString();
            QVERIFY2(!text.isEmpty(), qPrintable(field));
            labels.insert(text);
            // On screen, inside its field and above the typed text.
            const QRectF box = label->mapRectToItem(input, QRectF(0, 0, label->width(), label->height()));
            QVERIFY2(QRectF(0, 0, input->width(), input->height()).contains(box), qPrintable(field));
            QVERIFY2(box.bottom() <= input->property("topPadding").toDouble() + 1, qPrintable(field));
        }
        QCOMPARE(labels.size(), fields.size());
        f.window->grabWindow().save(qEnvironmentVariable("TAVORI_BUILD_DIR", QDir::currentPath()) +
                                    "/screens-" + editor + "-editor-filled.png");
    }

    // Escape closes what is on top of the server sheet, and the sheet itself, as on every sheet.
    void escapeClosesTheServerSheet_data() {
        QTest::addColumn<QString>("opened");
        QTest::newRow("sheet from the wall") << "wall";
        QTest::newRow("sheet from the settings") << "settings";
        QTest::newRow("editor over the sheet") << "editor";
        QTest::newRow("delete confirmation") << "confirmation";
        QTest::newRow("failure alert") << "failure";
    }
    void escapeClosesTheServerSheet() {
        QFETCH(QString, opened);
        ScreenFixture f;
        QVERIFY(f.start(1));
        const MonitorServer server = f.addServer(QStringLiteral("pw"));
        QVERIFY(f.nextCatalogSync());
        QTRY_COMPARE_WITH_TIMEOUT(f.wall().visibleCount(), 1, 10000);
        if (opened == "settings") {
            QVERIFY(f.click("tab.settingsButton"));
            QTRY_VERIFY(f.item("settings.servers"));
            QVERIFY(f.click("settings.servers"));
        } else {
            QVERIFY(f.click("monitor.serverSettings"));
        }
        QTRY_VERIFY(f.item("servers.done"));
        const QString row = serverKey(server);
        QString top;
        if (opened == "editor") {
            QVERIFY(f.click("server.row." + row));
            top = "server.save";
        } else if (opened == "confirmation" || opened == "failure") {
            QVERIFY(f.click("server.delete." + row));
            top = "servers.confirmDelete";
            if (opened == "failure") {
                QTRY_VERIFY(f.item(top));
                QVERIFY(f.click(top));
                top = "servers.failureOK";
            }
        }
        if (!top.isEmpty()) {
            QTRY_VERIFY(f.item(top));
            QVERIFY(f.pressEscape());
            QTRY_VERIFY(!f.item(top));
            // Only what was on top: the sheet and the server stay.
            QVERIFY(f.item("servers.done"));
            QCOMPARE(f.app->store().servers().size(), 1);
        }
        QVERIFY(f.pressEscape());
        QTRY_VERIFY(!f.item("servers.done"));
        QCOMPARE(f.app->store().servers().size(), 1);
    }

    // Every screen at the sizes a desktop window takes, down to the smallest it allows: the
    // fixture fails the test on any warning of the screens (a layout that overflows, a binding
    // loop, an undefined value).
    void screensAtEveryWindowSize_data() {
        QTest::addColumn<QSize>("size"); // empty: the smallest the window allows
        QTest::newRow("1280×800") << QSize(1280, 800);
        QTest::newRow("760×520") << QSize(760, 520);
        QTest::newRow("portrait 520×760") << QSize(520, 760);
        QTest::newRow("smallest") << QSize();
    }
    void screensAtEveryWindowSize() {
        QFETCH(QSize, size);
        ScreenFixture f;
        QVERIFY(f.start(7));
        if (size.isEmpty()) {
            size = f.window->minimumSize();
            QVERIFY2(size.width() >= 320 && size.height() >= 320, "the window has a usable smallest size");
        }
        f.window->resize(size);
        QTRY_COMPARE(f.window->size(), size);
        // Each state drawn once its layouts have been polished, every text in it readable whole.
        QStringList cut;
        const auto drawn = [&] {
            QTest::qWait(30);
            QSignalSpy swapped(f.window, &QQuickWindow::frameSwapped);
            f.window->update();
            const bool shown = swapped.wait(2000);
            // A size below the window's smallest (the smallest turned) is one no user can give it.
            const QString at = QStringLiteral("at %1×%2: ").arg(f.window->width()).arg(f.window->height());
            const bool allowed = f.window->width() >= f.window->minimumWidth() &&
                                 f.window->height() >= f.window->minimumHeight();
            for (const QString& text : allowed ? f.cutTexts() : QStringList())
                if (!cut.contains(at + text))
                    cut << at + text;
            return shown;
        };
        QVERIFY(drawn()); // the empty wall and the login banner
        f.addServer(QStringLiteral("pw"));
        QVERIFY(f.nextCatalogSync());
        for (int i = 1; i <= 6; ++i)
            QTRY_VERIFY_WITH_TIMEOUT(f.item("monitor.camera." + cameraID(i)), 10000);
        QVERIFY(drawn());

        MonitorScreenModel& wall = f.wall();
        for (int focused : {2, 1, 6}) {
            wall.toggleFocus(cameraID(focused));
            QVERIFY(drawn());
        }
        QTest::qWait(400); // the layout has settled
        f.window->grabWindow().save(
            qEnvironmentVariable("TAVORI_BUILD_DIR", QDir::currentPath()) +
            QStringLiteral("/screens-focus-%1x%2.png").arg(size.width()).arg(size.height()));
        // The window turned between landscape and portrait under the focus layout.
        f.window->resize(size.transposed());
        QVERIFY(drawn());
        f.window->resize(size);
        QVERIFY(drawn());
        wall.resetLayout();
        QVERIFY(drawn());
        QTest::qWait(400);
        f.window->grabWindow().save(
            qEnvironmentVariable("TAVORI_BUILD_DIR", QDir::currentPath()) +
            QStringLiteral("/screens-grid-%1x%2.png").arg(size.width()).arg(size.height()));
        wall.nextPage();
        QVERIFY(drawn());
        wall.toggleFocus(cameraID(7));
        QVERIFY(drawn());
        wall.previousPage();
        QVERIFY(drawn());
        wall.enterFullscreen();
        QVERIFY(drawn());
        wall.exitFullscreen();
        QVERIFY(drawn());
        wall.showGroups();
        QVERIFY(drawn());
        wall.chooseGroup(QStringLiteral("室外"));
        QVERIFY(drawn());
        wall.showServers();
        QVERIFY(drawn());
        wall.serverList()->add();
        QVERIFY(drawn());
        wall.serverList()->closeEditor();
        wall.hideServers();
        QVERIFY(drawn());
        wall.openSingle(cameraID(1));
        QVERIFY(drawn());
        wall.closeSingle();
        QTRY_COMPARE(f.window->size(), size);
        QVERIFY(drawn());
        // The catalog shrinks under the focus layout, camera by camera (a finger on the screen
        // keeps the wall from going full screen meanwhile).
        wall.chooseGroup(QStringLiteral("全部"));
        wall.toggleFocus(cameraID(1));
        wall.touch(true);
        QVERIFY(drawn());
        for (int gone : {6, 5, 4, 3}) {
            QCOMPARE(f.sim.removeCamera(cameraID(gone)).status, 200);
            QVERIFY(f.nextCatalogSync());
            QVERIFY(drawn());
        }
        QVERIFY(wall.focusLayout());
        wall.touch(false);

        f.root->setTab(1);
        QVERIFY(drawn());
        f.root->sources()->add();
        QVERIFY(drawn());
        f.root->sources()->closeEditor();
        f.root->sources()->edit(cameraID(1));
        QVERIFY(drawn());
        f.root->sources()->closeEditor();
        f.root->sources()->requestDelete(cameraID(1));
        QVERIFY(drawn());
        f.root->sources()->cancelDelete();

        f.root->setTab(2);
        QVERIFY(drawn());
        MonitorSettingsModel& settings = *f.root->settings();
        settings.showServers();
        QVERIFY(drawn());
        settings.hideServers();
        settings.openPlatformLogin();
        QVERIFY(drawn());
        settings.closePlatformLogin();
        settings.openLicence();
        QVERIFY(drawn());
        settings.closeLicence();
        QVERIFY(drawn());
        f.root->setTab(0);
        QVERIFY(drawn());
        QVERIFY2(cut.isEmpty(), qPrintable(QStringLiteral("texts cut:\n") + cut.join(QLatin1Char('\n'))));
    }

    void alertForTheStoreError() {
        breakLibraryRecord();
        ScreenFixture f;
        QVERIFY(f.open({"tavori", "--uitest"}));
        QTRY_VERIFY(f.item("configAlert"));
        const QString message = f.app->store().errorMessageText();
        QVERIFY(!message.isEmpty());
        QCOMPARE(f.text("configAlert.message"), message);
        QVERIFY(!f.wall().idleAllowed());
        QVERIFY(f.click("configAlert.ok"));
        QTRY_VERIFY(!f.item("configAlert"));
        QVERIFY(!f.app->store().errorMessage().has_value());
        QVERIFY(f.nextCatalogSync());
        QVERIFY(!f.item("configAlert"));
    }

    // A keychain that keeps failing is reported once: dismissing the alert does not bring it back
    // until the servers change or a password is written.
    void unreadablePasswordReportedOnce() {
        SettingsStore suite = SettingsStore::suite(TavoriApp::testSuiteName());
        suite.wipe();
        auto credentials = std::make_shared<FailingCredentialStore>();
        MonitorStore store(suite, credentials, false);
        try {
            tavori::waitFor(store.upsertServer(MonitorServer{QUuid::createUuid(), "NAS", "http://127.0.0.1:1",
                                                             "rtsp://127.0.0.1:2", "admin"}));
        } catch (...) {
            QFAIL("saving a server without a password must not read the keychain");
        }
        LoginRequirement login(&store);
        // A read that failed says nothing of the password: the alert tells of the failure.
        QVERIFY(!login.needsLogin());
        QTRY_VERIFY(store.errorMessage().has_value());
        store.clearErrorMessage();
        const int reads = credentials->reads;
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
        QTest::qWait(50);
        QVERIFY(!store.errorMessage().has_value());
        QCOMPARE(credentials->reads, reads);
        // Reading again with the same failure posts nothing new.
        login.recompute();
        QTest::qWait(50);
        QVERIFY(!store.errorMessage().has_value());
        QVERIFY(!login.needsLogin());
    }

    void addEditTestAndDeleteServers() {
        ScreenFixture f;
        QVERIFY(f.start(1));
        QVERIFY(f.wall().needsLogin() == false);
        QVERIFY(f.click("monitor.serverSettings"));
        QTRY_VERIFY(f.item("servers.empty"));

        // Add: the new server's editor.
        QVERIFY(f.click("servers.add"));
        QTRY_VERIFY(f.item("server.title"));
        QCOMPARE(f.text("server.title"), QStringLiteral("添加服务器"));
        QVERIFY(!f.item("server.clearPassword"));
        QCOMPARE(f.item("server.password")->property("placeholderText").toString(),
                 QStringLiteral("密码，可留空"));
        QVERIFY(f.type("server.name", "书房 NAS"));
        QVERIFY(f.type("server.apiURL", f.sim.apiBase()));
        QVERIFY(f.type("server.rtspURL", f.sim.rtspBase()));
        QVERIFY(f.type("server.username", "admin"));
        QVERIFY(f.type("server.password", "wrong"));
        QVERIFY(f.click("server.test"));
        QTRY_VERIFY_WITH_TIMEOUT(f.item("server.error"), 10000);
        QCOMPARE(f.text("server.error"), QStringLiteral("服务器拒绝了账号或密码，请检查登录信息。"));
        QVERIFY(!f.item("server.testResult"));
        QVERIFY(f.type("server.password", "pw"));
        QVERIFY(f.click("server.test"));
        QTRY_VERIFY_WITH_TIMEOUT(f.item("server.testResult"), 10000);
        QCOMPARE(accessibleName(f.item("server.testResult")), QStringLiteral("连接成功 · 1.9.4"));
        QVERIFY(!f.item("server.error"));
        QVERIFY(f.click("server.save"));
        QTRY_VERIFY(!f.item("server.title"));
        QCOMPARE(f.app->store().servers().size(), 1);
        const MonitorServer saved = f.app->store().servers().first();
        QCOMPARE(saved.name, QStringLiteral("书房 NAS"));
        QCOMPARE(tavori::waitFor(f.app->store().serverPassword(saved.id)), QStringLiteral("pw"));
        const QString row = "server.row." + saved.id.toString(QUuid::WithoutBraces).toUpper();
        QVERIFY(f.item(row));
        QCOMPARE(accessibleName(f.item(row)), QStringLiteral("书房 NAS"));

        // Edit: nothing typed keeps the password, and the test uses the stored one.
        QVERIFY(f.click(row));
        QTRY_VERIFY(f.item("server.title"));
        QCOMPARE(f.text("server.title"), QStringLiteral("编辑服务器"));
        QVERIFY(f.item("server.clearPassword"));
        QCOMPARE(f.item("server.password")->property("placeholderText").toString(),
                 QStringLiteral("留空保留当前密码"));
        QVERIFY(f.click("server.test"));
        QTRY_VERIFY_WITH_TIMEOUT(f.item("server.testResult"), 10000);
        QVERIFY(f.type("server.name", "客厅 NAS"));
        QVERIFY(f.click("server.save"));
        QTRY_VERIFY(!f.item("server.title"));
        QCOMPARE(f.app->store().servers().first().name, QStringLiteral("客厅 NAS"));
        QCOMPARE(tavori::waitFor(f.app->store().serverPassword(saved.id)), QStringLiteral("pw"));

        // Clearing the password on save: the banner asks for a login, without reading per render.
        QVERIFY(f.click(row));
        QTRY_VERIFY(f.item("server.clearPassword"));
        QVERIFY(f.click("server.clearPassword"));
        QTRY_VERIFY(!f.item("server.password")->isEnabled());
        QVERIFY(f.click("server.save"));
        QTRY_VERIFY(!f.item("server.title"));
        QCOMPARE(tavori::waitFor(f.app->store().serverPassword(saved.id)), QString());
        QVERIFY(f.click("servers.done"));
        QTRY_VERIFY(f.item("monitor.connectServer"));
        QVERIFY(f.wall().needsLogin());
        QVERIFY(!f.item("monitor.fullscreen")->isEnabled());

        // The banner opens the list again; a password written there clears the banner.
        QVERIFY(f.click("monitor.connectServer"));
        QTRY_VERIFY(f.item(row));
        QVERIFY(f.click(row));
        QTRY_VERIFY(f.item("server.password"));
        QVERIFY(f.type("server.password", "pw"));
        QVERIFY(f.click("server.save"));
        QTRY_VERIFY(!f.item("server.title"));
        QTRY_VERIFY(!f.wall().needsLogin());

        // A server that a camera uses is not deleted.
        QVERIFY(f.nextCatalogSync());
        QTRY_COMPARE_WITH_TIMEOUT(f.app->store().cameras().size(), 1, 10000);
        QVERIFY(f.click("server.delete." + saved.id.toString(QUuid::WithoutBraces).toUpper()));
        QTRY_VERIFY(f.item("servers.confirm"));
        QVERIFY(f.click("servers.confirmDelete"));
        QTRY_VERIFY(f.item("servers.failure"));
        QCOMPARE(f.text("servers.failureMessage"),
                 QStringLiteral("仍有视频源使用此服务器，请先修改或移除这些视频源。"));
        QVERIFY(f.click("servers.failureOK"));
        QTRY_VERIFY(!f.item("servers.failure"));
        QCOMPARE(f.app->store().servers().size(), 1);

        // An unused one goes at once, with its password; "取消" keeps it.
        MonitorServer spare{QUuid::createUuid(), "备用", "http://127.0.0.1:9", "rtsp://127.0.0.1:9", "u"};
        tavori::waitFor(f.app->store().upsertServer(spare, QStringLiteral("x")));
        const QString spareID = spare.id.toString(QUuid::WithoutBraces).toUpper();
        QTRY_VERIFY(f.item("server.row." + spareID));
        QVERIFY(f.click("server.delete." + spareID));
        QTRY_VERIFY(f.item("servers.cancelDelete"));
        QVERIFY(f.click("servers.cancelDelete"));
        QTRY_VERIFY(!f.item("servers.confirm"));
        QVERIFY(f.item("server.row." + spareID));
        QVERIFY(f.click("server.delete." + spareID));
        QTRY_VERIFY(f.item("servers.confirmDelete"));
        QVERIFY(f.click("servers.confirmDelete"));
        QTRY_VERIFY(!f.item("server.row." + spareID));
        QCOMPARE(f.app->store().servers().size(), 1);
        QCOMPARE(tavori::waitFor(f.app->store().serverPassword(spare.id)), QString());
    }

    // What the wall shows and what its buttons do, seen on the screen: a tile that is off and one
    // that plays, the reset button, the wall's cell and the sound button of a camera open in the
    // single view, its controls after the window comes back, and the full-screen button while a
    // login is missing.
    void wallThroughItsScreen() {
        ScreenFixture f;
        QVERIFY(f.start(2));
        const MonitorServer server = f.addServer(QStringLiteral("pw"));
        QVERIFY(f.nextCatalogSync());
        const QString id = cameraID(1);
        QTRY_VERIFY_WITH_TIMEOUT(f.item("monitor.stream." + id), 10000);

        // Remote access is off: no status line.
        QVERIFY(!MonitorNetwork::shared().isEnabled());
        QVERIFY(!f.item("monitor.networkStatus"));

        // Off: the failure overlay over the picture and a grey dot; playing: a green dot alone.
        QTRY_VERIFY(f.item("monitor.failure." + id));
        QCOMPARE(f.text("monitor.state." + id), QStringLiteral("已停止"));
        QCOMPARE(f.statusDot(id), QColor::fromRgbF(1, 1, 1, 0.65));
        QVERIFY(f.click("monitor.stream." + id));
        CameraPlayback* player = f.app->coordinator().player(QUuid::fromString(id));
        QVERIFY(player);
        QTRY_COMPARE_WITH_TIMEOUT(player->phase(), PlaybackPhase::Playing, 30000);
        QTRY_VERIFY(!f.item("monitor.failure." + id));
        QTRY_COMPARE(f.statusDot(id), QColor(0x34, 0xc7, 0x59));
        QVERIFY(f.item("monitor.failure." + cameraID(2)));
        QTRY_COMPARE(f.text("monitor.summary"), QStringLiteral("2 路 · 1 路播放中"));
        QVERIFY(f.shownTexts().contains(QStringLiteral("摄像头 1")));
        QVERIFY(f.shownTexts().contains(QStringLiteral("▦ 全部")));
        // The picker shows the quality in use.
        QVERIFY(f.item("monitor.quality.fluid")->property("checked").toBool());
        QVERIFY(f.click("monitor.quality.high"));
        QTRY_VERIFY(f.item("monitor.quality.high")->property("checked").toBool());
        QVERIFY(!f.item("monitor.quality.fluid")->property("checked").toBool());
        QVERIFY(f.click("monitor.quality.fluid"));
        QTRY_VERIFY(f.item("monitor.quality.fluid")->property("checked").toBool());

        // "恢复多屏平铺" brings the grid back from the focus layout.
        QVERIFY(f.click("monitor.focus." + id));
        QTRY_VERIFY(f.item("monitor.focusLayout"));
        // The focused tile alone has the outline.
        QTRY_VERIFY(f.item("monitor.outline." + id));
        QVERIFY(!f.item("monitor.outline." + cameraID(2)));
        QVERIFY(f.click("monitor.resetLayout"));
        QTRY_VERIFY(f.item("monitor.grid"));
        QVERIFY(!f.item("monitor.focusLayout"));
        QVERIFY(!f.wall().focusedID());

        // In the single view: the wall keeps a placeholder in its place, not a second picture.
        QVERIFY(f.click("monitor.focus." + id));
        QTRY_VERIFY(f.item("monitor.singleFullscreen." + id));
        QVERIFY(f.click("monitor.singleFullscreen." + id));
        QTRY_VERIFY(f.item("singleCamera.content"));
        QVERIFY(f.item("singleCamera.controls"));
        QTRY_VERIFY(!f.item("monitor.camera." + id));
        // The title in its top bar (the wall's tile of this camera is gone).
        QVERIFY(f.shownTexts().contains(QStringLiteral("摄像头 1")));
        QVERIFY(f.item("monitor.camera." + cameraID(2)));
        QCOMPARE(f.shownTexts().count(QStringLiteral("全屏查看中")), 1);

        // Its sound button says what a click will do, and does it.
        QVERIFY(player->isMuted());
        QCOMPARE(accessibleName(f.item("singleCamera.audio")), QStringLiteral("打开声音"));
        QVERIFY(f.click("singleCamera.audio"));
        QTRY_VERIFY(!player->isMuted());
        QTRY_COMPARE(accessibleName(f.item("singleCamera.audio")), QStringLiteral("关闭声音"));
        QVERIFY(f.click("singleCamera.audio"));
        QTRY_VERIFY(player->isMuted());
        QTRY_COMPARE(accessibleName(f.item("singleCamera.audio")), QStringLiteral("打开声音"));

        // Controls hidden by a tap come back with the picture after the window was away.
        QVERIFY(f.click("singleCamera.video"));
        QTRY_VERIFY(!f.item("singleCamera.controls"));
        f.root->setScenePhase(ScenePhase::background);
        QTRY_VERIFY(!f.item("singleCamera.content"));
        f.root->setScenePhase(ScenePhase::active);
        QTRY_VERIFY_WITH_TIMEOUT(f.item("singleCamera.content"), 10000);
        QTRY_VERIFY(f.item("singleCamera.controls"));
        QVERIFY(f.click("singleCamera.close"));
        QTRY_VERIFY(!f.wall().single());
        QTRY_VERIFY(f.item("monitor.camera." + id));
        QCOMPARE(f.shownTexts().count(QStringLiteral("全屏查看中")), 0);

        // A login missing: the cameras stay on the wall, the full-screen button does nothing.
        tavori::waitFor(f.app->store().upsertServer(server, QString()));
        f.wall().passwordWritten();
        QTRY_VERIFY(f.item("monitor.connectServer"));
        QCOMPARE(f.wall().visibleCount(), 2);
        QVERIFY(!f.item("monitor.fullscreen")->isEnabled());
        QVERIFY(f.click("monitor.fullscreen"));
        QTest::qWait(100);
        QVERIFY(!f.wall().isFullscreen());
        tavori::waitFor(f.app->store().upsertServer(server, QStringLiteral("pw")));
        f.wall().passwordWritten();
        QTRY_VERIFY(!f.item("monitor.connectServer"));
        QVERIFY(f.item("monitor.fullscreen")->isEnabled());
        QVERIFY(f.click("monitor.fullscreen"));
        QTRY_VERIFY(f.wall().isFullscreen());
    }

    // A camera switched off on the NAS and on again plays again at the next sync, as it did:
    // its old player's address is forgotten with the player.
    void cameraDisabledAndEnabledPlaysAgain() {
        ScreenFixture f;
        QVERIFY(f.start(2));
        f.addServer(QStringLiteral("pw"));
        QVERIFY(f.nextCatalogSync());
        const QString id = cameraID(1);
        QTRY_VERIFY_WITH_TIMEOUT(f.item("monitor.stream." + id), 10000);
        QVERIFY(f.click("monitor.stream." + id));
        QTRY_COMPARE_WITH_TIMEOUT(f.text("monitor.state." + id), QStringLiteral("正在播放"), 30000);
        // A finger on the screen keeps the wall from going full screen over the two syncs.
        f.wall().touch(true);

        QCOMPARE(f.sim.putCamera(id, {{"enabled", false}}).status, 200);
        QVERIFY(f.nextCatalogSync());
        QTRY_VERIFY_WITH_TIMEOUT(!f.item("monitor.camera." + id), 10000);
        QCOMPARE(f.sim.putCamera(id, {{"enabled", true}}).status, 200);
        QVERIFY(f.nextCatalogSync());
        QTRY_VERIFY_WITH_TIMEOUT(f.item("monitor.state." + id), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(f.text("monitor.state." + id), QStringLiteral("正在播放"), 30000);
        QCOMPARE(accessibleName(f.item("monitor.stream." + id)), QStringLiteral("停止 摄像头 1 拉流"));
        f.wall().touch(false);
    }

    // A click beside "删除服务器？" cancels it: the server and its password stay.
    void deleteConfirmationCancelledBeside() {
        ScreenFixture f;
        QVERIFY(f.start(1));
        MonitorServer spare{QUuid::createUuid(), "备用", "http://127.0.0.1:9", "rtsp://127.0.0.1:9", "u"};
        tavori::waitFor(f.app->store().upsertServer(spare, QStringLiteral("x")));
        QVERIFY(f.click("monitor.serverSettings"));
        const QString row = serverKey(spare);
        QTRY_VERIFY(f.item("server.delete." + row));
        QVERIFY(f.click("server.delete." + row));
        QTRY_VERIFY(f.item("servers.confirmDelete"));
        QQuickItem* dim = f.item("servers.confirm");
        QVERIFY(dim);
        QTest::mouseClick(f.window, Qt::LeftButton, {}, dim->mapToScene(QPointF(8, 8)).toPoint());
        QTRY_VERIFY(!f.item("servers.confirm"));
        QTest::qWait(100);
        QVERIFY(f.item("server.row." + row));
        QCOMPARE(f.app->store().servers().size(), 1);
        QCOMPARE(tavori::waitFor(f.app->store().serverPassword(spare.id)), QStringLiteral("x"));
    }

    void keepAwakeRule() {
        ScreenSaverService service(41);
        QDBusConnection bus = QDBusConnection::sessionBus();
        QVERIFY(bus.isConnected());
        QVERIFY(bus.registerObject(QString::fromLatin1(IdleTimer::objectPath), &service,
                                   QDBusConnection::ExportAllSlots));
        QVERIFY(takeScreenSaverName(bus));
        SettingsStore::standard().remove(QStringLiteral("monitor.keepScreenAwake"));

        {
            ScreenFixture f;
            QVERIFY(f.start(1));
            // Shown with the wall, active scene, setting absent (on): one inhibition.
            QTRY_COMPARE(service.calls, QStringList{"Inhibit"});
            QTRY_VERIFY(IdleTimer::shared().cookie().has_value());
            const uint cookie = *IdleTimer::shared().cookie();

            f.root->setTab(1);
            QTRY_COMPARE(service.calls, (QStringList{"Inhibit", QStringLiteral("UnInhibit %1").arg(cookie)}));
            f.root->setTab(0);
            QTRY_COMPARE(service.calls.size(), 3);
            QCOMPARE(service.calls.last(), QStringLiteral("Inhibit"));

            // Inactive: the switch goes off; players stay.
            f.root->setScenePhase(ScenePhase::inactive);
            QTRY_COMPARE(service.calls.size(), 4);
            QVERIFY(service.calls.last().startsWith("UnInhibit"));
            QVERIFY(f.app->coordinator().isActive());
            f.root->setScenePhase(ScenePhase::active);
            QTRY_COMPARE(service.calls.size(), 5);

            // The setting off keeps it off on the wall.
            f.root->setKeepScreenAwake(false);
            QTRY_COMPARE(service.calls.size(), 6);
            QVERIFY(service.calls.last().startsWith("UnInhibit"));
            f.root->setTab(1);
            f.root->setTab(0);
            QTest::qWait(100);
            QCOMPARE(service.calls.size(), 6);
            QVERIFY(!IdleTimer::shared().cookie());

            // Background stops remote access and every player.
            f.root->setScenePhase(ScenePhase::background);
            QVERIFY(!f.app->coordinator().isActive());
            QVERIFY(!MonitorNetwork::shared().isForeground());
            QVERIFY(f.app->coordinator().players().isEmpty());
            f.root->setScenePhase(ScenePhase::active);
            QVERIFY(MonitorNetwork::shared().isForeground());
            QCOMPARE(MonitorNetwork::shared().status(), QStringLiteral("未启用平台组网"));
            f.root->setKeepScreenAwake(true);
            QTRY_COMPARE(service.calls.size(), 7);

            // The screen saver restarts, as another program on the bus: the one that takes the
            // name is asked again, and so is this one when it comes back. A cookie of a screen
            // saver that is gone holds nothing off.
            QVERIFY(bus.unregisterService(QString::fromLatin1(IdleTimer::serviceName)));
            QTRY_VERIFY(!IdleTimer::shared().cookie());
            {
                QDBusConnection other =
                    QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("other"));
                ScreenSaverService restarted(900);
                QVERIFY(other.registerObject(QString::fromLatin1(IdleTimer::objectPath), &restarted,
                                             QDBusConnection::ExportAllSlots));
                QVERIFY(takeScreenSaverName(other));
                // Its cookies count from 901 (a test beside this one may call it too).
                QTRY_VERIFY(IdleTimer::shared().cookie().value_or(0) > 900);
                QVERIFY(other.unregisterService(QString::fromLatin1(IdleTimer::serviceName)));
                other.unregisterObject(QString::fromLatin1(IdleTimer::objectPath));
            }
            QDBusConnection::disconnectFromBus(QStringLiteral("other"));
            QVERIFY(takeScreenSaverName(bus));
            QTRY_COMPARE(service.calls.size(), 8);
            QCOMPARE(service.calls.last(), QStringLiteral("Inhibit"));
            QTRY_VERIFY(IdleTimer::shared().cookie().has_value());
            QVERIFY(*IdleTimer::shared().cookie() < 900);
        }
        SettingsStore::standard().remove(QStringLiteral("monitor.keepScreenAwake"));
        IdleTimer::shared().setDisabled(false);
        QTRY_COMPARE(service.calls.size(), 9);
        bus.unregisterService(QString::fromLatin1(IdleTimer::serviceName));
        bus.unregisterObject(QString::fromLatin1(IdleTimer::objectPath));
    }

    void seededPortRewrite_data() {
        QTest::addColumn<QString>("serverID");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("expected");
        const QString seeded = MonitorStore::defaultServerID().toString(QUuid::WithoutBraces).toUpper();
        QTest::newRow("seeded server, 1984") << seeded << "1984"
                                             << "1987";
        QTest::newRow("lower-case id") << seeded.toLower() << "1984"
                                       << "1984";
        QTest::newRow("leading space") << seeded << " 1984"
                                       << " 1984";
        QTest::newRow("1985") << seeded << "1985"
                              << "1985";
        QTest::newRow("another server")
            << QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() << "1984"
            << "1984";
        QTest::newRow("port absent stays absent") << seeded << QString() << QString();
    }
    void seededPortRewrite() {
        QFETCH(QString, serverID);
        QFETCH(QString, port);
        SettingsStore defaults = SettingsStore::suite(QStringLiteral("tavori.portrewrite"));
        defaults.wipe();
        defaults.setString(QStringLiteral("network.serverID"), serverID);
        if (!port.isNull())
            defaults.setString(QStringLiteral("network.apiPort"), port);
        RootViewModel::rewriteSeededPort(defaults);
        const auto after = defaults.string(QStringLiteral("network.apiPort"));
        QTEST(after.value_or(QString()), "expected");
        QCOMPARE(after.has_value(), !port.isNull());
    }

    // The catalog is synchronised at once when the scene is active, then every 15 seconds, never
    // while inactive; store changes reach the players one turn later through the revision.
    void catalogLoopAndReconfiguration() {
        ScreenFixture f;
        QVERIFY(f.start(1));
        f.addServer(QStringLiteral("pw"));
        const auto catalogReads = [&f] {
            int reads = 0;
            for (const QJsonValue& entry : f.sim.requests())
                if (entry.toObject().value("path").toString() == "/api/catalog")
                    ++reads;
            return reads;
        };
        QVERIFY(f.nextCatalogSync());
        QCOMPARE(catalogReads(), 1);
        // The next sleep begins when the sync has ended; a sync starts as its sleep ends.
        QVERIFY(f.catalogLoopSleeping());
        f.clock->advance(RootViewModel::catalogInterval - 0.5);
        QVERIFY(!f.app->store().syncing());
        QCOMPARE(catalogReads(), 1);
        f.clock->advance(0.5);
        QVERIFY(f.app->store().syncing());
        QTRY_COMPARE_WITH_TIMEOUT(catalogReads(), 2, 10000);

        QVERIFY(f.catalogLoopSleeping());
        f.root->setScenePhase(ScenePhase::inactive);
        f.clock->advance(60);
        QVERIFY(!f.app->store().syncing());
        QTest::qWait(200);
        QCOMPARE(catalogReads(), 2);
        f.root->setScenePhase(ScenePhase::active);
        QTRY_COMPARE_WITH_TIMEOUT(catalogReads(), 3, 10000);

        // A store change raises the revision a turn later, and the wall asks again.
        const qint64 before = f.app->coordinator().configurationRevision();
        const QString request = f.wall().requestID();
        tavori::waitFor(f.app->store().upsertServer(
            MonitorServer{QUuid::createUuid(), "x", "http://127.0.0.1:9", "rtsp://127.0.0.1:9", ""}));
        QCOMPARE(f.app->coordinator().configurationRevision(), before);
        QTRY_COMPARE(f.app->coordinator().configurationRevision(), before + 1);
        QTRY_VERIFY(f.wall().requestID() != request);
        // So does the quality.
        const QString beforeQuality = f.wall().requestID();
        QVERIFY(f.click("monitor.quality.high"));
        QTRY_VERIFY(f.wall().requestID().contains("-high-"));
        QVERIFY(f.wall().requestID() != beforeQuality);
    }

    // The root view's foreground hand-over: the not-enabled and background branches.
    void remoteAccessForeground() {
        MonitorNetwork& network = MonitorNetwork::shared();
        SettingsStore defaults = SettingsStore::standard();
        defaults.remove(QStringLiteral("network.enabled"));
        network.setForeground(false);
        QSignalSpy revisions(&network, &MonitorNetwork::revisionChanged);
        network.setForeground(true);
        QVERIFY(network.isForeground());
        QCOMPARE(network.status(), QStringLiteral("未启用平台组网"));
        const quint64 generation = network.generation();
        network.setForeground(true); // unchanged: nothing happens
        QCOMPARE(network.generation(), generation);

        defaults.setBool(QStringLiteral("network.enabled"), true);
        network.setForeground(false);
        QCOMPARE(network.generation(), generation + 1);
        network.restart();
        QCOMPARE(network.status(), QStringLiteral("后台已停止组网"));
        QCOMPARE(revisions.size(), 0); // no pair was active, so none was dropped
        defaults.remove(QStringLiteral("network.enabled"));
        network.restart();
        QCOMPARE(network.status(), QStringLiteral("未启用平台组网"));
    }

    // The main road: the password entered in the editor, six cameras switched on, all playing.
    void sixCamerasEndToEnd() {
        ScreenFixture f;
        QVERIFY(f.start(6, {"--password", "pw", "--user", "admin"}));
        MonitorServer server{QUuid::createUuid(), QStringLiteral("家庭 NAS"), f.sim.apiBase(),
                             f.sim.rtspBase(), QStringLiteral("admin")};
        tavori::waitFor(f.app->store().upsertServer(server, std::nullopt));
        QTRY_VERIFY(f.item("monitor.connectServer"));

        QVERIFY(f.click("monitor.connectServer"));
        const QString row = "server.row." + server.id.toString(QUuid::WithoutBraces).toUpper();
        QTRY_VERIFY(f.item(row));
        QVERIFY(f.click(row));
        QTRY_VERIFY(f.item("server.password"));
        QVERIFY(f.type("server.password", "pw"));
        QVERIFY(f.click("server.save"));
        QTRY_VERIFY(!f.item("server.title"));
        QVERIFY(f.click("servers.done"));
        QTRY_VERIFY(!f.item("monitor.connectServer"));

        QVERIFY(f.nextCatalogSync());
        QTRY_COMPARE_WITH_TIMEOUT(f.wall().visibleCount(), 6, 10000);
        for (int i = 1; i <= 6; ++i) {
            QTRY_VERIFY_WITH_TIMEOUT(f.item("monitor.stream." + cameraID(i)), 10000);
            QVERIFY(f.click("monitor.stream." + cameraID(i)));
        }
        for (int i = 1; i <= 6; ++i) {
            CameraPlayback* player = f.app->coordinator().player(QUuid::fromString(cameraID(i)));
            QVERIFY(player);
            QTRY_COMPARE_WITH_TIMEOUT(player->phase(), PlaybackPhase::Playing, 60000);
            QTRY_VERIFY_WITH_TIMEOUT(player->displayedVideoFrames() > 10, 30000);
        }
        QTRY_COMPARE(f.wall().summary(), QStringLiteral("6 路 · 6 路播放中"));
        QTest::qWait(500);
        const QString folder = qEnvironmentVariable("TAVORI_BUILD_DIR", QDir::currentPath());
        f.window->grabWindow().save(folder + "/screens-wall.png");

        QVERIFY(f.click("monitor.focus." + cameraID(1)));
        QTRY_VERIFY(f.item("monitor.singleFullscreen." + cameraID(1)));
        QVERIFY(f.click("monitor.singleFullscreen." + cameraID(1)));
        QTRY_VERIFY(f.item("singleCamera.content"));
        QTest::qWait(800);
        f.window->grabWindow().save(folder + "/screens-single.png");
        QVERIFY(f.click("singleCamera.close"));
        QTRY_VERIFY(!f.wall().single());
    }
};

int main(int argc, char* argv[]) {
    tavori::playback::prepareBeforeApplication();
    QGuiApplication app(argc, argv);
    tavori::playback::prepareAfterApplication();
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    TestScreens test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_screens.moc"
