#include "platform/waitfor.h"
#include "screenfixture.h"

#include "app/sharedcameraeditormodel.h"
#include "app/sourcemanagementmodel.h"
#include "platform/settingsstore.h"
#include "playback/playbackenvironment.h"

#include "refusingfolder.h"
#include "skiporfail.h"

#include <QAccessible>
#include <QDir>
#include <QGuiApplication>
#include <QQuickStyle>
#include <QStandardPaths>
#include <QWheelEvent>

using namespace tavori;
using namespace tavori::testing;

namespace {

QString upper(const QUuid& id) {
    return id.toString(QUuid::WithoutBraces).toUpper();
}

QString rowOf(const QString& id) {
    return QStringLiteral("source.row.") + id;
}

QString accessibleName(QQuickItem* item) {
    QAccessibleInterface* iface = item ? QAccessible::queryAccessibleInterface(item) : nullptr;
    return iface ? iface->text(QAccessible::Name) : QString();
}

// The shown item of this QML type with this accessible name (the server picker has no identifier).
QQuickItem* findAccessible(QQuickItem* from, const char* type, const QString& name) {
    if (from->isVisible() && QByteArray(from->metaObject()->className()).contains(type) &&
        accessibleName(from) == name)
        return from;
    for (QQuickItem* child : from->childItems())
        if (QQuickItem* found = findAccessible(child, type, name))
            return found;
    return nullptr;
}

QQuickItem* findText(QQuickItem* from, const char* type, const QString& text) {
    if (from->isVisible() && QByteArray(from->metaObject()->className()).contains(type) &&
        from->property("text").toString() == text)
        return from;
    for (QQuickItem* child : from->childItems())
        if (QQuickItem* found = findText(child, type, text))
            return found;
    return nullptr;
}

// Picks a choice of a picker as a user does: opens it, then clicks the choice.
bool choose(ScreenFixture& f, QQuickItem* picker, const QString& choice) {
    QTest::qWait(30);
    const QPointF centre = picker->mapToScene(QPointF(picker->width() / 2, picker->height() / 2));
    QTest::mouseClick(f.window, Qt::LeftButton, {}, centre.toPoint());
    QQuickItem* entry = nullptr;
    if (!QTest::qWaitFor([&] {
            entry = findText(f.window->contentItem(), "ItemDelegate", choice);
            return entry && entry->height() > 0;
        }))
        return false;
    QTest::qWait(200); // the popup's opening transition
    const QPointF at = entry->mapToScene(QPointF(entry->width() / 2, entry->height() / 2));
    QTest::mouseClick(f.window, Qt::LeftButton, {}, at.toPoint());
    return QTest::qWaitFor([&] { return picker->property("currentText").toString() == choice; });
}

CameraSource directCamera(const QString& title) {
    return CameraSource{QUuid::createUuid(),
                        title,
                        QStringLiteral("车库"),
                        true,
                        SourceKind::direct,
                        std::nullopt,
                        {},
                        {},
                        QStringLiteral("rtsp://127.0.0.1:9/garage"),
                        QStringLiteral("viewer")};
}

// API requests of the log with this method on the catalog, in order.
QList<QJsonObject> catalogRequests(const nassim::NasSimProcess& sim, const QString& method) {
    QList<QJsonObject> found;
    for (const QJsonValue& entry : sim.requests()) {
        const QJsonObject request = entry.toObject();
        if (request.value("method").toString() == method &&
            request.value("path").toString().startsWith(QStringLiteral("/api/catalog")))
            found.append(request);
    }
    return found;
}

QJsonObject simCamera(const nassim::NasSimProcess& sim, const QString& id) {
    for (const QJsonValue& camera : sim.state().value("cameras").toArray())
        if (camera.toObject().value("id").toString() == id)
            return camera.toObject();
    return {};
}

void screenshot(ScreenFixture& f, const QString& name) {
    QTest::qWait(300);
    const QString folder = qEnvironmentVariable("TAVORI_BUILD_DIR", QDir::currentPath());
    f.window->grabWindow().save(folder + "/" + name + ".png");
}

// A NAS simulator with `count` cameras, as the fixture starts it.
bool startSim(ScreenFixture& f, int count) {
    QTemporaryFile seedFile;
    seedFile.open();
    seedFile.write(QJsonDocument(seed(QStringLiteral("pw"), count)).toJson());
    seedFile.flush();
    return f.sim.start({"--seed", seedFile.fileName(), "--size", "640x360", "--preview-size", "320x180"});
}

bool showSources(ScreenFixture& f) {
    f.root->setTab(1);
    return QTest::qWaitFor([&] { return f.item("sources.list") != nullptr; });
}

// The screens on a library kept from an earlier run (passwords are not part of it).
bool openWithLibrary(ScreenFixture& f, const QList<MonitorServer>& servers,
                     const QList<CameraSource>& cameras) {
    SettingsStore suite = SettingsStore::suite(TavoriApp::testSuiteName());
    suite.wipe();
    QJsonArray serverRecords, cameraRecords;
    for (const MonitorServer& server : servers)
        serverRecords.append(toJson(server));
    for (const CameraSource& camera : cameras)
        cameraRecords.append(toJson(camera));
    suite.setData(
        QLatin1String(MonitorStore::libraryKey),
        QJsonDocument(QJsonObject{{"version", 1}, {"servers", serverRecords}, {"cameras", cameraRecords}})
            .toJson(QJsonDocument::Compact));
    return f.open({"tavori", "--uitest"}) && showSources(f);
}

// The screens on a NAS simulator with `count` cameras, showing the video-source tab; the
// library starts with these direct cameras, or empty.
bool startOnSources(ScreenFixture& f, int count, const QList<CameraSource>& library = {}) {
    if (library.isEmpty())
        return f.start(count) && showSources(f);
    return startSim(f, count) && openWithLibrary(f, {}, library);
}

// Scrolls up at `at`: a touchpad's two-finger gesture of `steps` moves of `pixels` each (with its
// begin and end), or a mouse wheel turned by `steps` notches.
void scroll(ScreenFixture& f, QPoint at, bool touchpad, int steps, int pixels) {
    const auto send = [&](QPoint pixelDelta, QPoint angleDelta, Qt::ScrollPhase phase) {
        QWheelEvent wheel(at, f.window->mapToGlobal(at), pixelDelta, angleDelta, Qt::NoButton, Qt::NoModifier,
                          phase, false);
        QGuiApplication::sendEvent(f.window, &wheel);
        QTest::qWait(16);
    };
    if (touchpad)
        send({}, {}, Qt::ScrollBegin);
    for (int i = 0; i < steps; ++i) {
        if (touchpad)
            send(QPoint(0, pixels), QPoint(0, pixels * 2), Qt::ScrollUpdate);
        else
            send({}, QPoint(0, 120), Qt::NoScrollPhase);
    }
    if (touchpad)
        send({}, {}, Qt::ScrollEnd);
}

// Syncs through the tab's button and waits for the sync to end.
bool syncNow(ScreenFixture& f) {
    if (!f.click("sources.refresh"))
        return false;
    return QTest::qWaitFor([&] { return !f.app->store().syncing(); }, 10000);
}

// The NAS as the one saved server, its catalog synced and listed.
bool startSynced(ScreenFixture& f, int count) {
    if (!startOnSources(f, count))
        return false;
    f.addServer(QStringLiteral("pw"));
    return syncNow(f) && QTest::qWaitFor([&] { return f.item(rowOf(cameraID(count))) != nullptr; });
}

// A second saved server that nothing answers on.
MonitorServer addSpareServer(ScreenFixture& f) {
    const MonitorServer spare{QUuid::createUuid(), QStringLiteral("备用 NAS"), "http://127.0.0.1:9",
                              "rtsp://127.0.0.1:9", "u"};
    tavori::waitFor(f.app->store().upsertServer(spare, QStringLiteral("x")));
    return spare;
}

// The editor's server picker.
QQuickItem* serverPicker(ScreenFixture& f) {
    return findAccessible(f.window->contentItem(), "ComboBox", QStringLiteral("服务器"));
}

// Waits for the editor sheet to open or close.
bool editorShown(ScreenFixture& f, bool shown) {
    return QTest::qWaitFor([&] { return (f.item("source.sheetTitle") != nullptr) == shown; }, 10000);
}

// The rows of a list that exist as items now, in view or just beside it.
int madeRows(QQuickItem* from, const QString& prefix) {
    int made = from->objectName().startsWith(prefix) ? 1 : 0;
    for (QQuickItem* child : from->childItems())
        made += madeRows(child, prefix);
    return made;
}

// Scrolls a list until this row is in view; the first row with the list's top.
bool scrollToRow(ScreenFixture& f, const QString& list, int row) {
    QQuickItem* view = f.item(list);
    if (!view)
        return false;
    if (row == 0)
        QMetaObject::invokeMethod(view, "positionViewAtBeginning");
    else // ListView.Contain
        QMetaObject::invokeMethod(view, "positionViewAtIndex", Q_ARG(int, row), Q_ARG(int, 4));
    QTest::qWait(30);
    return true;
}

// Many cameras on a NAS without streams, synced into the list.
bool startWithManyCameras(ScreenFixture& f, int count) {
    if (!(f.start(count, {"--no-rtsp"}) && showSources(f)))
        return false;
    tavori::waitFor(
        f.app->store().upsertServer({QUuid::createUuid(), QStringLiteral("测试 NAS"), f.sim.apiBase(),
                                     QStringLiteral("rtsp://127.0.0.1:9"), QStringLiteral("admin")},
                                    QStringLiteral("pw")));
    return syncNow(f) && QTest::qWaitFor([&] {
               return f.text("sources.header") == QStringLiteral("摄像头 · ") + QString::number(count);
           });
}

// Servers with no camera, each named by its place.
QList<MonitorServer> addServers(ScreenFixture& f, int count) {
    QList<MonitorServer> servers;
    for (int i = 0; i < count; ++i) {
        servers.append({QUuid::createUuid(), QStringLiteral("NAS %1").arg(i + 1),
                        QStringLiteral("http://127.0.0.1:%1").arg(2000 + i),
                        QStringLiteral("rtsp://127.0.0.1:9"), QString()});
        tavori::waitFor(f.app->store().upsertServer(servers.last()));
    }
    return servers;
}

// The server sheet of the settings tab.
bool showServerSheet(ScreenFixture& f) {
    f.root->setTab(2);
    return QTest::qWaitFor([&] { return f.item("settings.servers") != nullptr; }) &&
           f.click("settings.servers") && QTest::qWaitFor([&] { return f.item("servers.add") != nullptr; });
}

} // namespace

