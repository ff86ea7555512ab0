// The screens' models on the application's own objects, without a window: the real store on a
// settings suite of the test's own, the players' coordinator and every clock on virtual time.
#include "app/monitorcoordinator.h"
#include "app/monitorscreenmodel.h"
#include "app/monitorsettingsmodel.h"
#include "app/rootviewmodel.h"
#include "app/servereditormodel.h"
#include "app/serverlistmodel.h"
#include "app/singlecameramodel.h"
#include "app/sourcemanagementmodel.h"
#include "app/wallcellmodel.h"
#include "platform/waitfor.h"

#include "core/catalogrecords.h"
#include "core/credentialstore.h"
#include "core/monitornetwork.h"
#include "core/monitorstore.h"
#include "platform/clock.h"
#include "platform/idletimer.h"
#include "platform/settingsstore.h"
#include "platform/strictjson.h"
#include "playback/cameraplayback.h"
#include "playback/mpvsession.h"

#include <QAbstractItemModelTester>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace tavori;

namespace {

QString cameraID(int number) {
    return QStringLiteral("6F2C1A90-0000-4000-8000-%1").arg(number, 12, 10, QLatin1Char('0'));
}

// A library of one server without a user name and its catalog of `count` cameras, the first
// three in "室外", the others in "室内"; a coordinator and the wall on one manual clock.
class Library {
public:
    // `direct`: cameras of the saved library before the first catalog, as a start finds them.
    explicit Library(int count, const QList<CameraSource>& direct = {}) {
        SettingsStore suite = SettingsStore::suite(QStringLiteral("tst.screenmodels"));
        suite.wipe();
        if (!direct.isEmpty()) {
            QJsonArray cameras;
            for (const CameraSource& camera : direct)
                cameras.append(toJson(camera));
            suite.setData(
                QLatin1String(MonitorStore::libraryKey),
                QJsonDocument(QJsonObject{{"version", 1}, {"servers", QJsonArray()}, {"cameras", cameras}})
                    .toJson(QJsonDocument::Compact));
        }
        store = std::make_unique<MonitorStore>(suite, std::make_shared<MemoryCredentialStore>(), false);
        tavori::waitFor(store->upsertServer(server));
        for (int i = 1; i <= count; ++i)
            catalog.cameras.append(CatalogCamera{QUuid::fromString(cameraID(i)),
                                                 QStringLiteral("摄像头 %1").arg(i),
                                                 i <= 3 ? QStringLiteral("室外") : QStringLiteral("室内"),
                                                 true, QStringLiteral("cam%1").arg(i), QString()});
        publish();
        coordinator = std::make_unique<MonitorCoordinator>(clock);
    }

    // The players go as the application's would: stopped, their libmpv handles destroyed, and
    // nothing of theirs left to deliver to the next case.
    ~Library() {
        coordinator->stopAll();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        [[maybe_unused]] const bool retired = MpvSession::waitForRetiredHandles(10000);
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The next revision of the catalog, as a sync would merge it.
    void publish() {
        ++catalog.revision;
        store->applyCatalog(catalog, store->servers().first());
    }
    void rename(int number, const QString& title) {
        catalog.cameras[number - 1].title = title;
        publish();
    }
    void remove(int number) {
        const QUuid id = QUuid::fromString(cameraID(number));
        catalog.cameras.removeIf([&](const CatalogCamera& c) { return c.id == id; });
        publish();
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    MonitorServer server{QUuid::fromString(u"6F2C1A90-0000-4000-8000-0000000000A1"), QStringLiteral("NAS"),
                         QStringLiteral("http://127.0.0.1:1"), QStringLiteral("rtsp://127.0.0.1:1"),
                         QString()};
    CatalogSnapshot catalog;
    std::unique_ptr<MonitorStore> store;
    std::unique_ptr<MonitorCoordinator> coordinator;
};

// The wall alone, shown, on an active scene.
class Wall : public Library {
public:
    explicit Wall(int count = 7) : Library(count) {
        wall = std::make_unique<MonitorScreenModel>(*store, *coordinator, MonitorNetwork::shared(), clock);
        wall->setShown(true);
    }

    QStringList cellIDs(const QAbstractItemModel* model = nullptr) const {
        if (!model)
            model = wall->cells();
        QStringList ids;
        for (int row = 0; row < model->rowCount(); ++row)
            ids << model->index(row, 0).data(WallCellModel::IdRole).toString();
        return ids;
    }
    QStringList titles() const {
        QStringList texts;
        for (int row = 0; row < wall->cells()->rowCount(); ++row)
            texts << wall->cells()->index(row, 0).data(WallCellModel::TitleRole).toString();
        return texts;
    }

    std::unique_ptr<MonitorScreenModel> wall;
};

// The whole window's model: the root view over the wall, on an active scene.
class Root : public Library {
public:
    explicit Root(int count = 2) : Library(count) {
        root = std::make_unique<RootViewModel>(*store, *coordinator, MonitorNetwork::shared(), idle, clock);
        root->followApplicationState(false);
        root->setScenePhase(ScenePhase::active);
        root->appear();
    }
    ~Root() {
        // The catalog loop's sync is a real exchange; the store must outlive it.
        [[maybe_unused]] const bool ended = QTest::qWaitFor([this] { return !store->syncing(); }, 10000);
        root.reset();
        MonitorNetwork::shared().setStore(nullptr);
    }
    MonitorScreenModel& wall() { return *root->monitor(); }

    IdleTimer idle{QStringLiteral("tst_screenmodels")};
    std::unique_ptr<RootViewModel> root;
};

// The video-source rows of cameras named by one letter each, the letter also the title.
QList<SourceRow> letterRows(const QString& letters) {
    QList<SourceRow> rows;
    for (const QChar letter : letters)
        rows.append({QUuid::fromString(QStringLiteral("6F2C1A90-0000-4000-8000-0000000000%1")
                                           .arg(QString::number(letter.unicode(), 16).toUpper())),
                     QString(letter), QStringLiteral("室外")});
    return rows;
}

QString lettersOf(const QAbstractItemModel& model) {
    QString letters;
    for (int row = 0; row < model.rowCount(); ++row)
        letters += model.index(row, 0).data(SourceRowModel::TitleRole).toString();
    return letters;
}

} // namespace

class TestScreenModels : public QObject {
    Q_OBJECT

private slots:
    void init() {
        SettingsStore defaults = SettingsStore::standard();
        defaults.remove(QStringLiteral("monitor.keepScreenAwake"));
    }

