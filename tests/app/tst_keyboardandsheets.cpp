// The screens as a desktop user works them, on the real QML with real input: a sheet or a dialog
// holds the window (no wheel, click, key or tab bar reaches what lies behind it), the keyboard
// goes through every control in the order it is laid out and shows where it is, Escape goes back
// or closes, and the sign-in answers where the user looks.
#include "settingsfixture.h"

#include "playback/playbackenvironment.h"

#include <QAccessible>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQuickStyle>
#include <QWheelEvent>

#include <functional>

using namespace tavori;
using namespace tavori::testing;

namespace {

bool shown(QQuickItem* item) {
    for (QQuickItem* i = item; i; i = i->parentItem())
        if (!i->isVisible())
            return false;
    return true;
}

bool inside(QQuickItem* item, QQuickItem* ancestor) {
    for (QQuickItem* i = item; i; i = i->parentItem())
        if (i == ancestor)
            return true;
    return false;
}

QQuickItem* ancestorOfType(QQuickItem* item, const char* type) {
    for (QQuickItem* i = item; i; i = i->parentItem())
        if (QByteArray(i->metaObject()->className()).startsWith(type))
            return i;
    return nullptr;
}

QQuickItem* flickableAround(QQuickItem* item) {
    for (QQuickItem* i = item ? item->parentItem() : nullptr; i; i = i->parentItem())
        if (i->inherits("QQuickFlickable"))
            return i;
    return nullptr;
}

QRectF sceneRect(QQuickItem* item) {
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

// Where a control stands as laid out, whatever its page is scrolled to: on the page that scrolls
// (the outermost flickable around it), and where that page itself stands.
struct Place {
    QQuickItem* page = nullptr;
    QRectF onPage;
    QRectF outer;
};

Place placeOf(QQuickItem* item) {
    Place place{nullptr, sceneRect(item), sceneRect(item)};
    for (QQuickItem* i = item->parentItem(); i; i = i->parentItem()) {
        if (!i->inherits("QQuickFlickable"))
            continue;
        place.onPage.translate(i->property("contentX").toDouble(), i->property("contentY").toDouble());
        place.page = i;
        place.outer = sceneRect(i);
    }
    return place;
}

// Reading order: further down, or on the same line further right.
bool laidOutAfter(const QRectF& a, const QRectF& b) {
    if (b.top() >= a.bottom() - 1)
        return true;
    const bool sameLine = b.top() < a.bottom() && a.top() < b.bottom();
    return sameLine && b.left() > a.left();
}

bool laidOutAfter(const Place& a, const Place& b) {
    if (a.page && a.page == b.page)
        return laidOutAfter(a.onPage, b.onPage);
    return laidOutAfter(a.outer, b.outer);
}

// The whole item shows: inside the window and inside every clipping item around it.
bool inView(QQuickItem* item) {
    const QRectF rect = sceneRect(item).adjusted(1, 1, -1, -1);
    if (!QRectF(0, 0, item->window()->width(), item->window()->height()).contains(rect))
        return false;
    for (QQuickItem* i = item->parentItem(); i; i = i->parentItem())
        if (i->clip() && !sceneRect(i).contains(rect))
            return false;
    return true;
}

// What paints nothing at a point inside it: an item with no content of its own and no children,
// a clear rectangle (its border, if any, lies at its edge).
bool seeThrough(QQuickItem* item) {
    if (!item->childItems().isEmpty())
        return false;
    if (!(item->flags() & QQuickItem::ItemHasContents))
        return true;
    return item->inherits("QQuickRectangle") && item->property("color").value<QColor>().alpha() == 0;
}

// The topmost item drawn at a point of the scene, as the eye sees it.
QQuickItem* topmostAt(QQuickItem* from, QPointF scenePoint) {
    QList<QQuickItem*> children = from->childItems();
    std::stable_sort(children.begin(), children.end(),
                     [](QQuickItem* a, QQuickItem* b) { return a->z() < b->z(); });
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        QQuickItem* child = *it;
        if (!child->isVisible() || child->opacity() == 0)
            continue;
        if (child->clip() && !child->contains(child->mapFromScene(scenePoint)))
            continue;
        if (QQuickItem* found = topmostAt(child, scenePoint))
            return found;
    }
    if (from->contains(from->mapFromScene(scenePoint)) && !seeThrough(from))
        return from;
    return nullptr;
}

int changedPixels(const QImage& a, const QImage& b, QRect area) {
    area &= a.rect();
    int changed = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            changed += a.pixel(x, y) != b.pixel(x, y);
    return changed;
}

// Lets pending layouts and scrolls settle into a drawn frame.
void settle(QQuickWindow* window) {
    QTest::qWait(30);
    QSignalSpy drawn(window, &QQuickWindow::frameSwapped);
    window->update();
    drawn.wait(2000);
}

QImage grab(QQuickWindow* window) {
    settle(window);
    return window->grabWindow();
}

// Saved beside the build for a human look, once the window has settled.
void picture(QQuickWindow* window, QString name) {
    QTest::qWait(300);
    settle(window);
    screenshot(window, name.replace(QLatin1Char(' '), QLatin1Char('-')));
}

// A mouse wheel turned by `notches` at a point of the window (positive: away from the user).
void turnWheel(QQuickWindow* window, QPoint at, int notches) {
    for (int i = 0; i < std::abs(notches); ++i) {
        QWheelEvent wheel(at, window->mapToGlobal(at), {}, QPoint(0, notches > 0 ? 120 : -120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QGuiApplication::sendEvent(window, &wheel);
        QTest::qWait(16);
    }
}

bool resize(ScreenFixture& f, QSize size) {
    f.window->resize(size);
    const bool resized = QTest::qWaitFor([&] { return f.window->size() == size; }, 2000);
    settle(f.window);
    return resized;
}

bool activate(ScreenFixture& f) {
    f.window->requestActivate();
    return QTest::qWaitForWindowActive(f.window);
}

// The focus frames that show on an item or inside it.
QList<QQuickItem*> shownFrames(QQuickItem* from) {
    QList<QQuickItem*> frames;
    if (!from || !from->isVisible())
        return frames;
    if (from->objectName() == QLatin1String("focusFrame") ||
        from->objectName().endsWith(QLatin1String(".focusFrame")))
        frames << from;
    for (QQuickItem* child : from->childItems())
        frames << shownFrames(child);
    return frames;
}

// Where a frame's texts cross its border: each shown text of the control whose glyphs reach into the
// band the frame draws.
QStringList textsUnderTheFrame(QQuickItem* control) {
    QStringList crossed;
    const QList<QQuickItem*> frames = shownFrames(control);
    QList<QQuickItem*> texts;
    std::function<void(QQuickItem*)> collect = [&](QQuickItem* item) {
        if (!item->isVisible())
            return;
        if (item->inherits("QQuickText") && !item->property("text").toString().isEmpty())
            texts << item;
        for (QQuickItem* child : item->childItems())
            collect(child);
    };
    collect(control);
    for (QQuickItem* frame : frames) {
        const double border = frame->property("border").value<QObject*>()->property("width").toDouble();
        const QRectF outer = sceneRect(frame);
        const QRectF inner = outer.adjusted(border, border, -border, -border);
        for (QQuickItem* text : texts) {
            const QRectF ink = ScreenFixture::inkOf(text);
            if (ink.intersects(outer) && !inner.contains(ink))
                crossed << text->property("text").toString();
        }
    }
    return crossed;
}

// Every focus frame shown in the window.
QList<QQuickItem*> framesInWindow(ScreenFixture& f) {
    return shownFrames(f.window->contentItem());
}

// A key held down: its press, the auto-repeats the system sends while it is held (each a release
// and a press marked as repeated), and its release.
void holdKey(QQuickWindow* window, Qt::Key key, int repeats) {
    const QString text = key == Qt::Key_Space ? QStringLiteral(" ") : QStringLiteral("\r");
    const auto send = [&](QEvent::Type type, bool repeated) {
        QKeyEvent event(type, key, Qt::NoModifier, text, repeated);
        QGuiApplication::sendEvent(window, &event);
        QTest::qWait(30);
    };
    send(QEvent::KeyPress, false);
    for (int i = 0; i < repeats; ++i) {
        send(QEvent::KeyRelease, true);
        send(QEvent::KeyPress, true);
    }
    send(QEvent::KeyRelease, false);
}

// The NAS simulator's cameras synced into the library and on the wall.
bool startWithCameras(SettingsFixture& f, int count) {
    if (!f.start(count))
        return false;
    f.addServer(QStringLiteral("pw"));
    return f.nextCatalogSync() && QTest::qWaitFor([&] { return f.wall().visibleCount() == count; }, 10000);
}

// The shown text item with this text.
QQuickItem* textItem(QQuickItem* from, const QString& text) {
    if (!from->isVisible())
        return nullptr;
    if (from->inherits("QQuickText") && from->property("text").toString() == text)
        return from;
    for (QQuickItem* child : from->childItems())
        if (QQuickItem* found = textItem(child, text))
            return found;
    return nullptr;
}

// The first shown item of this type.
QQuickItem* shownOfType(QQuickItem* from, const char* type) {
    if (!from->isVisible())
        return nullptr;
    if (from->inherits(type))
        return from;
    for (QQuickItem* child : from->childItems())
        if (QQuickItem* found = shownOfType(child, type))
            return found;
    return nullptr;
}

// A click on a dialog's dimmed backdrop, in its corner beside the card.
bool clickBeside(ScreenFixture& f, const QString& backdrop) {
    QQuickItem* dim = f.item(backdrop);
    if (!dim)
        return false;
    QTest::mouseClick(f.window, Qt::LeftButton, {}, dim->mapToScene(QPointF(8, 8)).toPoint());
    return true;
}

// The mean brightness of the tab bar as drawn, 0 to 255.
double tabBarBrightness(ScreenFixture& f) {
    QQuickItem* tabs = f.item("root.tabs");
    if (!tabs)
        return -1;
    const QImage image = grab(f.window);
    const QRect area = sceneRect(tabs).toAlignedRect() & image.rect();
    double sum = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            sum += qGray(image.pixel(x, y));
    return sum / std::max(1, area.width() * area.height());
}

// The tab shown with its sheet opened, once the wall lists the saved server's six cameras if
// `synced`, and the window active with `control` on it.
bool showTab(SettingsFixture& f, bool synced, int tab, const QString& sheet, const QString& control) {
    if (synced &&
        !(f.nextCatalogSync() && QTest::qWaitFor([&] { return f.wall().visibleCount() == 6; }, 10000)))
        return false;
    f.root->setTab(tab);
    if (!sheet.isEmpty() &&
        !(QTest::qWaitFor([&] { return f.item(sheet) != nullptr; }, 5000) && f.click(sheet)))
        return false;
    return QTest::qWaitFor([&] { return f.item(control) != nullptr; }, 10000) && activate(f);
}

// Opens a screen by the name a table row gives it: "camera" (a new one on the video-source
// tab), "server" or "saved server" (the editor of `server`), "new server", "platform" (the
// sign-in screen) or "settings" (the settings tab).
bool openScreen(SettingsFixture& f, const QString& screen, const MonitorServer& server) {
    if (screen == "camera")
        return showTab(f, false, 1, "", "sources.add") && f.click("sources.add");
    if (!showTab(f, false, 2, "", "settings.servers"))
        return false;
    if (screen == "server" || screen == "saved server")
        return f.openServerEditor(server);
    if (screen == "new server")
        return f.openServerEditor(std::nullopt);
    if (screen == "platform")
        return f.openLogin();
    return screen == "settings";
}

} // namespace

class TestKeyboardAndSheets : public QObject {
    Q_OBJECT

private slots:
    void init() { wipeSettings(); }
    void cleanup() { wipeSettings(); }

    // While a sheet or a dialog is open, the wheel over it, a click on the tab bar and the Tab key
    // reach nothing behind it; after it closes, the page behind is where it was.
    void sheetsAndDialogsHoldTheWindow_data() {
        QTest::addColumn<int>("tab");
        QTest::addColumn<QString>("opener");
        // An item shown only while the sheet or dialog is open, and the type of its root.
        QTest::addColumn<QString>("marker");
        QTest::addColumn<QByteArray>("rootType");
        // An item of the page behind that scrolls, or empty.
        QTest::addColumn<QString>("behind");
        QTest::newRow("camera editor sheet")
            << 1 << "sources.add"
            << "source.sheetTitle" << QByteArray("SharedCameraEditor") << "sources.list";
        QTest::newRow("delete confirmation") << 1 << "source.delete." + cameraID(1) << "sources.confirmTitle"
                                             << QByteArray("QQuickRectangle") << "sources.list";
        QTest::newRow("server sheet from the settings")
            << 2 << "settings.servers"
            << "servers.done" << QByteArray("ServerSettingsView") << "settings.version";
        QTest::newRow("server sheet from the wall")
            << 0 << "monitor.serverSettings"
            << "servers.done" << QByteArray("ServerSettingsView") << "";
        QTest::newRow("group dialog") << 0 << "monitor.groups"
                                      << "monitor.group.全部" << QByteArray("QQuickRectangle") << "";
    }
    void sheetsAndDialogsHoldTheWindow() {
        QFETCH(int, tab);
        QFETCH(QString, opener);
        QFETCH(QString, marker);
        QFETCH(QByteArray, rootType);
        QFETCH(QString, behind);
        SettingsFixture f;
        QVERIFY(startWithCameras(f, 6));
        QVERIFY(resize(f, QSize(390, 480)));
        f.root->setTab(tab);
        QTRY_VERIFY(f.item(opener));
        QQuickItem* list = behind.isEmpty()                              ? nullptr
                           : f.item(behind)->inherits("QQuickFlickable") ? f.item(behind)
                                                                         : flickableAround(f.item(behind));
        if (!behind.isEmpty()) {
            QVERIFY(list);
            QVERIFY2(list->property("contentHeight").toDouble() > list->height() + 100,
                     "the page behind scrolls");
            QCOMPARE(list->property("contentY").toDouble(), list->property("originY").toDouble());
        }

        QVERIFY(f.click(opener));
        QTRY_VERIFY(f.item(marker));
        QQuickItem* sheet = ancestorOfType(f.item(marker), rootType);
        if (rootType == "QQuickRectangle") {
            // The dialog's dimmed backdrop over the whole page.
            while (sheet && sheet->width() < f.window->width() - 1)
                sheet = sheet->parentItem();
        }
        QVERIFY(sheet);
        const QPoint middle(f.window->width() / 2, f.window->height() / 2);

        // The wheel both ways over the sheet: the page behind neither scrolls nor pulls to refresh.
        turnWheel(f.window, middle, -10);
        turnWheel(f.window, middle, 10);
        QTest::qWait(400);
        if (list)
            QCOMPARE(list->property("contentY").toDouble(), list->property("originY").toDouble());
        QVERIFY(!f.root->sources()->refreshing());
        QVERIFY(!f.item("sources.refreshIndicator"));

        // The tab bar waits for the sheet to close.
        const QString otherTab = tab == 2 ? "tab.sourcesButton" : "tab.settingsButton";
        QVERIFY(f.click(otherTab));
        QTest::qWait(100);
        QCOMPARE(f.root->tab(), tab);
        QVERIFY(f.item(marker));

        // Tab stays on the sheet's own controls.
        QVERIFY(activate(f));
        for (int i = 0; i < 40; ++i) {
            QTest::keyClick(f.window, Qt::Key_Tab);
            QQuickItem* focused = f.window->activeFocusItem();
            QVERIFY2(
                !focused || focused == f.window->contentItem() || inside(focused, sheet),
                qPrintable(QStringLiteral("Tab reached %1 behind the sheet")
                               .arg(focused ? focused->objectName() + " " + focused->metaObject()->className()
                                            : QString())));
        }
        picture(f.window, QStringLiteral("sheet-") + QTest::currentDataTag());

        QVERIFY(f.pressEscape());
        QTRY_VERIFY(!f.item(marker));
        if (list)
            QCOMPARE(list->property("contentY").toDouble(), list->property("originY").toDouble());
        if (tab == 1) {
            // The first row is still the first camera.
            QVERIFY(f.click("source.row." + cameraID(1)));
            QTRY_VERIFY(f.item("source.title"));
            QCOMPARE(f.text("source.title"), QStringLiteral("摄像头 1"));
        }
    }

    // The store's alert holds the window as the sheets do: Tab stays on its button, the tab bar
    // takes no click.
    void alertHoldsTheWindow() {
        breakLibraryRecord();
        SettingsFixture f;
        QVERIFY(f.open({"tavori", "--uitest"}));
        QTRY_VERIFY(f.item("configAlert"));
        QQuickItem* alert = f.item("configAlert");
        QVERIFY(activate(f));
        for (int i = 0; i < 12; ++i) {
            QTest::keyClick(f.window, Qt::Key_Tab);
            QQuickItem* focused = f.window->activeFocusItem();
            QVERIFY2(focused && inside(focused, alert),
                     qPrintable(QStringLiteral("Tab reached %1 behind the alert")
                                    .arg(focused ? focused->objectName() : QStringLiteral("nothing"))));
        }
        QVERIFY(f.click("tab.sourcesButton"));
        QTest::qWait(100);
        QCOMPARE(f.root->tab(), 0);
        QVERIFY(f.item("configAlert"));
        QVERIFY(f.pressEscape());
        QTRY_VERIFY(!f.item("configAlert"));
    }

    // After the group dialog closes, whichever way, the first tap on a tile is the tile's.
    void firstTapAfterTheGroupDialog_data() {
        QTest::addColumn<QString>("close");
        QTest::newRow("Escape") << "escape";
        QTest::newRow("a group chosen by click") << "choose";
        QTest::newRow("a click beside it") << "beside";
    }
    void firstTapAfterTheGroupDialog() {
        QFETCH(QString, close);
        SettingsFixture f;
        QVERIFY(startWithCameras(f, 6));
        const QString tile = "monitor.focus." + cameraID(2);
        QTRY_VERIFY_WITH_TIMEOUT(f.item(tile), 10000);
        QVERIFY(f.click("monitor.groups"));
        QTRY_VERIFY(f.item("monitor.groupDialog"));
        if (close == "escape") {
            QVERIFY(f.pressEscape());
        } else if (close == "choose") {
            QVERIFY(f.click("monitor.group.全部"));
        } else {
            // A click on the dialog itself, beside its buttons, leaves it open; one beside it closes it.
            QQuickItem* title = textItem(f.item("monitor.groupDialog"), QStringLiteral("选择摄像头分组"));
            QVERIFY(title);
            QTest::mouseClick(f.window, Qt::LeftButton, {}, sceneRect(title).center().toPoint());
            QTest::qWait(200);
            QVERIFY(f.item("monitor.groupDialog"));
            QVERIFY(clickBeside(f, "monitor.groupDialog"));
            QCOMPARE(f.wall().group(), QStringLiteral("全部"));
        }
        QTRY_VERIFY(!f.item("monitor.groupDialog"));
        QVERIFY(!f.wall().showingGroups());

        QVERIFY(f.click(tile));
        QTRY_VERIFY(f.wall().focusLayout());
        QCOMPARE(f.wall().focusedID(), std::optional(QUuid::fromString(cameraID(2))));
    }

    // Space, Return and Enter each press the control that holds the keyboard, whatever kind of
    // button it is; a tile takes them as a tap.
    void keysPressTheFocusedButton_data() {
        QTest::addColumn<int>("tab");
        // What is opened by the pointer first, or empty.
        QTest::addColumn<QString>("sheet");
        QTest::addColumn<QString>("button");
        // What the press shows: an item's name, or "tab", "quality", "focus layout".
        QTest::addColumn<QString>("effect");
        // The NAS password saved, or none, so that the wall asks for it.
        QTest::addColumn<QString>("password");
        QTest::newRow("text button") << 1 << ""
                                     << "source.delete." + cameraID(1) << "sources.confirmTitle"
                                     << "pw";
        QTest::newRow("symbol button") << 1 << ""
                                       << "sources.add"
                                       << "source.sheetTitle"
                                       << "pw";
        QTest::newRow("camera row") << 1 << ""
                                    << "source.row." + cameraID(2) << "source.title"
                                    << "pw";
        QTest::newRow("server row") << 2 << "settings.servers"
                                    << "server.row.*"
                                    << "server.save"
                                    << "pw";
        QTest::newRow("settings row") << 2 << ""
                                      << "settings.servers"
                                      << "servers.done"
                                      << "pw";
        QTest::newRow("link") << 2 << ""
                              << "settings.platformLogin"
                              << "platform.address"
                              << "pw";
        QTest::newRow("tab button") << 0 << ""
                                    << "tab.sourcesButton"
                                    << "tab"
                                    << "pw";
        QTest::newRow("quality button") << 0 << ""
                                        << "monitor.quality.high"
                                        << "quality"
                                        << "pw";
        QTest::newRow("group button") << 0 << ""
                                      << "monitor.groups"
                                      << "monitor.groupDialog"
                                      << "pw";
        QTest::newRow("login banner") << 0 << ""
                                      << "monitor.connectServer"
                                      << "servers.done"
                                      << "";
        QTest::newRow("tile") << 0 << ""
                              << "monitor.focus." + cameraID(3) << "focus layout"
                              << "pw";
    }
    void keysPressTheFocusedButton() {
        QFETCH(int, tab);
        QFETCH(QString, sheet);
        QFETCH(QString, button);
        QFETCH(QString, effect);
        QFETCH(QString, password);
        SettingsFixture f;
        QVERIFY(f.start(6));
        const MonitorServer server = f.addServer(password);
        button.replace("*", serverKey(server));
        QVERIFY(showTab(f, !password.isEmpty(), tab, sheet, button));
        const auto shows = [&] {
            if (effect == "tab")
                return f.root->tab() == 1;
            if (effect == "quality")
                return f.wall().qualityIndex() == 1;
            if (effect == "focus layout")
                return f.wall().focusLayout();
            return f.item(effect) != nullptr;
        };
        for (const auto key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) {
            const QString name = QKeySequence(key).toString();
            QVERIFY2(tabTo(f, button), qPrintable(name));
            QVERIFY(!shows());
            QTest::keyClick(f.window, key);
            QVERIFY2(QTest::qWaitFor(shows, 3000), qPrintable(name + " does not press " + button));
            if (effect == "tab") {
                QVERIFY(f.click("tab.monitor"));
            } else if (effect == "quality") {
                f.wall().setQualityIndex(0);
            } else if (effect == "focus layout") {
                f.wall().resetLayout();
            } else {
                QVERIFY(f.pressEscape());
            }
            QTRY_VERIFY(!shows());
        }
    }

    // When a sheet or a dialog closes, however it closes, the keyboard is back on the control
    // that opened it: Tab goes on from there and Space presses it again.
    void focusGoesBackToTheOpener_data() {
        QTest::addColumn<int>("tab");
        QTest::addColumn<QString>("sheet");
        QTest::addColumn<QString>("opener");
        QTest::addColumn<QString>("marker");
        // "escape", "beside:" and the backdrop, or "click:" and a button of the sheet or dialog.
        QTest::addColumn<QString>("close");
        const QString groups = "monitor.groups";
        const QString dialog = "monitor.groupDialog";
        QTest::newRow("group dialog, Escape") << 0 << "" << groups << dialog << "escape";
        QTest::newRow("group dialog, beside") << 0 << "" << groups << dialog << "beside:" + dialog;
        QTest::newRow("group dialog, a group") << 0 << "" << groups << dialog << "click:monitor.group.全部";
        const QString remove = "source.delete." + cameraID(2);
        QTest::newRow("delete confirmation, Escape") << 1 << "" << remove << "sources.confirm"
                                                     << "escape";
        QTest::newRow("delete confirmation, beside") << 1 << "" << remove << "sources.confirm"
                                                     << "beside:sources.confirm";
        QTest::newRow("delete confirmation, 取消") << 1 << "" << remove << "sources.confirm"
                                                   << "click:sources.cancelDelete";
        QTest::newRow("camera editor, Escape") << 1 << ""
                                               << "sources.add"
                                               << "source.sheetTitle"
                                               << "escape";
        QTest::newRow("camera editor, 取消") << 1 << ""
                                             << "sources.add"
                                             << "source.sheetTitle"
                                             << "click:source.cancel";
        QTest::newRow("camera editor from a row, Escape")
            << 1 << ""
            << "source.row." + cameraID(3) << "source.sheetTitle"
            << "escape";
        QTest::newRow("server sheet from the wall, Escape") << 0 << ""
                                                            << "monitor.serverSettings"
                                                            << "servers.done"
                                                            << "escape";
        QTest::newRow("server sheet from the wall, 完成") << 0 << ""
                                                          << "monitor.serverSettings"
                                                          << "servers.done"
                                                          << "click:servers.done";
        QTest::newRow("server sheet from the settings, Escape") << 2 << ""
                                                                << "settings.servers"
                                                                << "servers.done"
                                                                << "escape";
        QTest::newRow("server editor, Escape") << 2 << "settings.servers"
                                               << "servers.add"
                                               << "server.save"
                                               << "escape";
        QTest::newRow("server editor, 取消") << 2 << "settings.servers"
                                             << "server.row.*"
                                             << "server.save"
                                             << "click:server.cancel";
        QTest::newRow("licence page, Escape") << 2 << ""
                                              << "settings.licence"
                                              << "licence.text"
                                              << "escape";
        QTest::newRow("licence page, ‹ 设置") << 2 << ""
                                              << "settings.licence"
                                              << "licence.text"
                                              << "click:licence.back";
        QTest::newRow("server delete confirmation, beside") << 2 << "settings.servers"
                                                            << "server.delete.*"
                                                            << "servers.confirm"
                                                            << "beside:servers.confirm";
    }
    void focusGoesBackToTheOpener() {
        QFETCH(int, tab);
        QFETCH(QString, sheet);
        QFETCH(QString, opener);
        QFETCH(QString, marker);
        QFETCH(QString, close);
        SettingsFixture f;
        QVERIFY(f.start(6));
        const MonitorServer server = f.addServer(QStringLiteral("pw"));
        opener.replace("*", serverKey(server));
        QVERIFY(showTab(f, true, tab, sheet, opener));
        // The control that comes after the opener.
        QVERIFY(tabTo(f, opener));
        QTest::keyClick(f.window, Qt::Key_Tab);
        QQuickItem* next = f.window->activeFocusItem();
        QVERIFY(next && next != f.item(opener));
        QVERIFY(tabTo(f, opener));

        QTest::keyClick(f.window, Qt::Key_Return);
        QTRY_VERIFY(f.item(marker));
        // Into the sheet or dialog with the keyboard, so that the opener's own focus is gone.
        QTest::keyClick(f.window, Qt::Key_Tab);
        QTest::keyClick(f.window, Qt::Key_Tab);
        if (close == "escape")
            QVERIFY(f.pressEscape());
        else if (close.startsWith("beside:"))
            QVERIFY(clickBeside(f, close.mid(7)));
        else
            QVERIFY(f.click(close.mid(6)));
        QTRY_VERIFY(!f.item(marker));

        QQuickItem* back = f.item(opener);
        QVERIFY(back);
        QTRY_COMPARE(f.window->activeFocusItem(), back);
        // Opened from the keyboard: the frame shows where it is.
        if (back->property("visualFocus").isValid())
            QVERIFY(back->property("visualFocus").toBool());
        picture(f.window, QStringLiteral("focus-back-") + QTest::currentDataTag());
        QTest::keyClick(f.window, Qt::Key_Tab);
        QCOMPARE(f.window->activeFocusItem(), next);
        QTest::keyClick(f.window, Qt::Key_Backtab);
        QCOMPARE(f.window->activeFocusItem(), back);
        QTest::keyClick(f.window, Qt::Key_Space);
        QTRY_VERIFY(f.item(marker));
    }

    // Where the keyboard goes when the control holding it goes: a control disabled under it leaves
    // it on its neighbour, a control the wall builds anew takes it back under its name, a cover gives
    // it back to its opener, and nothing remembered takes it later from where the user put it. Each
    // step is a key, a click or a check; "#n" stands for the id of camera n.
    void keyboardStaysWhereTheUserPutIt_data() {
        QTest::addColumn<int>("cameras");
        QTest::addColumn<QStringList>("steps");
        const QString next = "monitor.nextPage";
        const QString previous = "monitor.previousPage";
        QTest::newRow("a pager arrow disabled under the keyboard")
            << 7 << QStringList{"tab:" + next, "key:Return", "pager:2 / 2", "holder:" + previous,
                                "framed",      "key:Return", "pager:1 / 2", "holder:" + next,
                                "framed",      "on tab 0"};
        QTest::newRow("the pager after the camera editor") << 7
                                                           << QStringList{"click:tab.sourcesButton",
                                                                          "click:sources.add",
                                                                          "shown:source.sheetTitle",
                                                                          "key:Escape",
                                                                          "click:tab.monitor",
                                                                          "backtab:" + next,
                                                                          "key:Return",
                                                                          "pager:2 / 2",
                                                                          "holder:" + previous,
                                                                          "framed",
                                                                          "key:Return",
                                                                          "pager:1 / 2",
                                                                          "on tab 0"};
        QTest::newRow("the mouse on the pager after the keyboard")
            << 7
            << QStringList{"tab:" + next,       "key:Return",  "pager:2 / 2", "click:monitor.quality.high",
                           "click:" + previous, "pager:1 / 2", "no frame"};
        QTest::newRow("Return on a tile") << 6
                                          << QStringList{"tab:monitor.focus.#3",
                                                         "key:Return",
                                                         "focus layout",
                                                         "holder:monitor.focus.#3",
                                                         "framed",
                                                         "key:Tab",
                                                         "holder:monitor.singleFullscreen.#3",
                                                         "framed"};
        const QStringList toSingle{"tab:monitor.focus.#3",
                                   "key:Return",
                                   "focus layout",
                                   "key:Tab",
                                   "holder:monitor.singleFullscreen.#3",
                                   "key:Return",
                                   "shown:singleCamera.state"};
        const QStringList backOnTheWall{"holder:monitor.singleFullscreen.#3", "framed", "key:Tab",
                                        "holder:monitor.stream.#3"};
        QTest::newRow("the one-camera view, Escape")
            << 6 << toSingle + QStringList{"key:Escape"} + backOnTheWall;
        QTest::newRow("the one-camera view, 返回 by click")
            << 6 << toSingle + QStringList{"click:singleCamera.close"} + backOnTheWall;
        QTest::newRow("the one-camera view, 返回 by Return")
            << 6 << toSingle + QStringList{"tab:singleCamera.close", "key:Return"} + backOnTheWall;
        // Space shows or hides the controls as a tap does.
        QTest::newRow("the one-camera view, Space")
            << 6
            << toSingle + QStringList{"key:Space",      "controls hidden", "key:Space",
                                      "controls shown", "hold:Space",      "controls hidden",
                                      "key:Space",      "controls shown",  "key:Escape"} +
                   backOnTheWall;
        // The banner is gone once the password is saved: the keyboard goes to a shown control.
        QTest::newRow("the NAS banner gone while its sheet is open")
            << -6
            << QStringList{"tab:monitor.connectServer",
                           "key:Return",
                           "shown:servers.done",
                           "tab:server.row.*",
                           "key:Return",
                           "type:server.password:pw",
                           "click:server.save",
                           "shown:servers.done",
                           "key:Escape",
                           "hidden:monitor.connectServer",
                           "holder shown",
                           "framed"};
    }
    void keyboardStaysWhereTheUserPutIt() {
        QFETCH(int, cameras);
        QFETCH(QStringList, steps);
        SettingsFixture f;
        // A negative count: the NAS's password not saved, so that the wall asks for it.
        QVERIFY(f.start(std::abs(cameras)));
        const MonitorServer server = f.addServer(cameras > 0 ? QStringLiteral("pw") : QString());
        QVERIFY(showTab(f, cameras > 0, 0, "",
                        cameras > 0 ? "monitor.focus." + cameraID(1) : "monitor.connectServer"));
        if (cameras > 0)
            QTRY_VERIFY(f.wall().visibleCount() == std::min(cameras, 6));
        for (QString step : steps) {
            for (int n = 1; n <= 7; ++n)
                step.replace("#" + QString::number(n), cameraID(n));
            step.replace("*", serverKey(server));
            const QString arg = step.section(':', 1);
            QQuickItem* holder = f.window->activeFocusItem();
            const QString where = QStringLiteral("%1 (the keyboard on %2 %3)")
                                      .arg(step, holder ? holder->objectName() : QStringLiteral("nothing"),
                                           holder ? holder->metaObject()->className() : "");
            if (step.startsWith("tab:")) {
                QVERIFY2(tabTo(f, arg), qPrintable(where));
            } else if (step.startsWith("backtab:")) {
                QVERIFY2(backtabTo(f, arg), qPrintable(where));
            } else if (step.startsWith("key:")) {
                QVERIFY(activate(f));
                QTest::keyClick(f.window, QKeySequence::fromString(arg)[0].key());
                QTest::qWait(100);
            } else if (step.startsWith("hold:")) {
                // Held down, with one repeat: a press counted per repeat would undo the first.
                QVERIFY(activate(f));
                holdKey(f.window, QKeySequence::fromString(arg)[0].key(), 1);
                QTest::qWait(100);
            } else if (step.startsWith("click:")) {
                QTRY_VERIFY2(f.item(arg), qPrintable(where));
                QVERIFY(f.click(arg));
                QTest::qWait(100);
            } else if (step.startsWith("type:")) {
                QVERIFY(f.type(step.section(':', 1, 1), step.section(':', 2)));
            } else if (step.startsWith("shown:")) {
                QTRY_VERIFY2(f.item(arg), qPrintable(where));
            } else if (step.startsWith("hidden:")) {
                QTRY_VERIFY2(!f.item(arg), qPrintable(where));
            } else if (step.startsWith("pager:")) {
                QTRY_COMPARE(f.text("monitor.pager"), arg);
            } else if (step.startsWith("holder:")) {
                QTRY_VERIFY2(f.item(arg) && f.window->activeFocusItem() == f.item(arg), qPrintable(where));
            } else if (step == "holder shown") {
                QTRY_VERIFY2((holder = f.window->activeFocusItem()) != nullptr, qPrintable(where));
                QVERIFY2(holder != f.window->contentItem() && shown(holder) && holder->isEnabled(),
                         qPrintable(where));
            } else if (step == "framed") {
                settle(f.window);
                QVERIFY2(!shownFrames(f.window->activeFocusItem()).isEmpty(), qPrintable(where));
            } else if (step == "no frame") {
                settle(f.window);
                const QList<QQuickItem*> frames = framesInWindow(f);
                QVERIFY2(
                    frames.isEmpty(),
                    qPrintable(where + " shows a frame on " +
                               (frames.isEmpty() ? QString() : frames.first()->parentItem()->objectName())));
            } else if (step == "focus layout") {
                QTRY_VERIFY(f.wall().focusLayout());
            } else if (step == "on tab 0") {
                QTest::qWait(100);
                QCOMPARE(f.root->tab(), 0);
            } else if (step.startsWith("controls ")) {
                QTRY_COMPARE(f.wall().single()->controlsVisible(), step == "controls shown");
            } else {
                QFAIL(qPrintable("unknown step " + step));
            }
        }
        picture(f.window, QStringLiteral("keyboard-") + QTest::currentDataTag());
    }

    // A control remembered to take the keyboard back never takes it from where the user put it
    // since: not one that lost it to a click on another control as its page was covered, nor an
    // opener whose cover went while the keyboard was elsewhere. What holds the control clicked is
    // disabled later, which leaves the keyboard nowhere; enabled again, it takes the keyboard back.
    // On a scene of its own: no screen does that while such a control waits.
    void rememberedControlsTakeNothingLater_data() {
        QTest::addColumn<bool>("coverOnPress");
        QTest::addColumn<QStringList>("steps");
        QTest::newRow("lost to a click as its page was covered")
            << true << QStringList{"click", "disable", "uncover"};
        QTest::newRow("its cover gone while the keyboard was elsewhere")
            << false << QStringList{"cover", "click", "uncover", "disable"};
    }
    void rememberedControlsTakeNothingLater() {
        QFETCH(bool, coverOnPress);
        QFETCH(QStringList, steps);
        registerScreenTypes();
        QQmlApplicationEngine engine;
        engine.loadData(R"(
            import QtQuick
            import QtQuick.Controls
            import Tavori
            Window {
                width: 400; height: 300; visible: true
                Item {
                    id: scene
                    objectName: "scene"
                    anchors.fill: parent
                    property bool covered: false
                    property bool coverOnPress: false
                    FocusReturn {}
                    Column {
                        enabled: !scene.covered
                        Button { objectName: "opener"; text: "opener" }
                        Button { objectName: "after"; text: "after" }
                    }
                    Item {
                        objectName: "barArea"
                        y: 200
                        Button {
                            objectName: "bar"
                            text: "bar"
                            onPressed: if (scene.coverOnPress) scene.covered = true
                        }
                    }
                }
            })");
        QVERIFY(!engine.rootObjects().isEmpty());
        auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
        QVERIFY(window && QTest::qWaitForWindowExposed(window));
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QObject* scene = window->findChild<QObject*>("scene");
        scene->setProperty("coverOnPress", coverOnPress);
        auto* opener = window->findChild<QQuickItem*>("opener");
        auto* bar = window->findChild<QQuickItem*>("bar");
        auto* barArea = window->findChild<QQuickItem*>("barArea");
        QTest::keyClick(window, Qt::Key_Tab);
        QTRY_COMPARE(window->activeFocusItem(), opener);
        for (const QString& step : steps) {
            if (step == "click")
                QTest::mouseClick(window, Qt::LeftButton, {}, bar->mapToScene(QPointF(10, 10)).toPoint());
            else if (step == "cover")
                scene->setProperty("covered", true);
            else if (step == "uncover")
                scene->setProperty("covered", false);
            else
                barArea->setEnabled(false);
            QTest::qWait(100);
            QVERIFY2(window->activeFocusItem() != opener, qPrintable(step));
        }
        barArea->setEnabled(true);
        QTRY_COMPARE(window->activeFocusItem(), bar);
    }

    // A key held down presses the focused control once, however often the system repeats it.
    void heldKeyPressesOnce_data() {
        QTest::addColumn<QString>("control");
        QTest::newRow("quality button") << "monitor.quality.high";
        QTest::newRow("a tile's sound button") << "monitor.audio." + cameraID(1);
        QTest::newRow("tab button") << "tab.sourcesButton";
        QTest::newRow("full-screen button") << "monitor.fullscreen";
        QTest::newRow("tile") << "monitor.focus." + cameraID(3);
    }
    void heldKeyPressesOnce() {
        QFETCH(QString, control);
        SettingsFixture f;
        QVERIFY(f.start(6));
        f.addServer(QStringLiteral("pw"));
        QVERIFY(showTab(f, true, 0, "", control));
        for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
            const QString name = QKeySequence(key).toString();
            QVERIFY2(tabTo(f, control), qPrintable(name));
            QQuickItem* item = f.item(control);
            // A tile's presses are seen on the wall: an even count leaves it as it was.
            const bool tile = control.startsWith("monitor.focus.");
            std::unique_ptr<QSignalSpy> clicks;
            if (!tile)
                clicks = std::make_unique<QSignalSpy>(item, SIGNAL(clicked()));
            holdKey(f.window, key, tile ? 1 : 3);
            QTest::qWait(200);
            if (tile) {
                QVERIFY2(f.wall().focusLayout(), qPrintable(name + " held pressed the tile twice"));
                f.wall().resetLayout();
                QTRY_VERIFY(!f.wall().focusLayout());
            } else {
                QCOMPARE(clicks->count(), 1);
                if (control == "tab.sourcesButton")
                    f.root->setTab(0);
                if (control == "monitor.fullscreen")
                    f.wall().exitFullscreen();
            }
        }
    }

    // Return and Enter leave a switch as it is (only Space flips it): flipped, "保存时清空已保存密码"
    // would remove a stored password on save.
    void returnLeavesSwitches_data() {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<QString>("control");
        QTest::newRow("保存时清空已保存密码") << "server"
                                              << "server.clearPassword";
        QTest::newRow("观看时保持屏幕常亮") << "settings"
                                            << "settings.keepScreenAwake";
        QTest::newRow("平台组网's automatic route") << "platform"
                                                    << "platform.enabled";
        QTest::newRow("显示在监控中") << "camera"
                                      << "source.enabled";
    }
    void returnLeavesSwitches() {
        QFETCH(QString, screen);
        QFETCH(QString, control);
        SettingsFixture f;
        QVERIFY(f.start(1));
        QVERIFY(openScreen(f, screen, f.addServer(QStringLiteral("pw"))));
        QTRY_VERIFY(f.item(control));
        QVERIFY(activate(f));
        QVERIFY(tabTo(f, control));
        const bool before = f.item(control)->property("checked").toBool();
        for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
            // Pressed, then held: each on its own, so that two flips cannot hide each other.
            QTest::keyClick(f.window, key);
            QTest::qWait(150);
            QVERIFY2(f.item(control), "the screen stays");
            QCOMPARE(f.item(control)->property("checked").toBool(), before);
            holdKey(f.window, key, 2);
            QTest::qWait(150);
            QVERIFY2(f.item(control), "the screen stays");
            QCOMPARE(f.item(control)->property("checked").toBool(), before);
        }
        QTest::keyClick(f.window, Qt::Key_Space);
        QTRY_COMPARE(f.item(control)->property("checked").toBool(), !before);
    }