class TestSourceScreens : public QObject {
    Q_OBJECT

private slots:
    void emptyLibraryAndAddWithoutServer() {
        ScreenFixture f;
        QVERIFY(startOnSources(f, 0));
        QCOMPARE(f.text("sources.header"), QStringLiteral("摄像头 · 0"));
        QVERIFY(f.item("sources.empty"));
        QCOMPARE(f.text("sources.empty"), QStringLiteral("连接服务器后自动获取视频源，也可点击 + 添加。"));
        QTRY_COMPARE(f.text("sources.status"), QStringLiteral("已同步服务端 · 0 路"));
        QCOMPARE(accessibleName(f.item("sources.add")), QStringLiteral("添加视频源"));

        // With no server saved the new camera has none chosen, and saving says so.
        QVERIFY(f.click("sources.add"));
        QVERIFY(editorShown(f, true));
        QCOMPARE(f.text("source.sheetTitle"), QStringLiteral("添加视频源"));
        QQuickItem* picker = serverPicker(f);
        QVERIFY(picker);
        QCOMPARE(picker->property("currentText").toString(), QStringLiteral("请选择"));
        QVERIFY(picker->isEnabled());
        QCOMPARE(f.item("source.directURL")->property("placeholderText").toString(),
                 QStringLiteral("rtsp://用户名:密码@摄像头/路径"));
        QVERIFY(f.type("source.title", "门口"));
        QVERIFY(f.type("source.streamName", "front"));
        QVERIFY(f.click("source.save"));
        QTRY_VERIFY(f.item("source.error"));
        QCOMPARE(f.text("source.error"), QStringLiteral("请选择可用的 go2rtc 服务器。"));
        QVERIFY(f.item("source.sheetTitle"));
        QCOMPARE(f.text("source.save"), QStringLiteral("保存"));
        QCOMPARE(f.text("source.title"), QStringLiteral("门口"));
        QVERIFY(f.app->store().cameras().isEmpty());

        QVERIFY(f.click("source.cancel"));
        QVERIFY(editorShown(f, false));
        QVERIFY(f.item("sources.empty"));
    }

    void rowsAndDetailLines() {
        ScreenFixture f;
        QVERIFY(startOnSources(f, 1));
        f.addServer(QStringLiteral("pw"));
        struct Case {
            QString id, title, group;
            bool enabled;
            QString detail;
        };
        const QList<Case> cases = {
            {cameraID(1), "摄像头 1", "室外", true, "室外"},
            {cameraID(2), "停用无组", "", false, "未分组 · 已停用"},
            {cameraID(3), "启用无组", "", true, "未分组"},
            {cameraID(4), "停用有组", "车库", false, "车库 · 已停用"},
        };
        for (const Case& c : cases.mid(1))
            QCOMPARE(f.sim
                         .putCamera(c.id, {{"title", c.title},
                                           {"group", c.group},
                                           {"enabled", c.enabled},
                                           {"streamName", c.id.right(4)}})
                         .status,
                     200);
        QVERIFY(syncNow(f));
        QTRY_COMPARE(f.text("sources.header"), QStringLiteral("摄像头 · 4"));
        QCOMPARE(f.text("sources.status"), QStringLiteral("已同步服务端 · 4 路"));
        QVERIFY(!f.item("sources.empty"));
        for (const Case& c : cases) {
            // The list makes its rows at its next layout.
            QTRY_VERIFY2(f.item(rowOf(c.id)), qPrintable(c.title));
            QQuickItem* row = f.item(rowOf(c.id));
            QCOMPARE(accessibleName(row), c.title);
            QCOMPARE(f.text("source.detail." + c.id), c.detail);
        }
        screenshot(f, "sources-list");

        // A failing server leaves the rows and says so in the status line.
        f.sim.addFault({{"path", "/api/catalog"}, {"status", 500}, {"json", QJsonObject{{"error", "坏了"}}}});
        QVERIFY(syncNow(f));
        QTRY_VERIFY(
            f.text("sources.status").startsWith(QStringLiteral("同步失败，显示上次缓存。测试 NAS：")));
        QVERIFY(f.item(rowOf(cameraID(4))));
    }

    void repeatedSyncDuringSlowSync() {
        ScreenFixture f;
        QVERIFY(startOnSources(f, 2));
        f.addServer(QStringLiteral("pw"));
        f.sim.clearLog();
        f.sim.addFault({{"method", "GET"}, {"path", "/api/catalog"}, {"delay", 1.5}});
        QVERIFY(f.click("sources.refresh"));
        QTRY_VERIFY(f.app->store().syncing());
        for (int i = 0; i < 3; ++i) {
            QVERIFY(f.click("sources.refresh"));
            QVERIFY(f.item("sources.refresh")->isEnabled());
        }
        QTRY_VERIFY_WITH_TIMEOUT(!f.app->store().syncing(), 10000);
        QCOMPARE(f.text("sources.status"), QStringLiteral("已同步服务端 · 2 路"));
        QCOMPARE(catalogRequests(f.sim, "GET").size(), 1);
        // The list makes its rows at its next layout.
        QTRY_VERIFY(f.item(rowOf(cameraID(2))));
    }

    void pullToRefresh_data() {
        QTest::addColumn<QString>("gesture");
        QTest::newRow("mouse drag") << "drag";
        QTest::newRow("touchpad scroll") << "touchpad";
        QTest::newRow("mouse wheel") << "wheel";
    }