    // The wall is only "shown" while its tab is: on another tab its idle clock stops, so it can
    // never take the window (and the tab bar with it) into wall full screen behind that tab.
    void hiddenWallStaysInTheWindow_data() {
        QTest::addColumn<int>("tab");
        QTest::newRow("video sources") << 1;
        QTest::newRow("settings") << 2;
    }
    void hiddenWallStaysInTheWindow() {
        QFETCH(int, tab);
        Root f;
        QSignalSpy fullscreen(f.root.get(), &RootViewModel::wallFullscreenChanged);
        QVERIFY(f.wall().idleAllowed());
        f.clock->advance(30);
        QVERIFY(f.root->wallFullscreen());
        f.wall().exitFullscreen();
        QVERIFY(!f.root->wallFullscreen());

        f.root->setTab(tab);
        QVERIFY(!f.wall().idleAllowed());
        fullscreen.clear();
        f.clock->advance(120);
        QVERIFY(!f.root->wallFullscreen());
        QCOMPARE(fullscreen.size(), 0);

        // Back on the wall the 30 seconds count from the return.
        f.root->setTab(0);
        QVERIFY(f.wall().idleAllowed());
        f.clock->advance(29.5);
        QVERIFY(!f.root->wallFullscreen());
        f.clock->advance(0.5);
        QVERIFY(f.root->wallFullscreen());

        // Leaving the tab while the wall is full screen gives the window back at once.
        f.root->setTab(tab);
        QVERIFY(!f.root->wallFullscreen());
    }

    // A renamed camera's tile takes the new title (its buttons' labels are made of it) in its
    // own row, without the wall's tiles being made anew.
    void renamedCameraRetitlesItsTile() {
        Wall f(3);
        QCOMPARE(f.titles(), QStringList({"摄像头 1", "摄像头 2", "摄像头 3"}));
        QSignalSpy reset(f.wall->cells(), &QAbstractItemModel::modelReset);
        QSignalSpy changed(f.wall->cells(), &QAbstractItemModel::dataChanged);
        f.rename(2, QStringLiteral("前门"));
        QCOMPARE(f.titles(), QStringList({"摄像头 1", "前门", "摄像头 3"}));
        QCOMPARE(reset.size(), 0);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.first().at(0).value<QModelIndex>().row(), 1);
        QCOMPARE(changed.first().at(2).value<QList<int>>(), QList<int>{WallCellModel::TitleRole});
        // The focus strip shows the same rows.
        f.wall->toggleFocus(cameraID(1));
        f.rename(3, QStringLiteral("后院"));
        QCOMPARE(f.wall->stripCells()->index(1, 0).data(WallCellModel::TitleRole).toString(),
                 QStringLiteral("后院"));
    }