    // A form field is named by its label, which says what it holds, not by its placeholder.
    void formFieldsAreNamedByTheirLabels_data() {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("name");
        QTest::newRow("new server's password") << "new server"
                                               << "server.password"
                                               << "密码";
        QTest::newRow("saved server's password") << "saved server"
                                                 << "server.password"
                                                 << "密码";
        QTest::newRow("API address") << "new server"
                                     << "server.apiURL"
                                     << "API 地址";
        QTest::newRow("server name") << "new server"
                                     << "server.name"
                                     << "服务器名称";
        QTest::newRow("camera address") << "camera"
                                        << "source.directURL"
                                        << "视频地址";
        QTest::newRow("high-quality stream") << "camera"
                                             << "source.streamName"
                                             << "高清流名称";
    }
    void formFieldsAreNamedByTheirLabels() {
        QFETCH(QString, screen);
        QFETCH(QString, field);
        QFETCH(QString, name);
        SettingsFixture f;
        QVERIFY(f.start(1));
        QVERIFY(openScreen(f, screen, f.addServer(QStringLiteral("pw"))));
        QTRY_VERIFY(f.item(field));
        QQuickItem* item = f.item(field);
        QVERIFY(item->property("placeholderText").toString() != name || field == "server.name");
        QAccessibleInterface* element = QAccessible::queryAccessibleInterface(item);
        QVERIFY(element);
        QCOMPARE(element->text(QAccessible::Name), name);
    }