    void pullToRefresh() {
        QFETCH(QString, gesture);
        ScreenFixture f;
        QVERIFY(startOnSources(f, 3));
        f.addServer(QStringLiteral("pw"));
        f.sim.clearLog();
        f.sim.addFault({{"method", "GET"}, {"path", "/api/catalog"}, {"delay", 1}});
        QQuickItem* list = f.item("sources.list");
        // On the status text, away from the buttons.
        const QPoint top = list->mapToScene(QPointF(list->width() / 2, 14)).toPoint();

        // A small pull springs back without a sync.
        if (gesture == "drag") {
            QTest::mousePress(f.window, Qt::LeftButton, {}, top);
            for (int y = 0; y <= 30; y += 10) {
                QTest::mouseMove(f.window, top + QPoint(0, y), 16);
            }
            QTest::mouseRelease(f.window, Qt::LeftButton, {}, top + QPoint(0, 30), 16);
        } else {
            scroll(f, top, gesture == "touchpad", 1, 10);
        }
        QTest::qWait(600);
        QVERIFY(!f.root->sources()->refreshing());
        QCOMPARE(catalogRequests(f.sim, "GET").size(), 0);

        // Past the threshold: the indicator stays until the sync returns.
        if (gesture == "drag") {
            QTest::mousePress(f.window, Qt::LeftButton, {}, top);
            for (int y = 0; y <= 200; y += 10)
                QTest::mouseMove(f.window, top + QPoint(0, y), 16);
            QTest::mouseRelease(f.window, Qt::LeftButton, {}, top + QPoint(0, 200), 16);
        } else {
            scroll(f, top, gesture == "touchpad", 12, 12);
        }
        QTRY_VERIFY(f.root->sources()->refreshing());
        QVERIFY(f.item("sources.refreshIndicator"));
        QTRY_VERIFY_WITH_TIMEOUT(!f.root->sources()->refreshing(), 10000);
        QTRY_VERIFY(!f.item("sources.refreshIndicator"));
        QCOMPARE(catalogRequests(f.sim, "GET").size(), 1);
        QTRY_VERIFY(f.item(rowOf(cameraID(3))));
        QCOMPARE(f.text("sources.header"), QStringLiteral("摄像头 · 3"));
    }

    void addWithTwoServersShowsTheNasAnswer() {
        ScreenFixture f;
        QVERIFY(startOnSources(f, 1));
        const MonitorServer nas = f.addServer(QStringLiteral("pw"));
        addSpareServer(f);
        QVERIFY(syncNow(f));
        QTRY_VERIFY(f.item(rowOf(cameraID(1))));

        // "plus" preselects the first saved server; every field is open to edit.
        QVERIFY(f.click("sources.add"));
        QVERIFY(editorShown(f, true));
        SharedCameraEditorModel* editor = f.root->sources()->editor();
        QVERIFY(editor);
        QQuickItem* picker = serverPicker(f);
        QVERIFY(picker);
        QCOMPARE(picker->property("currentText").toString(), nas.name);
        QCOMPARE(picker->property("count").toInt(), 3);
        for (const char* name : {"source.title", "source.group", "source.enabled", "source.streamName",
                                 "source.previewStreamName", "source.directURL"})
            QVERIFY2(f.item(name)->isEnabled(), name);
        QVERIFY(picker->isEnabled());
        QVERIFY(f.item("source.enabled")->property("checked").toBool());

        QVERIFY(f.type("source.title", "书房"));
        QVERIFY(f.type("source.group", "室内"));
        QVERIFY(f.type("source.previewStreamName", "study_sub"));
        const QString address = QStringLiteral("rtsp://viewer:secret@192.0.2.7/live");
        QVERIFY(f.type("source.directURL", address));
        // The address is masked on screen.
        QCOMPARE(f.item("source.directURL")->property("echoMode").toInt(), 2);
        QVERIFY(f.item("source.directURL")->property("displayText").toString() != address);
        screenshot(f, "sources-editor");

        // While the write is in flight the sheet cannot be changed or left.
        f.sim.clearLog();
        f.sim.addFault({{"method", "PUT"}, {"delay", 1}});
        const QString id = upper(editor->draft().id);
        QVERIFY(f.click("source.save"));
        QTRY_COMPARE(f.text("source.save"), QStringLiteral("保存中…"));
        QVERIFY(!f.item("source.save")->isEnabled());
        QVERIFY(!f.item("source.cancel")->isEnabled());
        QVERIFY(!f.item("source.title")->isEnabled());
        QVERIFY(!f.item("source.directURL")->isEnabled());
        QVERIFY(f.pressEscape());
        QVERIFY(f.item("source.sheetTitle"));

        QVERIFY(editorShown(f, false));
        QTRY_VERIFY(f.item(rowOf(id)));
        QCOMPARE(accessibleName(f.item(rowOf(id))), QStringLiteral("书房"));
        QCOMPARE(f.text("source.detail." + id), QStringLiteral("室内"));
        QCOMPARE(f.text("sources.header"), QStringLiteral("摄像头 · 2"));

        // One read, then one write on top of it carrying what was typed; the NAS named the stream.
        const QList<QJsonObject> puts = catalogRequests(f.sim, "PUT");
        QCOMPARE(puts.size(), 1);
        QCOMPARE(puts[0].value("path").toString(), "/api/catalog/" + id);
        QCOMPARE(nassim::NasSimProcess::loggedHeader(puts[0], "If-Match"), QStringLiteral("0"));
        const QJsonObject stored = simCamera(f.sim, id);
        QCOMPARE(stored.value("sourceURL").toString(), address);
        QCOMPARE(stored.value("previewStreamName").toString(), QStringLiteral("study_sub"));
        const CameraSource& saved = f.app->store().cameras().last();
        QCOMPARE(saved.serverID, std::optional(nas.id));
        QCOMPARE(saved.streamName, QStringLiteral("cam_") + id.left(8).toLower());

        // The wall shows it from the same answer.
        f.root->setTab(0);
        QTRY_VERIFY(f.item("monitor.camera." + id));
    }

    void editExistingCamera() {
        ScreenFixture f;
        QVERIFY(startSynced(f, 2));

        QVERIFY(f.click(rowOf(cameraID(2))));
        QVERIFY(editorShown(f, true));
        QCOMPARE(f.text("source.sheetTitle"), QStringLiteral("编辑视频源"));
        QCOMPARE(f.text("source.title"), QStringLiteral("摄像头 2"));
        QCOMPARE(f.text("source.streamName"), QStringLiteral("cam2"));
        QCOMPARE(f.text("source.directURL"), QString());
        QCOMPARE(f.item("source.directURL")->property("placeholderText").toString(),
                 QStringLiteral("新视频地址，留空保留原地址"));
        QVERIFY(!f.item("source.streamName")->isEnabled());
        QVERIFY(!serverPicker(f)->isEnabled());
        QVERIFY(f.item("source.previewStreamName")->isEnabled());

        QVERIFY(f.type("source.title", "后门"));
        QVERIFY(f.click("source.enabled"));
        f.sim.clearLog();
        QVERIFY(f.click("source.save"));
        QVERIFY(editorShown(f, false));
        QTRY_COMPARE(f.text("source.detail." + cameraID(2)), QStringLiteral("室外 · 已停用"));
        QCOMPARE(accessibleName(f.item(rowOf(cameraID(2)))), QStringLiteral("后门"));
        const QList<QJsonObject> puts = catalogRequests(f.sim, "PUT");
        QCOMPARE(puts.size(), 1);
        const QJsonObject body = QJsonDocument::fromJson(puts[0].value("body").toString().toUtf8()).object();
        QCOMPARE(body.value("sourceURL").toString("absent"), QString());
        QCOMPARE(body.value("streamName").toString(), QStringLiteral("cam2"));
        QCOMPARE(body.value("enabled").toBool(true), false);
        QCOMPARE(simCamera(f.sim, cameraID(2)).value("title").toString(), QStringLiteral("后门"));
    }

    // While a save is under way a second one does not start: the NAS sees one write.
    void secondSaveWhileSaving() {
        ScreenFixture f;
        QVERIFY(startSynced(f, 2));
        f.root->sources()->edit(cameraID(2));
        QPointer<SharedCameraEditorModel> editor = f.root->sources()->editor();
        QVERIFY(editor);
        editor->setCameraTitle(QStringLiteral("后门"));
        f.sim.clearLog();
        editor->save();
        QVERIFY(editor->saving());
        editor->save();
        QTRY_VERIFY_WITH_TIMEOUT(!editor || !editor->saving(), 10000);
        QTRY_COMPARE(simCamera(f.sim, cameraID(2)).value("title").toString(), QStringLiteral("后门"));
        QTest::qWait(100);
        QCOMPARE(catalogRequests(f.sim, "PUT").size(), 1);
    }