    // A tap on a tile focuses it; a second tap on the focused tile returns to the grid; a tap on
    // another tile moves the focus there.
    void tapsOnTilesToggleTheFocus() {
        Wall f(6);
        f.wall->toggleFocus(cameraID(2));
        QVERIFY(f.wall->focusLayout());
        QCOMPARE(f.wall->focusedIndex(), 1);
        QCOMPARE(f.cellIDs(f.wall->focusedCells()), QStringList{cameraID(2)});
        QCOMPARE(f.wall->stripCells()->rowCount(), 5);

        f.wall->toggleFocus(cameraID(2));
        QVERIFY(!f.wall->focusLayout());
        QVERIFY(!f.wall->focusedID());
        QCOMPARE(f.wall->focusedCells()->rowCount(), 0);

        f.wall->toggleFocus(cameraID(2));
        f.wall->toggleFocus(cameraID(5));
        QCOMPARE(f.wall->focusedIndex(), 4);
        QCOMPARE(f.cellIDs(f.wall->focusedCells()), QStringList{cameraID(5)});
        f.wall->toggleFocus(cameraID(5));
        QVERIFY(!f.wall->focusLayout());
    }

    // A library change that takes the focused camera off the page clears the focus for good: the
    // camera back on the page shows in the grid.
    void libraryChangeClearsTheFocus() {
        Wall f(6);
        f.wall->toggleFocus(cameraID(2));
        f.catalog.cameras[1].enabled = false;
        f.publish();
        QVERIFY(!f.wall->focusedID());
        QVERIFY(!f.wall->focusLayout());
        f.catalog.cameras[1].enabled = true;
        f.publish();
        QVERIFY(f.cellIDs().contains(cameraID(2)));
        QVERIFY(!f.wall->focusLayout());
    }

    // A tile's stream and sound buttons switch that camera's player to the other state.
    void tileButtonsSwitchTheirCamera() {
        Wall f(2);
        const QUuid id = QUuid::fromString(cameraID(1));
        QTRY_VERIFY(f.coordinator->player(id));
        CameraPlayback* player = f.coordinator->player(id);
        QVERIFY(!player->isStreamEnabled());
        QVERIFY(player->isMuted());
        f.wall->toggleStream(cameraID(1));
        QVERIFY(player->isStreamEnabled());
        QVERIFY(f.coordinator->requestedCameras().contains(id));
        QVERIFY(!f.coordinator->player(QUuid::fromString(cameraID(2)))->isStreamEnabled());
        f.wall->toggleStream(cameraID(1));
        QVERIFY(!player->isStreamEnabled());
        QVERIFY(!f.coordinator->requestedCameras().contains(id));
        f.wall->toggleMute(cameraID(1));
        QVERIFY(!player->isMuted());
        QVERIFY(f.coordinator->player(QUuid::fromString(cameraID(2)))->isMuted());
        f.wall->toggleMute(cameraID(1));
        QVERIFY(player->isMuted());
    }

    // The single view asks for its camera's player only while the scene is active.
    void singleViewConfiguresWhileActive() {
        Wall f(7);
        const QUuid seventh = QUuid::fromString(cameraID(7));
        QTRY_COMPARE(f.coordinator->players().size(), 6);
        f.wall->setScenePhase(ScenePhase::inactive);
        f.wall->openSingle(cameraID(7));
        QVERIFY(f.wall->single());
        QCOMPARE(f.wall->single()->fallbackText(), QStringLiteral("正在准备画面"));
        QTest::qWait(50);
        QVERIFY(!f.coordinator->player(seventh));
        f.wall->setScenePhase(ScenePhase::active);
        QTRY_VERIFY(f.coordinator->player(seventh));
        QCOMPARE(f.wall->single()->player(), f.coordinator->player(seventh));
    }

    // The single view's controls: its stream and sound buttons switch its camera's player, the
    // zoom text follows the zoom view, reset asks it back to 1x, a tap hides the bars.
    void singleViewControls() {
        Wall f(2);
        const QUuid id = QUuid::fromString(cameraID(2));
        f.wall->openSingle(cameraID(2));
        SingleCameraModel* single = f.wall->single();
        QTRY_VERIFY(single->player());
        CameraPlayback* player = single->player();
        single->toggleStream();
        QVERIFY(player->isStreamEnabled());
        QVERIFY(f.coordinator->requestedCameras().contains(id));
        single->toggleStream();
        QVERIFY(!player->isStreamEnabled());
        single->toggleMute();
        QVERIFY(!player->isMuted());
        single->toggleMute();
        QVERIFY(player->isMuted());

        QCOMPARE(single->zoomText(), QStringLiteral("100%"));
        QSignalSpy zoomed(single, &SingleCameraModel::zoomChanged);
        single->reportZoom(1.0005);
        QCOMPARE(zoomed.size(), 0);
        single->reportZoom(2.345);
        QCOMPARE(single->zoomText(), QStringLiteral("235%"));
        const int revision = single->resetRevision();
        single->resetZoom();
        QCOMPARE(single->resetRevision(), revision + 1);
        QVERIFY(single->controlsVisible());
        single->toggleControls();
        QVERIFY(!single->controlsVisible());
        single->toggleControls(false);
        QVERIFY(single->controlsVisible());

        QSignalSpy closing(single, &SingleCameraModel::closeRequested);
        single->close();
        QCOMPARE(closing.size(), 1);
        QVERIFY(!f.wall->single());
    }