    // The licence text is read from the keyboard: Tab reaches it, and the page and arrow keys,
    // Home and End scroll it.
    void licenceReadsFromTheKeyboard_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<bool>("fromEnd");
        QTest::addColumn<QString>("move");
        QTest::newRow("PageDown") << int(Qt::Key_PageDown) << false << "page";
        QTest::newRow("Down") << int(Qt::Key_Down) << false << "line";
        QTest::newRow("End") << int(Qt::Key_End) << false << "all";
        QTest::newRow("PageUp") << int(Qt::Key_PageUp) << true << "page";
        QTest::newRow("Up") << int(Qt::Key_Up) << true << "line";
        QTest::newRow("Home") << int(Qt::Key_Home) << true << "all";
    }
    void licenceReadsFromTheKeyboard() {
        QFETCH(int, key);
        QFETCH(bool, fromEnd);
        QFETCH(QString, move);
        SettingsFixture f;
        QVERIFY(f.openSettings());
        QVERIFY(resize(f, QSize(390, 480)));
        QVERIFY(activate(f));
        QVERIFY(tabTo(f, "settings.licence"));
        QTest::keyClick(f.window, Qt::Key_Return);
        QTRY_VERIFY(f.item("licence.text"));
        QVERIFY(tabTo(f, "licence.scroll"));
        QQuickItem* scroll = f.item("licence.scroll");
        const double most = scroll->property("contentHeight").toDouble() - scroll->height();
        QVERIFY2(most > 3 * scroll->height(), "the text runs over several screens");
        if (fromEnd) {
            scroll->setProperty("contentY", most);
            settle(f.window);
        }
        const double before = scroll->property("contentY").toDouble();
        QTest::keyClick(f.window, Qt::Key(key));
        settle(f.window);
        const double moved = std::abs(scroll->property("contentY").toDouble() - before);
        const double page = scroll->height();
        if (move == "all")
            QCOMPARE(moved, most);
        else if (move == "page")
            QVERIFY2(moved > page * 0.6 && moved <= page, qPrintable(QString::number(moved)));
        else
            QVERIFY2(moved > 4 && moved < page * 0.3, qPrintable(QString::number(moved)));
        QCOMPARE(f.window->activeFocusItem(), scroll);
        picture(f.window, QStringLiteral("licence-") + QTest::currentDataTag());
    }

    // Escape with a picker open closes the picker alone; the page or sheet under it stays.
    void escapeClosesAnOpenPickerFirst_data() {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<QString>("marker");
        QTest::newRow("平台组网's NAS picker") << "platform"
                                               << "platform.address";
        QTest::newRow("camera editor's server picker") << "camera"
                                                       << "source.title";
    }
    void escapeClosesAnOpenPickerFirst() {
        QFETCH(QString, screen);
        QFETCH(QString, marker);
        SettingsFixture f;
        QVERIFY(f.start(1));
        QVERIFY(openScreen(f, screen, f.addServer(QStringLiteral("pw"))));
        QTRY_VERIFY(f.item(marker));
        // The one picker of the page or sheet.
        QQuickItem* picker = nullptr;
        QTRY_VERIFY((picker = shownOfType(f.window->contentItem(), "QQuickComboBox")));
        auto* popup = picker->property("popup").value<QObject*>();
        QVERIFY(popup);
        QTest::mouseClick(f.window, Qt::LeftButton, {}, sceneRect(picker).center().toPoint());
        QTRY_VERIFY(popup->property("opened").toBool());
        picture(f.window, QStringLiteral("picker-open-") + screen);

        QVERIFY(f.pressEscape());
        QTRY_VERIFY(!popup->property("visible").toBool());
        QTest::qWait(200);
        QVERIFY2(f.item(marker), "the page under the picker stays");
        QVERIFY(f.pressEscape());
        QTRY_VERIFY(!f.item(marker));
    }

    // Under a dialog the tab bar is drawn as shaded as the page beside the dialog and takes no
    // click, as under a sheet it is grey and takes none.
    void tabBarShadedUnderDialogs_data() {
        QTest::addColumn<int>("tab");
        QTest::addColumn<QStringList>("clicks");
        QTest::addColumn<QString>("marker");
        QTest::newRow("group dialog") << 0 << QStringList{"monitor.groups"} << "monitor.groupDialog";
        QTest::newRow("delete confirmation")
            << 1 << QStringList{"source.delete." + cameraID(1)} << "sources.confirm";
        QTest::newRow("server delete confirmation")
            << 2 << QStringList{"settings.servers", "server.delete.*"} << "servers.confirm";
        QTest::newRow("server failure alert")
            << 0 << QStringList{"monitor.serverSettings", "server.delete.*", "servers.confirmDelete"}
            << "servers.failure";
    }
    void tabBarShadedUnderDialogs() {
        QFETCH(int, tab);
        QFETCH(QStringList, clicks);
        QFETCH(QString, marker);
        SettingsFixture f;
        QVERIFY(startWithCameras(f, 6));
        const QString key = serverKey(f.app->store().servers().first());
        f.root->setTab(tab);
        QTRY_VERIFY(f.item("root.tabs"));
        QTest::qWait(300);
        const double open = tabBarBrightness(f);
        for (QString name : clicks) {
            name.replace("*", key);
            QTRY_VERIFY(f.item(name));
            QVERIFY(f.click(name));
        }
        QTRY_VERIFY(f.item(marker));
        QTest::qWait(300);
        QVERIFY(!f.item("root.tabs")->isEnabled());
        const double shaded = tabBarBrightness(f);
        picture(f.window, QStringLiteral("tabs-under-") + QTest::currentDataTag());
        QVERIFY2(shaded < open * 0.8,
                 qPrintable(QStringLiteral("%1 under the dialog, %2 without").arg(shaded).arg(open)));
        QVERIFY(f.click(tab == 2 ? "tab.monitor" : "tab.settingsButton"));
        QTest::qWait(100);
        QCOMPARE(f.root->tab(), tab);

        // Closed, the shade goes with it (a sheet under the dialog leaves the bar grey alone).
        QVERIFY(f.pressEscape());
        QTRY_VERIFY(!f.item(marker));
        QTest::qWait(300);
        const double after = tabBarBrightness(f);
        QVERIFY2(after > open * 0.95,
                 qPrintable(QStringLiteral("%1 after the dialog, %2 before").arg(after).arg(open)));
    }

    // Tab goes through the controls in the order they are laid out; each one it reaches is in
    // view, not covered, and shows that it holds the keyboard.
    void tabWalksTheControlsInOrder_data() {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<QSize>("size");
        QTest::newRow("wall") << "wall" << QSize(1280, 800);
        QTest::newRow("video sources") << "sources" << QSize(390, 480);
        QTest::newRow("settings") << "settings" << QSize(390, 480);
        QTest::newRow("平台组网") << "platform" << QSize(390, 480);
        QTest::newRow("camera editor sheet") << "editor" << QSize(390, 480);
        QTest::newRow("server editor sheet") << "server" << QSize(390, 480);
        QTest::newRow("开源许可") << "licence" << QSize(390, 480);
    }
    void tabWalksTheControlsInOrder() {
        QFETCH(QString, screen);
        QFETCH(QSize, size);
        SettingsFixture f;
        QVERIFY(startWithCameras(f, 6));
        QVERIFY(resize(f, size));
        if (screen == "wall") {
            QTRY_VERIFY_WITH_TIMEOUT(f.item("monitor.focus." + cameraID(6)), 10000);
        } else if (screen == "sources" || screen == "editor") {
            f.root->setTab(1);
            QTRY_VERIFY(f.item("source.row." + cameraID(6)));
            if (screen == "editor") {
                QVERIFY(f.click("sources.add"));
                QTRY_VERIFY(f.item("source.title"));
            }
        } else {
            f.root->setTab(2);
            QTRY_VERIFY(f.item("settings.servers"));
            if (screen == "platform") {
                QVERIFY(f.openLogin());
            } else if (screen == "licence") {
                QVERIFY(f.click("settings.licence"));
                QTRY_VERIFY(f.item("licence.text"));
            } else if (screen == "server") {
                QVERIFY(f.click("settings.servers"));
                QTRY_VERIFY(f.item("servers.add"));
                QVERIFY(f.click("servers.add"));
                QTRY_VERIFY(f.item("server.name"));
            }
        }
        QVERIFY(activate(f));
        settle(f.window);

        QList<QQuickItem*> walked;
        QList<Place> places;
        for (int step = 0; step < 80; ++step) {
            QTest::keyClick(f.window, Qt::Key_Tab);
            QQuickItem* focused = f.window->activeFocusItem();
            QVERIFY2(focused && focused != f.window->contentItem(), "Tab reaches a control");
            if (!walked.isEmpty() && focused == walked.first())
                break;
            QVERIFY2(!walked.contains(focused), "Tab goes round once before it comes back");
            const QString name = QStringLiteral("%1 %2").arg(
                focused->objectName(), QString::fromLatin1(focused->metaObject()->className()));
            settle(f.window);
            QVERIFY2(shown(focused) && focused->isEnabled(), qPrintable(name));
            QVERIFY2(inView(focused), qPrintable(name + " is out of view"));
            const QPointF centre = sceneRect(focused).center();
            QQuickItem* top = topmostAt(f.window->contentItem(), centre);
            QVERIFY2(
                top && inside(top, focused->parentItem()),
                qPrintable(name + " is covered by " + (top ? top->metaObject()->className() : "nothing")));
            places.append(placeOf(focused));

            // The control looks different while it holds the keyboard.
            const QImage withFocus = grab(f.window);
            focused->setFocus(false);
            QVERIFY(!focused->hasActiveFocus());
            const QImage without = grab(f.window);
            const QRectF area = sceneRect(focused).adjusted(-4, -4, 4, 4);
            const int changed = changedPixels(withFocus, without, area.toAlignedRect());
            QVERIFY2(
                changed >= int(focused->width() + focused->height()),
                qPrintable(QStringLiteral("%1 shows no focus (%2 pixels change)").arg(name).arg(changed)));
            focused->forceActiveFocus(Qt::TabFocusReason);
            settle(f.window);
            const QStringList crossed = textsUnderTheFrame(focused);
            QVERIFY2(crossed.isEmpty(), qPrintable(name + "'s frame crosses " + crossed.join(", ")));
            if (walked.size() == 2)
                withFocus.save(
                    qEnvironmentVariable("TAVORI_BUILD_DIR", QDir::currentPath()) + "/focus-" +
                    QString::fromUtf8(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-')) +
                    ".png");
            walked.append(focused);
        }
        QVERIFY2(walked.size() >= 4, "the screen has controls for the keyboard");
        QVERIFY2(f.window->activeFocusItem() == walked.first(), "Tab comes round to the first control");
        // Round the circle, the order turns back to the top once: from the last control to the first.
        QStringList backwards;
        for (int i = 0; i < walked.size(); ++i) {
            const int next = (i + 1) % walked.size();
            if (!laidOutAfter(places[i], places[next]))
                backwards << walked[i]->objectName() + " → " + walked[next]->objectName();
        }
        QVERIFY2(backwards.size() == 1, qPrintable(backwards.join(", ")));
    }

    // Escape goes back from each pushed page, leaves the focus layout and ends the wall's idle
    // full screen; a click still ends it too.
    void escapeGoesBack_data() {
        QTest::addColumn<QString>("place");
        QTest::addColumn<bool>("byClick");
        QTest::newRow("平台组网") << "platform" << false;
        QTest::newRow("开源许可") << "licence" << false;
        QTest::newRow("focus layout") << "focus" << false;
        QTest::newRow("idle full screen") << "idle" << false;
        QTest::newRow("idle full screen, by a click") << "idle" << true;
    }
    void escapeGoesBack() {
        QFETCH(QString, place);
        QFETCH(bool, byClick);
        SettingsFixture f;
        QVERIFY(startWithCameras(f, 3));
        std::function<bool()> there;
        if (place == "platform" || place == "licence") {
            f.root->setTab(2);
            QTRY_VERIFY(f.item("settings.servers"));
            const QString marker = place == "platform" ? "platform.address" : "licence.text";
            QVERIFY(f.click(place == "platform" ? "settings.platformLogin" : "settings.licence"));
            QTRY_VERIFY(f.item(marker));
            there = [&f, marker] { return f.item(marker) != nullptr; };
        } else if (place == "focus") {
            QTRY_VERIFY_WITH_TIMEOUT(f.item("monitor.focus." + cameraID(2)), 10000);
            QVERIFY(f.click("monitor.focus." + cameraID(2)));
            QTRY_VERIFY(f.item("monitor.focusLayout"));
            there = [&f] { return f.wall().focusLayout(); };
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(f.wall().idleAllowed(), 10000);
            f.clock->advance(30);
            QTRY_VERIFY(f.item("monitor.exitFullscreen"));
            there = [&f] { return f.wall().isFullscreen(); };
        }
        QVERIFY(there());
        if (byClick)
            QVERIFY(f.click("monitor.exitFullscreen"));
        else
            QVERIFY(f.pressEscape());
        QTRY_VERIFY(!there());
        if (place == "platform" || place == "licence")
            QTRY_VERIFY(f.item("settings.servers"));
        if (place == "idle")
            QTRY_VERIFY(f.item("root.tabs"));
        // One Escape goes one step: nothing further happens on the page it returned to.
        QVERIFY(f.pressEscape());
        QTest::qWait(100);
        QCOMPARE(f.root->tab(), place == "platform" || place == "licence" ? 2 : 0);
    }

    // Return in the password field signs in as "登录并读取服务" does.
    void returnInThePasswordSignsIn() {
        REQUIRE_KEYRING();
        PlatformFixture p;
        QVERIFY(p.start());
        SettingsFixture f;
        QVERIFY(f.openSettings());
        QVERIFY(f.openLogin());
        QVERIFY(f.fillSignIn(p.base(), "bob", "hunter2"));
        QCOMPARE(f.window->activeFocusItem(), f.item("platform.password"));
        QSignalSpy finished(f.login(), &PlatformLoginModel::signInFinished);
        QTest::keyClick(f.window, Qt::Key_Return);
        QVERIFY(finished.count() > 0 || finished.wait(15000));
        QCOMPARE(p.requests("/api/login"), 1);
        QCOMPARE(f.text("platform.notice"), QStringLiteral("请选择要绑定的授权服务。"));
        QTRY_VERIFY(f.item("platform.service." + PlatformFixture::homeID));
        QCOMPARE(f.text("platform.password"), QString());
    }

    // A sign-in's answer is in view when it ends, at the window's first size and at its smallest.
    void signInAnswerInView_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("notice");
        const QString failed = QStringLiteral("平台登录或读取服务失败，请检查地址、账号和网络。");
        QTest::newRow("refused password at 1280×800") << QSize(1280, 800) << "wrong" << failed;
        QTest::newRow("refused password at 390×480") << QSize(390, 480) << "wrong" << failed;
        QTest::newRow("no password, no session at 1280×800")
            << QSize(1280, 800) << "" << QStringLiteral("请填写密码重新登录。");
    }
    void signInAnswerInView() {
        QFETCH(QSize, size);
        QFETCH(QString, password);
        QFETCH(QString, notice);
        REQUIRE_KEYRING();
        PlatformFixture p;
        QVERIFY(p.start());
        SettingsFixture f;
        QVERIFY(f.openSettings());
        QVERIFY(resize(f, size));
        QVERIFY(f.openLogin());
        QVERIFY(f.fillSignIn(p.base(), "bob", password));
        QVERIFY(f.signIn());
        QCOMPARE(f.text("platform.notice"), notice);
        settle(f.window);
        QVERIFY2(inView(f.item("platform.notice")), "the answer is in view");
        picture(f.window, QStringLiteral("signin-answer-") + QString::number(size.width()));
    }
};

int main(int argc, char* argv[]) {
    tavori::playback::prepareBeforeApplication();
    QGuiApplication app(argc, argv);
    tavori::playback::prepareAfterApplication();
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    TestKeyboardAndSheets test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_keyboardandsheets.moc"