    void saveRacingAnotherClient() {
        ScreenFixture f;
        QVERIFY(startSynced(f, 2));

        QVERIFY(f.click(rowOf(cameraID(1))));
        QVERIFY(editorShown(f, true));
        QVERIFY(f.type("source.group", "门厅"));
        QVERIFY(f.type("source.directURL", "rtsp://u:p@192.0.2.8/a"));
        // Another client renames the other camera meanwhile.
        QCOMPARE(f.sim.putCamera(cameraID(2), {{"title", "他人改名"}}).status, 200);
        f.sim.clearLog();
        QVERIFY(f.click("source.save"));
        QTRY_VERIFY_WITH_TIMEOUT(f.item("source.error"), 10000);
        QCOMPARE(f.text("source.error"), QStringLiteral("配置已被其他客户端修改，请重新打开编辑。"));
        // Nothing was written, the sheet stays as typed, and the library shows the other change.
        QCOMPARE(catalogRequests(f.sim, "PUT").size(), 0);
        QVERIFY(f.item("source.sheetTitle"));
        QCOMPARE(f.text("source.group"), QStringLiteral("门厅"));
        QCOMPARE(f.text("source.directURL"), QStringLiteral("rtsp://u:p@192.0.2.8/a"));
        QCOMPARE(f.text("source.save"), QStringLiteral("保存"));
        QVERIFY(f.item("source.save")->isEnabled());
        QVERIFY(f.item("source.cancel")->isEnabled());
        QCOMPARE(f.app->store().cameras().at(1).title, QStringLiteral("他人改名"));
        screenshot(f, "sources-editor-failure");

        // The revision stays the one the sheet opened with; reopened, the edit goes through.
        QVERIFY(f.click("source.save"));
        QTRY_VERIFY(!f.root->sources()->editor()->saving());
        QCOMPARE(catalogRequests(f.sim, "PUT").size(), 0);
        QVERIFY(f.click("source.cancel"));
        QVERIFY(editorShown(f, false));
        QVERIFY(f.click(rowOf(cameraID(1))));
        QVERIFY(editorShown(f, true));
        QVERIFY(f.type("source.group", "门厅"));
        QVERIFY(f.click("source.save"));
        QVERIFY(editorShown(f, false));
        QTRY_COMPARE(f.text("source.detail." + cameraID(1)), QStringLiteral("门厅"));
        QCOMPARE(accessibleName(f.item(rowOf(cameraID(2)))), QStringLiteral("他人改名"));
    }

    void deleteConfirmedRefusedAndFailed() {
        ScreenFixture f;
        QVERIFY(startSynced(f, 3));
        f.sim.clearLog();

        // The swipe action asks first; "取消" keeps the camera.
        QVERIFY(f.click("source.delete." + cameraID(2)));
        QTRY_VERIFY(f.item("sources.confirm"));
        // A NAS camera leaves every client's catalog, and the dialog says so.
        QCOMPARE(f.text("sources.confirmTitle"), QStringLiteral("从服务端删除视频源？"));
        QCOMPARE(f.text("sources.confirmMessage"),
                 QStringLiteral("所有客户端都会移除此视频源，摄像头设备不受影响。"));
        screenshot(f, "sources-confirm");
        QVERIFY(f.click("sources.cancelDelete"));
        QTRY_VERIFY(!f.item("sources.confirm"));
        QVERIFY(f.item(rowOf(cameraID(2))));
        QVERIFY(f.click("source.delete." + cameraID(2)));
        QTRY_VERIFY(f.item("sources.confirm"));
        QVERIFY(f.pressEscape());
        QTRY_VERIFY(!f.item("sources.confirm"));
        QVERIFY(!f.root->sources()->confirmingDelete());
        QCOMPARE(catalogRequests(f.sim, "DELETE").size(), 0);
        QCOMPARE(f.sim.state().value("cameras").toArray().size(), 3);

        // "删除" removes it from the NAS catalog, and the list follows the answer.
        QVERIFY(f.click("source.delete." + cameraID(2)));
        QTRY_VERIFY(f.item("sources.confirmDelete"));
        QVERIFY(f.click("sources.confirmDelete"));
        QTRY_VERIFY(!f.item("sources.confirm"));
        QTRY_VERIFY_WITH_TIMEOUT(!f.item(rowOf(cameraID(2))), 10000);
        const QList<QJsonObject> deletes = catalogRequests(f.sim, "DELETE");
        QCOMPARE(deletes.size(), 1);
        QCOMPARE(nassim::NasSimProcess::loggedHeader(deletes[0], "If-Match"), QStringLiteral("0"));
        QVERIFY(simCamera(f.sim, cameraID(2)).isEmpty());
        QCOMPARE(f.text("sources.header"), QStringLiteral("摄像头 · 2"));
        QVERIFY(!f.item("sources.failure"));

        // Another client moved the catalog on: the NAS refuses, the alert says so, the row stays.
        QCOMPARE(f.sim.putCamera(cameraID(1), {{"title", "他人改名"}}).status, 200);
        QVERIFY(f.click("source.delete." + cameraID(3)));
        QTRY_VERIFY(f.item("sources.confirmDelete"));
        QVERIFY(f.click("sources.confirmDelete"));
        QTRY_VERIFY_WITH_TIMEOUT(f.item("sources.failure"), 10000);
        QCOMPARE(f.text("sources.failureMessage"), QStringLiteral("配置已被其他客户端修改，请刷新后重试。"));
        QVERIFY(f.item(rowOf(cameraID(3))));
        QVERIFY(f.click("sources.failureOK"));
        QTRY_VERIFY(!f.item("sources.failure"));
        QVERIFY(!f.root->sources()->hasFailure());
    }

    // A camera that no catalog lists, or whose server was never read: a direct camera leaves the
    // library after the confirmation, with its password, and nothing is sent; a NAS camera whose
    // catalog was never merged is refused with the advice to sync.
    void deleteCameraWithoutCatalog_data() {
        QTest::addColumn<QString>("library");
        QTest::addColumn<QString>("alert"); // empty: deleted
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("message");
        // A direct camera is removed from this computer only, and the confirmation says that.
        const QString local = QStringLiteral("删除视频源？");
        const QString localMessage = QStringLiteral("仅从本机移除此视频源，摄像头设备不受影响。");
        QTest::newRow("direct camera, no server") << "direct" << QString() << local << localMessage;
        QTest::newRow("direct camera, two servers")
            << "direct, two servers" << QString() << local << localMessage;
        QTest::newRow("NAS camera of a server never synced")
            << "never synced" << QStringLiteral("请先同步服务端列表。")
            << QStringLiteral("从服务端删除视频源？")
            << QStringLiteral("所有客户端都会移除此视频源，摄像头设备不受影响。");
    }
    void deleteCameraWithoutCatalog() {
        QFETCH(QString, library);
        QFETCH(QString, alert);
        QFETCH(QString, title);
        QFETCH(QString, message);
        ScreenFixture f;
        const CameraSource garage = directCamera(QStringLiteral("车库直连"));
        const MonitorServer nas{
            QUuid::createUuid(), QStringLiteral("测试 NAS"), {}, {}, QStringLiteral("admin")};
        CameraSource target = garage;
        if (library == "never synced") {
            QVERIFY(startSim(f, 1));
            MonitorServer saved = nas;
            saved.apiURL = f.sim.apiBase();
            saved.rtspURL = f.sim.rtspBase();
            target = CameraSource{QUuid::fromString(cameraID(1)),
                                  QStringLiteral("摄像头 1"),
                                  QStringLiteral("室外"),
                                  true,
                                  SourceKind::go2rtc,
                                  saved.id,
                                  QStringLiteral("cam1"),
                                  {},
                                  {},
                                  {}};
            QVERIFY(openWithLibrary(f, {saved}, {target}));
            // Without its password the first sync fails, so nothing of that catalog is merged.
            QTRY_VERIFY_WITH_TIMEOUT(!f.app->store().syncing(), 10000);
            QVERIFY(!f.app->store().catalogRevisions().contains(saved.id));
        } else {
            QVERIFY(startOnSources(f, 1, {garage}));
            if (library == "direct, two servers") {
                f.addServer(QStringLiteral("pw"));
                addSpareServer(f);
                QVERIFY(syncNow(f));
                QTRY_VERIFY(f.item(rowOf(cameraID(1))));
            }
            tavori::waitFor(f.app->store().setCameraPassword(garage.id, QStringLiteral("garage-pw")));
        }
        const QString row = rowOf(upper(target.id));
        QVERIFY(f.item(row));
        QCOMPARE(row.size(), QStringLiteral("source.row.").size() + 36);
        QCOMPARE(accessibleName(f.item(row)), target.title);
        QCOMPARE(f.text("source.detail." + upper(target.id)), target.group);
        const qsizetype before = f.app->store().cameras().size();
        f.sim.clearLog();

        QVERIFY(f.click("source.delete." + upper(target.id)));
        QTRY_VERIFY(f.item("sources.confirmDelete"));
        QCOMPARE(f.text("sources.confirmTitle"), title);
        QCOMPARE(f.text("sources.confirmMessage"), message);
        if (library == "direct")
            screenshot(f, "sources-confirm-direct");
        QVERIFY(f.click("sources.confirmDelete"));
        if (alert.isEmpty()) {
            QTRY_VERIFY(!f.item(row));
            QCOMPARE(f.app->store().cameras().size(), before - 1);
            QCOMPARE(tavori::waitFor(
                         f.app->store().credentials().password(MonitorStore::cameraAccount(garage.id))),
                     std::nullopt);
            QTest::qWait(100);
            QVERIFY(!f.item("sources.failure"));
            QVERIFY(f.sim.requests().isEmpty());
            return;
        }
        QTRY_VERIFY(f.item("sources.failure"));
        QCOMPARE(f.text("sources.failureMessage"), alert);
        screenshot(f, "sources-alert");
        QVERIFY(f.item(row));
        QCOMPARE(f.app->store().cameras().size(), before);
        QVERIFY(catalogRequests(f.sim, "DELETE").isEmpty());
        QVERIFY(f.click("sources.failureOK"));
        QTRY_VERIFY(!f.item("sources.failure"));
    }