    // Every action that changes what the wall shows clears the focus, so no later library change
    // can bring a camera that is no longer focused back as the large one.
    void actionsClearTheFocus_data() {
        QTest::addColumn<QString>("action");
        QTest::newRow("next page") << "next";
        QTest::newRow("previous page") << "previous";
        QTest::newRow("group") << "group";
        QTest::newRow("reset layout") << "reset";
        QTest::newRow("wall full screen") << "fullscreen";
    }
    void actionsClearTheFocus() {
        QFETCH(QString, action);
        Wall f(7);
        // Camera 7 is alone on the second page; the first page holds cameras 1 to 6.
        if (action == "previous")
            f.wall->nextPage();
        const int focused = action == "previous" ? 7 : 2;
        f.wall->toggleFocus(cameraID(focused));
        QVERIFY(f.wall->focusLayout());

        if (action == "next")
            f.wall->nextPage();
        else if (action == "previous")
            f.wall->previousPage();
        else if (action == "group")
            f.wall->chooseGroup(QStringLiteral("室外"));
        else if (action == "reset")
            f.wall->resetLayout();
        else if (action == "fullscreen")
            f.wall->enterFullscreen();
        QVERIFY(!f.wall->focusedID());
        QVERIFY(!f.wall->focusLayout());

        // The catalog moves the camera that was focused onto the page shown: still the grid.
        if (action == "next") {
            QCOMPARE(f.wall->page(), 1);
            f.remove(7);
            QCOMPARE(f.wall->page(), 0);
        } else if (action == "previous") {
            QCOMPARE(f.wall->page(), 0);
            f.remove(1);
        } else {
            f.publish();
        }
        QVERIFY(f.cellIDs().contains(cameraID(focused)));
        QVERIFY(!f.wall->focusLayout());
        QCOMPARE(f.wall->focusedCells()->rowCount(), 0);
    }

    // The activity rule on every change of tab, scene phase and setting: the scene counts as in
    // the foreground unless it is in the background; the screen is kept awake only on the wall,
    // in an active scene, with the setting on.
    void activityRule_data() {
        QTest::addColumn<int>("tab");
        QTest::addColumn<ScenePhase>("phase");
        QTest::addColumn<bool>("setting");
        QTest::addColumn<bool>("foreground");
        QTest::addColumn<bool>("keepAwake");
        QTest::newRow("wall, active") << 0 << ScenePhase::active << true << true << true;
        QTest::newRow("wall, active, setting off") << 0 << ScenePhase::active << false << true << false;
        QTest::newRow("sources, active") << 1 << ScenePhase::active << true << true << false;
        QTest::newRow("settings, active") << 2 << ScenePhase::active << true << true << false;
        QTest::newRow("wall, inactive") << 0 << ScenePhase::inactive << true << true << false;
        QTest::newRow("wall, background") << 0 << ScenePhase::background << true << false << false;
        QTest::newRow("settings, background") << 2 << ScenePhase::background << true << false << false;
    }
    void activityRule() {
        QFETCH(int, tab);
        QFETCH(ScenePhase, phase);
        QFETCH(bool, setting);
        QFETCH(bool, foreground);
        QFETCH(bool, keepAwake);
        Root f;
        QVERIFY(f.idle.isDisabled());
        QVERIFY(f.coordinator->isActive());
        QVERIFY(MonitorNetwork::shared().isForeground());
        // A stream switched on before the change.
        f.coordinator->setStreaming(true, QUuid::fromString(cameraID(1)));
        QTRY_VERIFY(f.coordinator->player(QUuid::fromString(cameraID(1))));

        f.root->setKeepScreenAwake(setting);
        f.root->setTab(tab);
        f.root->setScenePhase(phase);
        QCOMPARE(f.idle.isDisabled(), keepAwake);
        QCOMPARE(f.coordinator->isActive(), foreground);
        QCOMPARE(MonitorNetwork::shared().isForeground(), foreground);
        // Only the background stops streams; another tab keeps them.
        CameraPlayback* player = f.coordinator->player(QUuid::fromString(cameraID(1)));
        QCOMPARE(player != nullptr, foreground);
        if (player)
            QVERIFY(player->isStreamEnabled());

        // Back on the wall in an active scene, with the setting on.
        f.root->setScenePhase(ScenePhase::active);
        f.root->setTab(0);
        f.root->setKeepScreenAwake(true);
        QVERIFY(f.idle.isDisabled());
        QVERIFY(f.coordinator->isActive());
        QVERIFY(MonitorNetwork::shared().isForeground());
    }