    // The revision a save expects belongs to the server it was read from: a camera added to the
    // second NAS is compared with that NAS's catalog as this client last merged it, while another
    // client's change of the chosen catalog is still refused.
    void addToSecondNas_data() {
        QTest::addColumn<QString>("second"); // how the second NAS stands when the camera is saved
        QTest::addColumn<QString>("error");  // empty: saved on the second NAS
        const QString conflict = QStringLiteral("配置已被其他客户端修改，请重新打开编辑。");
        QTest::newRow("synced") << "synced" << QString();
        QTest::newRow("never merged") << "never merged" << QString();
        QTest::newRow("changed by another client since") << "changed" << conflict;
        QTest::newRow("picker back on the first, which another client changed") << "back" << conflict;
    }
    void addToSecondNas() {
        QFETCH(QString, second);
        QFETCH(QString, error);
        ScreenFixture f;
        QVERIFY(startOnSources(f, 1));
        nassim::NasSimProcess other;
        QString why;
        QVERIFY2(other.start({"--no-rtsp", "--user", "admin", "--password", "pw", "--revision", "7"}, &why),
                 qPrintable(why));
        const MonitorServer first = f.addServer(QStringLiteral("pw"));
        const MonitorServer secondNas{QUuid::createUuid(), QStringLiteral("第二 NAS"), other.apiBase(),
                                      QStringLiteral("rtsp://127.0.0.1:8554"), QStringLiteral("admin")};
        tavori::waitFor(f.app->store().upsertServer(secondNas, QStringLiteral("pw")));
        if (second == "never merged")
            other.addFault({{"method", "GET"}, {"path", "/api/catalog"}, {"status", 500}});
        QVERIFY(syncNow(f));
        other.clearFaults();
        QCOMPARE(f.app->store().catalogRevisions().value(first.id, -1), 0);
        QCOMPARE(f.app->store().catalogRevisions().contains(secondNas.id), second != "never merged");

        QVERIFY(f.click("sources.add"));
        QVERIFY(editorShown(f, true));
        QQuickItem* picker = serverPicker(f);
        QVERIFY(picker);
        QCOMPARE(picker->property("currentText").toString(), first.name);
        QVERIFY(choose(f, picker, secondNas.name));
        if (second == "changed")
            QCOMPARE(other.putCamera(upper(QUuid::createUuid()), {{"title", "他人新增"}, {"streamName", "x"}})
                         .status,
                     200);
        if (second == "back") {
            QVERIFY(choose(f, picker, first.name));
            QCOMPARE(f.sim.putCamera(cameraID(1), {{"title", "他人改名"}}).status, 200);
        }
        QVERIFY(f.type("source.title", "书房"));
        QVERIFY(f.type("source.streamName", "study"));
        const QString id = upper(f.root->sources()->editor()->draft().id);
        f.sim.clearLog();
        other.clearLog();
        QVERIFY(f.click("source.save"));

        if (!error.isEmpty()) {
            QTRY_VERIFY_WITH_TIMEOUT(f.item("source.error"), 10000);
            QCOMPARE(f.text("source.error"), error);
            QVERIFY(catalogRequests(f.sim, "PUT").isEmpty());
            QVERIFY(catalogRequests(other, "PUT").isEmpty());
            QVERIFY(f.item("source.sheetTitle"));
            return;
        }
        QVERIFY(editorShown(f, false));
        const QList<QJsonObject> puts = catalogRequests(other, "PUT");
        QCOMPARE(puts.size(), 1);
        QCOMPARE(puts[0].value("path").toString(), "/api/catalog/" + id);
        QCOMPARE(nassim::NasSimProcess::loggedHeader(puts[0], "If-Match"), QStringLiteral("7"));
        QVERIFY(catalogRequests(f.sim, "PUT").isEmpty());
        QTRY_VERIFY(f.item(rowOf(id)));
        const auto& cameras = f.app->store().cameras();
        const auto added = std::find_if(cameras.begin(), cameras.end(),
                                        [&](const CameraSource& c) { return upper(c.id) == id; });
        QVERIFY(added != cameras.end());
        QCOMPARE(added->serverID, std::optional(secondNas.id));
    }

    // The NAS's refusals of the write reach the sheet's red row, and the sheet stays as typed.
    void saveRefusedByTheNas_data() {
        QTest::addColumn<QJsonObject>("fault");
        QTest::addColumn<QString>("error");
        QTest::newRow("revision refused") << QJsonObject{{"method", "PUT"}, {"status", 409}}
                                          << QStringLiteral("配置已被其他客户端修改，请刷新后重试。");
        QTest::newRow("the NAS's own message")
            << QJsonObject{{"method", "PUT"},
                           {"status", 422},
                           {"json", QJsonObject{{"error", "流名称已被占用"}}}}
            << QStringLiteral("流名称已被占用");
        QTest::newRow("connection dropped")
            << QJsonObject{{"method", "PUT"},
                           {"close", "midBody"},
                           {"json", QJsonObject{{"revision", 1}, {"cameras", QJsonArray{}}}}}
            << QStringLiteral("网络连接已中断。");
    }
    void saveRefusedByTheNas() {
        QFETCH(QJsonObject, fault);
        QFETCH(QString, error);
        ScreenFixture f;
        QVERIFY(startSynced(f, 1));
        QVERIFY(f.click(rowOf(cameraID(1))));
        QVERIFY(editorShown(f, true));
        QVERIFY(f.type("source.group", "门厅"));
        f.sim.addFault(fault);
        f.sim.clearLog();
        QVERIFY(f.click("source.save"));
        QTRY_VERIFY_WITH_TIMEOUT(f.item("source.error"), 10000);
        QCOMPARE(f.text("source.error"), error);
        QCOMPARE(catalogRequests(f.sim, "PUT").size(), 1);
        QVERIFY(f.item("source.sheetTitle"));
        QCOMPARE(f.text("source.group"), QStringLiteral("门厅"));
        QCOMPARE(f.text("source.save"), QStringLiteral("保存"));
        QVERIFY(f.item("source.save")->isEnabled());
        QCOMPARE(f.app->store().cameras().first().group, QStringLiteral("室外"));
    }

    // A settings folder that refuses writes (full, read-only): the NAS takes the edit, but the
    // library cannot keep its answer, so the editor stays open with the error and the list as it
    // was; a sync says so in the status line; a restart shows the library as it was; and the
    // first sync after the folder takes writes again keeps the NAS's catalog.
    void refusedLibraryWrites_data() {
        QTest::addColumn<QString>("refusal");
        QTest::newRow("full") << "full";
        QTest::newRow("read-only") << "read-only";
    }
    void refusedLibraryWrites() {
        QFETCH(QString, refusal);
        const QString notKept = QStringLiteral("本地配置未能保存，请检查存储空间后重试。");
        TAVORI_REFUSING_SETTINGS_FOLDER(folder);
        const auto restart = [] { return restartedStore()->cameras(); };
        ScreenFixture f;
        QVERIFY(startSynced(f, 1));
        QCOMPARE(restart().first().group, QStringLiteral("室外"));

        QVERIFY(folder.refuse(refusal));
        QVERIFY(f.click(rowOf(cameraID(1))));
        QVERIFY(editorShown(f, true));
        QVERIFY(f.type("source.group", "门厅"));
        QVERIFY(f.click("source.save"));
        QTRY_VERIFY_WITH_TIMEOUT(f.item("source.error"), 10000);
        QCOMPARE(f.text("source.error"), notKept);
        QVERIFY(f.item("source.sheetTitle"));
        QCOMPARE(f.text("source.group"), QStringLiteral("门厅"));
        QCOMPARE(f.app->store().cameras().first().group, QStringLiteral("室外"));
        QCOMPARE(simCamera(f.sim, cameraID(1)).value("group").toString(), QStringLiteral("门厅"));
        QVERIFY(f.click("source.cancel"));
        QVERIFY(editorShown(f, false));
        QVERIFY(syncNow(f));
        QCOMPARE(f.text("sources.status"), QStringLiteral("同步失败，显示上次缓存。测试 NAS：") + notKept);
        QCOMPARE(restart().first().group, QStringLiteral("室外"));

        QVERIFY(folder.refuse(refusal, false));
        QVERIFY(syncNow(f));
        QCOMPARE(f.text("sources.status"), QStringLiteral("已同步服务端 · 1 路"));
        QCOMPARE(f.app->store().cameras().first().group, QStringLiteral("门厅"));
        QCOMPARE(restart().first().group, QStringLiteral("门厅"));
    }

    // The NAS took the edit but the library could not keep its answer (the settings folder
    // refused the write). Pressing "保存" again is no conflict with another client: the same edit
    // is not sent again, the library takes the NAS's catalog once the folder takes writes, and an
    // edit corrected meanwhile goes on top of the revision this client wrote. A change by another
    // client since is still one.
    void saveAgainAfterTheLibraryRefusedTheAnswer_data() {
        QTest::addColumn<QString>("meanwhile");
        QTest::addColumn<QString>("failure"); // the second press's; empty: the sheet closes
        QTest::addColumn<int>("puts");        // PUTs of both presses
        QTest::addColumn<QString>("group");   // the NAS's, and the library's once it closes
        const QString conflict = QStringLiteral("配置已被其他客户端修改，请重新打开编辑。");
        QTest::newRow("nothing") << "nothing" << QString() << 1 << "门厅";
        QTest::newRow("a sync kept the NAS's catalog") << "sync" << QString() << 1 << "门厅";
        QTest::newRow("the edit corrected") << "corrected" << QString() << 2 << "大门";
        QTest::newRow("another client changed the catalog") << "other" << conflict << 1 << "门厅";
    }
    void saveAgainAfterTheLibraryRefusedTheAnswer() {
        QFETCH(QString, meanwhile);
        QFETCH(QString, failure);
        QFETCH(int, puts);
        QFETCH(QString, group);
        const QString notKept = QStringLiteral("本地配置未能保存，请检查存储空间后重试。");
        TAVORI_REFUSING_SETTINGS_FOLDER(folder);
        const auto restart = [] { return restartedStore()->cameras(); };
        ScreenFixture f;
        QVERIFY(startSynced(f, 2));
        QVERIFY(f.click(rowOf(cameraID(1))));
        QVERIFY(editorShown(f, true));
        QVERIFY(f.type("source.group", "门厅"));
        f.sim.clearLog();

        QVERIFY(folder.setReadOnly(true));
        QVERIFY(f.click("source.save"));
        QTRY_VERIFY_WITH_TIMEOUT(f.item("source.error"), 10000);
        QCOMPARE(f.text("source.error"), notKept);
        QCOMPARE(catalogRequests(f.sim, "PUT").size(), 1);
        const QString written = QString::number(f.sim.state().value("revision").toInteger());
        // Again while the folder still refuses: the same text, and nothing sent again.
        QVERIFY(f.click("source.save"));
        QTRY_VERIFY_WITH_TIMEOUT(f.item("source.save")->isEnabled(), 10000);
        QCOMPARE(f.text("source.error"), notKept);
        QCOMPARE(catalogRequests(f.sim, "PUT").size(), 1);
        QCOMPARE(f.app->store().cameras().first().group, QStringLiteral("室外"));

        QVERIFY(folder.setReadOnly(false));
        if (meanwhile == QLatin1String("sync")) {
            // The loop's round, behind the sheet.
            QVERIFY(f.nextCatalogSync());
            QCOMPARE(f.app->store().cameras().first().group, QStringLiteral("门厅"));
        } else if (meanwhile == QLatin1String("corrected")) {
            QVERIFY(f.type("source.group", "大门"));
        } else if (meanwhile == QLatin1String("other")) {
            QCOMPARE(f.sim.putCamera(cameraID(2), {{"title", "他人改名"}}).status, 200);
        }
        QVERIFY(f.click("source.save"));
        if (failure.isEmpty()) {
            QVERIFY(editorShown(f, false));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(f.item("source.save")->isEnabled(), 10000);
            QCOMPARE(f.text("source.error"), failure);
        }
        const QList<QJsonObject> sent = catalogRequests(f.sim, "PUT");
        QCOMPARE(sent.size(), puts);
        if (puts > 1)
            QCOMPARE(nassim::NasSimProcess::loggedHeader(sent.last(), "If-Match"), written);
        QCOMPARE(simCamera(f.sim, cameraID(1)).value("group").toString(), group);
        QCOMPARE(f.app->store().cameras().first().group, group);
        QCOMPARE(restart().first().group, group);
    }

    // The server's catalog has not been read in this run, so the sheet has no revision to keep.
    void saveWithoutBaseline() {
        ScreenFixture f;
        QVERIFY(startSim(f, 1));
        const MonitorServer nas{QUuid::createUuid(), QStringLiteral("测试 NAS"), f.sim.apiBase(),
                                f.sim.rtspBase(), QStringLiteral("admin")};
        const CameraSource kept{QUuid::fromString(cameraID(1)),
                                QStringLiteral("摄像头 1"),
                                QStringLiteral("室外"),
                                true,
                                SourceKind::go2rtc,
                                nas.id,
                                QStringLiteral("cam1"),
                                QStringLiteral("cam1_sub"),
                                {},
                                {}};
        QVERIFY(openWithLibrary(f, {nas}, {kept}));
        // The first sync had no password and failed.
        QTRY_VERIFY_WITH_TIMEOUT(!f.app->store().syncing(), 10000);
        QVERIFY(f.text("sources.status").startsWith(QStringLiteral("同步失败，显示上次缓存。")));
        QVERIFY(!f.app->store().catalogRevisions().contains(nas.id));
        tavori::waitFor(f.app->store().upsertServer(nas, QStringLiteral("pw")));
        f.sim.setRevision(5);

        QVERIFY(f.click(rowOf(cameraID(1))));
        QVERIFY(editorShown(f, true));
        QCOMPARE(f.text("source.sheetTitle"), QStringLiteral("编辑视频源"));
        QVERIFY(!f.root->sources()->editor()->baseline());
        QVERIFY(f.type("source.group", "门厅"));
        f.sim.clearLog();
        QVERIFY(f.click("source.save"));
        QVERIFY(editorShown(f, false));
        const QList<QJsonObject> puts = catalogRequests(f.sim, "PUT");
        QCOMPARE(puts.size(), 1);
        QCOMPARE(nassim::NasSimProcess::loggedHeader(puts[0], "If-Match"), QStringLiteral("5"));
        QCOMPARE(simCamera(f.sim, cameraID(1)).value("group").toString(), QStringLiteral("门厅"));
        QTRY_COMPARE(f.text("source.detail." + cameraID(1)), QStringLiteral("门厅"));
    }

    // A direct camera has no server: its picker and stream name stay open, so it can be moved.
    void editorRules_data() {
        QTest::addColumn<QString>("camera");
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("fixed");
        QTest::addColumn<QString>("placeholder");
        QTest::newRow("new") << "new"
                             << "添加视频源" << false << "rtsp://用户名:密码@摄像头/路径";
        QTest::newRow("existing go2rtc") << "go2rtc"
                                         << "编辑视频源" << true << "新视频地址，留空保留原地址";
        QTest::newRow("existing direct") << "direct"
                                         << "编辑视频源" << false << "新视频地址，留空保留原地址";
    }