    // Each appearance hands the store to remote access and moves the seeded server's remote API
    // port from 1984 to 1987 when that server is the bound one.
    void appearanceRewritesTheSeededPort() {
        SettingsStore defaults = SettingsStore::standard();
        defaults.setString(QStringLiteral("network.serverID"),
                           json::uuidText(MonitorStore::defaultServerID()));
        defaults.setString(QStringLiteral("network.apiPort"), QStringLiteral("1984"));
        {
            Root f;
            QCOMPARE(MonitorNetwork::shared().store(), f.store.get());
            QCOMPARE(SettingsStore::standard().string(QStringLiteral("network.apiPort")).value_or(QString()),
                     QStringLiteral("1987"));
            // Shown again after the user set 1984 once more.
            SettingsStore::standard().setString(QStringLiteral("network.apiPort"), QStringLiteral("1984"));
            f.root->appear();
            QCOMPARE(SettingsStore::standard().string(QStringLiteral("network.apiPort")).value_or(QString()),
                     QStringLiteral("1987"));
        }
        defaults.remove(QStringLiteral("network.serverID"));
        defaults.remove(QStringLiteral("network.apiPort"));
    }

    // Every change of the store reaches the players one turn later, as a new configuration
    // revision.
    void storeChangesReachThePlayers() {
        Root f;
        // The first sync's status has landed; the loop then sleeps on virtual time.
        QTRY_VERIFY(!f.store->syncing());
        QCoreApplication::processEvents();
        const qint64 before = f.coordinator->configurationRevision();
        f.rename(1, QStringLiteral("前门"));
        QCOMPARE(f.coordinator->configurationRevision(), before);
        QTRY_VERIFY(f.coordinator->configurationRevision() > before);
        const qint64 renamed = f.coordinator->configurationRevision();
        MonitorServer server = f.server;
        server.name = QStringLiteral("另一个名字");
        tavori::waitFor(f.store->upsertServer(server));
        QCOMPARE(f.coordinator->configurationRevision(), renamed);
        QTRY_VERIFY(f.coordinator->configurationRevision() > renamed);
    }

    // Groups: "全部" first, then every distinct group of the library, disabled cameras too, in
    // plain string order; a group shows only its enabled cameras.
    void groupsAndTheirCameras() {
        Wall f(7);
        f.catalog.cameras[6].group = QStringLiteral("车库");
        f.catalog.cameras[6].enabled = false;
        f.publish();
        QCOMPARE(f.wall->groups(), QStringList({"全部", "室内", "室外", "车库"}));
        QCOMPARE(f.cellIDs().size(), 6);
        f.wall->chooseGroup(QStringLiteral("室内"));
        QCOMPARE(f.cellIDs(), QStringList({cameraID(4), cameraID(5), cameraID(6)}));
        f.wall->chooseGroup(QStringLiteral("车库"));
        QCOMPARE(f.wall->visibleCount(), 0);
        QVERIFY(!f.wall->idleAllowed());
        QVERIFY(f.wall->requestID().endsWith(QLatin1Char('-')));
    }

    // A change of the library reaches the wall only where it shows: a camera off the page changes
    // no tile, a renamed tile changes alone, and the group list is published again only when a
    // group comes or goes.
    void libraryChangesReachOnlyWhatTheyChange_data() {
        QTest::addColumn<int>("camera");
        QTest::addColumn<QString>("group"); // empty: the camera is renamed instead
        QTest::addColumn<int>("tilesChanged");
        QTest::addColumn<bool>("groupsChanged");
        QTest::newRow("renamed off the page") << 10 << QString() << 0 << false;
        QTest::newRow("renamed on the page") << 2 << QString() << 1 << false;
        QTest::newRow("to another known group off the page") << 10 << QStringLiteral("室外") << 0 << false;
        QTest::newRow("to a new group off the page") << 10 << QStringLiteral("车库") << 0 << true;
    }
    void libraryChangesReachOnlyWhatTheyChange() {
        QFETCH(int, camera);
        QFETCH(QString, group);
        QFETCH(int, tilesChanged);
        QFETCH(bool, groupsChanged);
        Wall f(13);
        QSignalSpy groups(f.wall.get(), &MonitorScreenModel::camerasChanged);
        QSignalSpy reset(f.wall->cells(), &QAbstractItemModel::modelReset);
        QSignalSpy changed(f.wall->cells(), &QAbstractItemModel::dataChanged);
        if (group.isEmpty()) {
            f.rename(camera, QStringLiteral("新名字"));
        } else {
            f.catalog.cameras[camera - 1].group = group;
            f.publish();
        }
        QCOMPARE(reset.size(), 0);
        QCOMPARE(changed.size(), tilesChanged);
        QCOMPARE(groups.size(), groupsChanged ? 1 : 0);
    }