    void editorRules() {
        QFETCH(QString, camera);
        QFETCH(QString, title);
        QFETCH(bool, fixed);
        QFETCH(QString, placeholder);
        ScreenFixture f;
        const CameraSource garage = directCamera(QStringLiteral("车库直连"));
        QVERIFY(startOnSources(f, 1, {garage}));
        // Two servers, so that a sync leaves the direct camera where it is.
        f.addServer(QStringLiteral("pw"));
        addSpareServer(f);
        QVERIFY(syncNow(f));
        QTRY_VERIFY(f.item(rowOf(cameraID(1))));

        if (camera == "new")
            QVERIFY(f.click("sources.add"));
        else
            QVERIFY(f.click(rowOf(camera == "go2rtc" ? cameraID(1) : upper(garage.id))));
        QVERIFY(editorShown(f, true));
        QCOMPARE(f.text("source.sheetTitle"), title);
        QCOMPARE(f.item("source.directURL")->property("placeholderText").toString(), placeholder);
        QCOMPARE(f.text("source.directURL"), QString());
        QQuickItem* picker = serverPicker(f);
        QVERIFY(picker);
        QCOMPARE(picker->isEnabled(), !fixed);
        QCOMPARE(f.item("source.streamName")->isEnabled(), !fixed);
        for (const char* name : {"source.title", "source.group", "source.enabled", "source.previewStreamName",
                                 "source.directURL"})
            QVERIFY2(f.item(name)->isEnabled(), name);
        QCOMPARE(f.text("source.save"), QStringLiteral("保存"));
        QVERIFY(f.item("source.cancel")->isEnabled());
        QVERIFY(!f.item("source.error"));

        // Escape dismisses the sheet as the user's own gesture, and the draft goes with it.
        QVERIFY(f.pressEscape());
        QVERIFY(editorShown(f, false));
        QVERIFY(!f.root->sources()->editor());
    }

    // A server name longer than the editor's "服务器" box ends in "…" in it, for a picker that
    // chooses and for one fixed on the camera's server.
    void longServerNameEndsInEllipsis_data() {
        QTest::addColumn<bool>("existing");
        QTest::newRow("new camera") << false;
        QTest::newRow("existing camera") << true;
    }
    void longServerNameEndsInEllipsis() {
        QFETCH(bool, existing);
        ScreenFixture f;
        QVERIFY(startOnSources(f, 1));
        MonitorServer server = f.addServer(QStringLiteral("pw"));
        server.name = QStringLiteral("地下车库与东侧花园共用的家庭网络存储服务器");
        tavori::waitFor(f.app->store().upsertServer(server, QStringLiteral("pw")));
        QVERIFY(syncNow(f));
        QTRY_VERIFY(f.item(rowOf(cameraID(1))));
        QVERIFY(f.click(existing ? rowOf(cameraID(1)) : QStringLiteral("sources.add")));
        QVERIFY(editorShown(f, true));
        QQuickItem* picker = serverPicker(f);
        QVERIFY(picker);
        QCOMPARE(picker->isEnabled(), !existing);
        QCOMPARE(picker->property("currentText").toString(), server.name);
        QTest::qWait(100);
        QQuickItem* shown = findText(picker, "Label", server.name);
        QVERIFY2(shown, "the box shows the name as a text");
        QVERIFY2(shown->property("truncated").toBool(), "the name is shortened to its box");
        const QStringList cut = f.cutTexts();
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QLatin1Char('\n'))));
        screenshot(f, QStringLiteral("sources-editor-long-server-") + (existing ? "existing" : "new"));
    }

    // A list as long as the NAS makes it: only the rows in view exist, every row can be scrolled
    // to, and a sync that changes one camera keeps the rows of the others.
    void longListMakesOnlyTheRowsInView_data() {
        QTest::addColumn<QString>("list");
        QTest::newRow("video sources") << "sources";
        QTest::newRow("servers") << "servers";
    }
    void longListMakesOnlyTheRowsInView() {
        QFETCH(QString, list);
        ScreenFixture f;
        const bool sources = list == "sources";
        const int count = sources ? 300 : 80;
        const QString prefix = sources ? QStringLiteral("source.row.") : QStringLiteral("server.row.");
        QList<MonitorServer> servers;
        QList<QString> keys;
        if (sources) {
            QVERIFY(startWithManyCameras(f, count));
            for (int i = 1; i <= count; ++i)
                keys << cameraID(i);
        } else {
            QVERIFY(f.start(0, {"--no-rtsp"}));
            servers = addServers(f, count);
            for (const MonitorServer& server : servers)
                keys << serverKey(server);
            QVERIFY(showServerSheet(f));
        }
        const QString view = sources ? QStringLiteral("sources.list") : QStringLiteral("servers.list");
        QTRY_VERIFY(f.item(prefix + keys[0]));
        const int made = madeRows(f.window->contentItem(), prefix);
        QVERIFY2(made < 30, qPrintable(QStringLiteral("%1 rows made for %2").arg(made).arg(count)));

        // The last row is there once scrolled to.
        QVERIFY(scrollToRow(f, view, count - 1));
        QTRY_VERIFY(f.item(prefix + keys.last()));
        QVERIFY(madeRows(f.window->contentItem(), prefix) < 30);
        QVERIFY(scrollToRow(f, view, 0));
        QTRY_VERIFY(f.item(prefix + keys[0]));

        // One row renamed, one gone, one new: the other rows in view stay the items they were.
        QList<QPointer<QQuickItem>> kept;
        for (int i : {0, 2, 4})
            kept << QPointer<QQuickItem>(f.item(prefix + keys[i]));
        for (const auto& row : kept)
            QVERIFY(row);
        if (sources) {
            QCOMPARE(f.sim.putCamera(keys[1], {{"title", "改名"}}).status, 200);
            QCOMPARE(f.sim.removeCamera(keys[3]).status, 200);
            QCOMPARE(
                f.sim.putCamera(cameraID(count + 1), {{"title", "新来的"}, {"streamName", "new"}}).status,
                200);
            QVERIFY(syncNow(f));
            QTRY_COMPARE(f.text("sources.header"), QStringLiteral("摄像头 · ") + QString::number(count));
        } else {
            servers[1].name = QStringLiteral("改名");
            tavori::waitFor(f.app->store().upsertServer(servers[1]));
            f.app->store().removeServer(servers[3].id);
            tavori::waitFor(f.app->store().upsertServer({QUuid::createUuid(), QStringLiteral("新来的"),
                                                         QStringLiteral("http://127.0.0.1:1999"),
                                                         QStringLiteral("rtsp://127.0.0.1:9"), QString()}));
        }
        QTRY_VERIFY(!f.item(prefix + keys[3]));
        QTRY_COMPARE(accessibleName(f.item(prefix + keys[1])), QStringLiteral("改名"));
        for (int i = 0; i < kept.size(); ++i)
            QVERIFY2(kept[i] && f.item(prefix + keys[i * 2]) == kept[i].data(),
                     qPrintable(QStringLiteral("row %1 was made anew").arg(i * 2 + 1)));
        QVERIFY(madeRows(f.window->contentItem(), prefix) < 30);
    }

    // The wall's group dialog lists as many groups as the cameras name: only those in view are
    // made, and a change of the library that keeps the groups keeps their buttons.
    void groupDialogMakesOnlyTheGroupsInView() {
        ScreenFixture f;
        QList<CameraSource> library;
        for (int i = 0; i < 400; ++i) {
            CameraSource camera = directCamera(QStringLiteral("直连 %1").arg(i + 1));
            camera.group = QStringLiteral("区域 %1").arg(i / 2 + 1, 3, 10, QLatin1Char('0'));
            library << camera;
        }
        QVERIFY(openWithLibrary(f, {}, library));
        f.root->setTab(0);
        f.wall().showGroups();
        const QString first = QStringLiteral("monitor.group.全部");
        const QString last = QStringLiteral("monitor.group.区域 200");
        QTRY_VERIFY(f.item(first));
        QVERIFY(madeRows(f.window->contentItem(), "monitor.group.") < 30);
        QVERIFY(scrollToRow(f, "monitor.groupList", 200));
        QTRY_VERIFY(f.item(last));
        QVERIFY(scrollToRow(f, "monitor.groupList", 0));
        QTRY_VERIFY(f.item(first));

        const QPointer<QQuickItem> shown = f.item(QStringLiteral("monitor.group.区域 002"));
        QVERIFY(shown);
        auto removal = f.app->store().removeSharedCamera(library[0]);
        QTRY_COMPARE(f.app->store().cameras().size(), 399);
        QTest::qWait(50);
        QVERIFY2(shown && f.item(QStringLiteral("monitor.group.区域 002")) == shown.data(),
                 "the group buttons were made anew");
        QVERIFY(madeRows(f.window->contentItem(), "monitor.group.") < 30);
    }

    // Rows made while the list scrolls back up still come in the list's order for Tab, both ways.
    void tabWalksALongListInOrder_data() {
        QTest::addColumn<QString>("list");
        QTest::newRow("video sources") << "sources";
        QTest::newRow("servers") << "servers";
    }
    void tabWalksALongListInOrder() {
        QFETCH(QString, list);
        ScreenFixture f;
        const bool sources = list == "sources";
        const int count = 40;
        QList<QString> keys;
        if (sources) {
            QVERIFY(startWithManyCameras(f, count));
            for (int i = 1; i <= count; ++i)
                keys << cameraID(i);
        } else {
            QVERIFY(f.start(0, {"--no-rtsp"}));
            for (const MonitorServer& server : addServers(f, count))
                keys << serverKey(server);
            QVERIFY(showServerSheet(f));
        }
        const QString row = sources ? QStringLiteral("source.row.") : QStringLiteral("server.row.");
        const QString remove = sources ? QStringLiteral("source.delete.") : QStringLiteral("server.delete.");
        QQuickItem* view = f.item(sources ? QStringLiteral("sources.list") : QStringLiteral("servers.list"));
        QVERIFY(view);
        // To the end, then back up a little at a time, as a wheel turns.
        QTRY_VERIFY(f.item(row + keys[0]));
        QMetaObject::invokeMethod(view, "positionViewAtEnd");
        QTRY_VERIFY(f.item(row + keys.last()));
        while (view->property("contentY").toDouble() > view->property("originY").toDouble()) {
            view->setProperty("contentY", std::max(view->property("originY").toDouble(),
                                                   view->property("contentY").toDouble() - 50));
            QTest::qWait(20);
        }
        QTRY_VERIFY(f.item(row + keys[0]));
        f.window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(f.window));
        QVERIFY(tabTo(f, row + keys[0]));
        for (int i = 0; i < 15; ++i) {
            QTest::keyClick(f.window, Qt::Key_Tab);
            QCOMPARE(f.window->activeFocusItem(), f.item(remove + keys[i]));
            QTest::keyClick(f.window, Qt::Key_Tab);
            QCOMPARE(f.window->activeFocusItem(), f.item(row + keys[i + 1]));
        }
        for (int i = 15; i > 0; --i) {
            QTest::keyClick(f.window, Qt::Key_Backtab);
            QCOMPARE(f.window->activeFocusItem(), f.item(remove + keys[i - 1]));
            QTest::keyClick(f.window, Qt::Key_Backtab);
            QCOMPARE(f.window->activeFocusItem(), f.item(row + keys[i - 1]));
        }
    }

    // Deleting by keyboard the row whose "删除" opened the confirmation leaves the keyboard on the
    // row that took its place, or after the last row on the list's next control.
    void keyboardAfterDeletingARow_data() {
        QTest::addColumn<QString>("list");
        QTest::addColumn<int>("deleted"); // 0-based, of four rows
        QTest::newRow("video sources, a middle row") << "sources" << 1;
        QTest::newRow("video sources, the first row") << "sources" << 0;
        QTest::newRow("video sources, the last row") << "sources" << 3;
        QTest::newRow("servers, a middle row") << "servers" << 1;
        QTest::newRow("servers, the last row") << "servers" << 3;
    }
    void keyboardAfterDeletingARow() {
        QFETCH(QString, list);
        QFETCH(int, deleted);
        ScreenFixture f;
        const bool sources = list == "sources";
        QList<QString> keys;
        if (sources) {
            QVERIFY(startSynced(f, 4));
            for (int i = 1; i <= 4; ++i)
                keys << cameraID(i);
        } else {
            QVERIFY(f.start(0, {"--no-rtsp"}));
            for (const MonitorServer& server : addServers(f, 4))
                keys << serverKey(server);
            QVERIFY(showServerSheet(f));
        }
        const QString row = sources ? QStringLiteral("source.row.") : QStringLiteral("server.row.");
        const QString remove = sources ? QStringLiteral("source.delete.") : QStringLiteral("server.delete.");
        const QString confirm =
            sources ? QStringLiteral("sources.confirmDelete") : QStringLiteral("servers.confirmDelete");
        f.window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(f.window));

        QVERIFY(tabTo(f, remove + keys[deleted]));
        QTest::keyClick(f.window, Qt::Key_Space);
        QTRY_VERIFY(f.item(confirm));
        QVERIFY(tabTo(f, confirm));
        QTest::keyClick(f.window, Qt::Key_Space);
        QTRY_VERIFY_WITH_TIMEOUT(!f.item(row + keys[deleted]), 10000);
        QTest::qWait(100);

        QQuickItem* focused = f.window->activeFocusItem();
        if (deleted < 3) {
            QTRY_COMPARE(f.window->activeFocusItem(), f.item(row + keys[deleted + 1]));
            QVERIFY(f.item(row + keys[deleted + 1])->property("visualFocus").toBool());
            // Tab goes on from there.
            QTest::keyClick(f.window, Qt::Key_Tab);
            QCOMPARE(f.window->activeFocusItem(), f.item(remove + keys[deleted + 1]));
            return;
        }
        // After the last row: the control that Tab reaches from the row now last, and back.
        QVERIFY2(focused && focused != f.window->contentItem() && focused->isVisible() &&
                     focused->isEnabled(),
                 "a control has the keyboard");
        QVERIFY(!focused->objectName().startsWith(row) && !focused->objectName().startsWith(remove));
        QTest::keyClick(f.window, Qt::Key_Backtab);
        QCOMPARE(f.window->activeFocusItem(), f.item(remove + keys[2]));
        QTest::keyClick(f.window, Qt::Key_Tab);
        QCOMPARE(f.window->activeFocusItem(), focused);
    }

    // A direct camera given a server comes back from the NAS as that server's camera.
    void moveDirectCameraToNas() {
        ScreenFixture f;
        const CameraSource garage = directCamera(QStringLiteral("车库直连"));
        QVERIFY(startOnSources(f, 1, {garage}));
        const MonitorServer nas = f.addServer(QStringLiteral("pw"));
        addSpareServer(f);
        QVERIFY(f.click(rowOf(upper(garage.id))));
        QVERIFY(editorShown(f, true));
        QQuickItem* picker = serverPicker(f);
        QCOMPARE(picker->property("currentText").toString(), QStringLiteral("请选择"));
        QVERIFY(choose(f, picker, nas.name));
        QCOMPARE(f.root->sources()->editor()->draft().serverID, std::optional(nas.id));
        QVERIFY(f.type("source.streamName", "garage"));
        QVERIFY(f.type("source.directURL", "rtsp://u:p@192.0.2.9/g"));
        QVERIFY(f.click("source.save"));
        QVERIFY(editorShown(f, false));
        QTRY_VERIFY(!f.app->store().cameras().isEmpty());
        const auto& cameras = f.app->store().cameras();
        const auto moved = std::find_if(cameras.begin(), cameras.end(),
                                        [&](const CameraSource& c) { return c.id == garage.id; });
        QVERIFY(moved != cameras.end());
        QCOMPARE(moved->kind, SourceKind::go2rtc);
        QCOMPARE(moved->serverID, std::optional(nas.id));
        QCOMPARE(f.sim.state().value("cameras").toArray().size(), 2);
        QCOMPARE(simCamera(f.sim, upper(garage.id)).value("sourceURL").toString(),
                 QStringLiteral("rtsp://u:p@192.0.2.9/g"));
    }
};

int main(int argc, char* argv[]) {
    tavori::playback::prepareBeforeApplication();
    QGuiApplication app(argc, argv);
    tavori::playback::prepareAfterApplication();
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    TestSourceScreens test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_sourcescreens.moc"