    // A list of rows follows a new list by removing, inserting, moving and changing rows, never by
    // a reset, and each step leaves a model that a view can follow.
    void rowsFollowANewListRowByRow_data() {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<int>("removed"); // rows in all
        QTest::addColumn<int>("inserted");
        QTest::addColumn<int>("moved");
        QTest::newRow("the same") << "abcde"
                                  << "abcde" << 0 << 0 << 0;
        QTest::newRow("from none") << ""
                                   << "abc" << 0 << 3 << 0;
        QTest::newRow("to none") << "abc"
                                 << "" << 3 << 0 << 0;
        QTest::newRow("one in the middle") << "abde"
                                           << "abcde" << 0 << 1 << 0;
        QTest::newRow("two runs go") << "abcdefg"
                                     << "adg" << 4 << 0 << 0;
        QTest::newRow("one moves up") << "abcde"
                                      << "eabcd" << 0 << 0 << 1;
        QTest::newRow("one moves down") << "abcde"
                                        << "bcdea" << 0 << 0 << 4;
        QTest::newRow("two swap") << "abcde"
                                  << "adcbe" << 0 << 0 << 2;
        QTest::newRow("reversed") << "abcd"
                                  << "dcba" << 0 << 0 << 3;
        QTest::newRow("all new") << "abc"
                                 << "xyz" << 3 << 3 << 0;
        QTest::newRow("gone, new and moved at once") << "abcdef"
                                                     << "fxbdy" << 3 << 2 << 1;
    }
    void rowsFollowANewListRowByRow() {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(int, removed);
        QFETCH(int, inserted);
        QFETCH(int, moved);
        SourceRowModel model;
        model.setRows(letterRows(from));
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
        QSignalSpy removals(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy inserts(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy moves(&model, &QAbstractItemModel::rowsMoved);
        QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
        const auto count = [](const QSignalSpy& spy) {
            int rows = 0;
            for (const QList<QVariant>& signal : spy)
                rows += signal.at(2).toInt() - signal.at(1).toInt() + 1;
            return rows;
        };
        model.setRows(letterRows(to));
        QCOMPARE(lettersOf(model), to);
        QCOMPARE(resets.size(), 0);
        QCOMPARE(count(removals), removed);
        QCOMPARE(count(inserts), inserted);
        QCOMPARE(moves.size(), moved);
        QCOMPARE(changes.size(), 0);

        // A changed row reports its own change, and only it.
        QList<SourceRow> renamed = letterRows(to);
        if (renamed.isEmpty())
            return;
        renamed.last().detail = QStringLiteral("室内");
        model.setRows(renamed);
        QCOMPARE(changes.size(), 1);
        QCOMPARE(changes.first().at(0).toModelIndex().row(), int(to.size()) - 1);
        QCOMPARE(changes.first().at(2).value<QList<int>>(), QList<int>{SourceRowModel::DetailRole});
        QCOMPARE(model.index(int(to.size()) - 1, 0).data(SourceRowModel::DetailRole).toString(),
                 QStringLiteral("室内"));
    }

    // Pages of six: "next" stops at the last page, "previous" at the first, and a library that
    // shrinks under the current page brings the last one.
    void pagesOfSix() {
        Wall f(13);
        QCOMPARE(f.wall->pageCount(), 3);
        QCOMPARE(f.wall->pagerText(), QStringLiteral("1 / 3"));
        QVERIFY(!f.wall->canGoPrevious());
        f.wall->previousPage();
        QCOMPARE(f.wall->page(), 0);
        for (int i = 0; i < 3; ++i)
            f.wall->nextPage();
        QCOMPARE(f.wall->page(), 2);
        QVERIFY(!f.wall->canGoNext());
        QCOMPARE(f.cellIDs(), QStringList{cameraID(13)});
        QCOMPARE(f.wall->pagerText(), QStringLiteral("3 / 3"));
        f.remove(13);
        QCOMPARE(f.wall->page(), 1);
        QCOMPARE(f.cellIDs(), QStringList({cameraID(7), cameraID(8), cameraID(9), cameraID(10), cameraID(11),
                                           cameraID(12)}));
        f.wall->previousPage();
        QCOMPARE(f.wall->page(), 0);
        // A group change starts at the first page.
        f.wall->nextPage();
        f.wall->chooseGroup(QStringLiteral("室内"));
        QCOMPARE(f.wall->page(), 0);
    }

    // The players are asked for exactly the cameras shown, at the quality chosen, once per new
    // request; a hidden wall asks for nothing.
    void theWallAsksForItsCameras() {
        Wall f(8);
        QTRY_COMPARE(f.coordinator->players().size(), 6);
        for (int i = 1; i <= 6; ++i)
            QVERIFY(f.coordinator->player(QUuid::fromString(cameraID(i))));
        QCOMPARE(f.wall->requestID(), QStringLiteral("true-0-fluid-") + f.cellIDs().join(QLatin1Char(',')));
        f.wall->setQualityIndex(1);
        QVERIFY(f.wall->requestID().startsWith(QStringLiteral("true-0-high-")));
        f.wall->nextPage();
        QTRY_VERIFY(f.coordinator->player(QUuid::fromString(cameraID(8))));
        QVERIFY(f.coordinator->player(QUuid::fromString(cameraID(7))));

        f.wall->setShown(false);
        f.wall->previousPage();
        f.coordinator->stopAll();
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        QVERIFY(f.coordinator->players().isEmpty());
        f.wall->setShown(true);
        QTRY_COMPARE(f.coordinator->players().size(), 6);
    }

    // A server with a user name and no stored password needs a login, and the wall neither goes
    // full screen nor counts down while it does.
    void missingLoginHoldsTheWall() {
        Wall f(2);
        QVERIFY(!f.wall->needsLogin());
        MonitorServer server = f.server;
        server.username = QStringLiteral("admin");
        tavori::waitFor(f.store->upsertServer(server));
        QVERIFY(f.wall->needsLogin());
        QVERIFY(!f.wall->idleAllowed());
        f.clock->advance(60);
        QVERIFY(!f.wall->isFullscreen());
        tavori::waitFor(f.store->upsertServer(server, QStringLiteral("pw")));
        f.wall->passwordWritten();
        QVERIFY(!f.wall->needsLogin());
        QVERIFY(f.wall->idleAllowed());
    }

    // The single view shows its camera while it is in the library and enabled, and closes when
    // it goes.
    void singleViewFollowsItsCamera() {
        Wall f(3);
        f.wall->openSingle(cameraID(2));
        SingleCameraModel* single = f.wall->single();
        QVERIFY(single);
        QCOMPARE(single->title(), QStringLiteral("摄像头 2"));
        QVERIFY(!f.wall->idleAllowed());
        f.rename(2, QStringLiteral("前门"));
        QCOMPARE(single->title(), QStringLiteral("前门"));
        f.catalog.cameras[1].enabled = false;
        f.publish();
        QVERIFY(!f.wall->single());
        QVERIFY(f.wall->idleAllowed());
    }

    // The server editor's password field: left blank it keeps the stored password, typed it
    // replaces it, and "clear" removes it; the sheet closes only after a save that held.
    void serverEditorSavesThePassword_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("clear");
        QTest::addColumn<QString>("stored");
        QTest::newRow("blank keeps it") << QString() << false << "old";
        QTest::newRow("typed replaces it") << "new" << false << "new";
        QTest::newRow("clear removes it") << QString() << true << QString();
        QTest::newRow("clear wins over typed") << "new" << true << QString();
    }
    void serverEditorSavesThePassword() {
        QFETCH(QString, typed);
        QFETCH(bool, clear);
        QFETCH(QString, stored);
        Library f(1);
        tavori::waitFor(f.store->upsertServer(f.server, QStringLiteral("old")));
        ServerListModel list(*f.store);
        list.edit(json::uuidText(f.server.id));
        ServerEditorModel* editor = list.editor();
        QVERIFY(editor);
        QVERIFY(editor->isExisting());
        QCOMPARE(editor->title(), QStringLiteral("编辑服务器"));
        QSignalSpy passwordWritten(&list, &ServerListModel::passwordWritten);
        QSignalSpy dismissed(editor, &ServerEditorModel::dismissed);
        editor->setName(QStringLiteral("客厅 NAS"));
        editor->setPassword(typed);
        editor->setClearPassword(clear);
        editor->save();
        QCOMPARE(tavori::waitFor(f.store->serverPassword(f.server.id)), stored);
        QCOMPARE(f.store->servers().first().name, QStringLiteral("客厅 NAS"));
        QCOMPARE(passwordWritten.size(), 1);
        QCOMPARE(dismissed.size(), 1);
    }

    // A draft the store refuses stays open with the refusal, and nothing is saved.
    void serverEditorKeepsARefusedDraft() {
        Library f(1);
        ServerListModel list(*f.store);
        list.add();
        ServerEditorModel* editor = list.editor();
        QVERIFY(editor);
        QVERIFY(!editor->isExisting());
        QCOMPARE(editor->title(), QStringLiteral("添加服务器"));
        QSignalSpy dismissed(editor, &ServerEditorModel::dismissed);
        editor->setName(QStringLiteral("新 NAS"));
        editor->setApiURL(QStringLiteral("ftp://nas.local"));
        editor->setRtspURL(QStringLiteral("rtsp://nas.local:8554"));
        editor->save();
        QVERIFY(editor->hasFailure());
        QVERIFY(!editor->failure().isEmpty());
        QCOMPARE(dismissed.size(), 0);
        QCOMPARE(f.store->servers().size(), 1);
    }

    // One connection test at a time: a second press while one runs starts nothing; a refused
    // connection ends the test with the failure shown.
    void serverEditorTestsOnceAtATime() {
        Library f(1);
        ServerListModel list(*f.store);
        list.edit(json::uuidText(f.server.id));
        ServerEditorModel* editor = list.editor();
        QSignalSpy finished(editor, &ServerEditorModel::testFinished);
        editor->testConnection();
        QVERIFY(editor->testing());
        editor->testConnection();
        QVERIFY(finished.wait(10000));
        QVERIFY(!editor->testing());
        QVERIFY(editor->hasFailure());
        QVERIFY(!editor->hasConnectionResult());
        QTest::qWait(200);
        QCOMPARE(finished.size(), 1);
    }

    // The server list deletes after the confirmation only, and refuses a server that cameras
    // still use, with the store's reason.
    void serverListDeletes() {
        Library f(2);
        ServerListModel list(*f.store);
        list.requestDelete(json::uuidText(f.server.id));
        QVERIFY(list.confirmingDelete());
        list.cancelDelete();
        QVERIFY(!list.confirmingDelete());
        QCOMPARE(f.store->servers().size(), 1);

        list.requestDelete(json::uuidText(f.server.id));
        list.confirmDelete();
        QVERIFY(!list.confirmingDelete());
        QCOMPARE(f.store->servers().size(), 1);
        QCOMPARE(list.failure(), QStringLiteral("仍有视频源使用此服务器，请先修改或移除这些视频源。"));
        list.dismissFailure();
        QVERIFY(!list.hasFailure());

        const MonitorServer spare{QUuid::createUuid(), QStringLiteral("备用"),
                                  QStringLiteral("http://127.0.0.1:2"), QStringLiteral("rtsp://127.0.0.1:2"),
                                  QString()};
        tavori::waitFor(f.store->upsertServer(spare));
        list.requestDelete(json::uuidText(spare.id));
        list.confirmDelete();
        QVERIFY(!list.hasFailure());
        QCOMPARE(f.store->servers().size(), 1);
        QCOMPARE(f.store->servers().first().id, f.server.id);
    }

    // The settings tab's keep-awake switch lives in the standard defaults, on by default.
    void settingsKeepAwake() {
        Library f(0);
        MonitorSettingsModel settings(*f.store, MonitorNetwork::shared());
        SettingsStore defaults = SettingsStore::standard();
        QVERIFY(settings.keepScreenAwake());
        QVERIFY(!defaults.contains(QStringLiteral("monitor.keepScreenAwake")));
        settings.setKeepScreenAwake(false);
        QVERIFY(!settings.keepScreenAwake());
        QCOMPARE(SettingsStore::standard().boolean(QStringLiteral("monitor.keepScreenAwake"), true), false);
        settings.setKeepScreenAwake(true);
        QCOMPARE(SettingsStore::standard().boolean(QStringLiteral("monitor.keepScreenAwake"), false), true);
        QCOMPARE(settings.savedServers(), QStringLiteral("1 个"));
    }

    // The delete confirmation says where the camera goes: a NAS camera from every client, a
    // direct camera from this computer only.
    void sourceDeleteConfirmationSaysWhere() {
        const CameraSource direct{QUuid::fromString(u"6F2C1A90-0000-4000-8000-0000000000D1"),
                                  QStringLiteral("车库直连"),
                                  QStringLiteral("车库"),
                                  true,
                                  SourceKind::direct,
                                  std::nullopt,
                                  {},
                                  {},
                                  QStringLiteral("rtsp://127.0.0.1:9/garage"),
                                  {}};
        Library f(1, {direct});
        QCOMPARE(f.store->cameras().size(), 2);
        SourceManagementModel sources(*f.store);
        sources.requestDelete(cameraID(1));
        QVERIFY(sources.confirmingDelete());
        QCOMPARE(sources.deleteTitle(), QStringLiteral("从服务端删除视频源？"));
        QCOMPARE(sources.deleteMessage(), QStringLiteral("所有客户端都会移除此视频源，摄像头设备不受影响。"));
        sources.cancelDelete();
        QVERIFY(!sources.confirmingDelete());

        sources.requestDelete(json::uuidText(direct.id));
        QVERIFY(sources.confirmingDelete());
        QCOMPARE(sources.deleteTitle(), QStringLiteral("删除视频源？"));
        QCOMPARE(sources.deleteMessage(), QStringLiteral("仅从本机移除此视频源，摄像头设备不受影响。"));
        sources.confirmDelete();
        QVERIFY(!sources.confirmingDelete());
        QTRY_COMPARE(f.store->cameras().size(), 1);
        QVERIFY(!sources.hasFailure());
    }
};

QTEST_MAIN(TestScreenModels)
#include "tst_screenmodels.moc"
