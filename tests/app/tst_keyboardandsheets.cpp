// The screens as a desktop user works them, on the real QML with real input: a sheet or a dialog
// holds the window (no wheel, click, key or tab bar reaches what lies behind it), the keyboard
// goes through every control in the order it is laid out and shows where it is, Escape goes back
// or closes, and the sign-in answers where the user looks.
#include "settingsfixture.h"

#include "playback/playbackenvironment.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQuickStyle>
#include <QWheelEvent>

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

// The NAS simulator's cameras synced into the library and on the wall.
bool startWithCameras(SettingsFixture& f, int count) {
    if (!f.start(count))
        return false;
    f.addServer(QStringLiteral("pw"));
    return f.nextCatalogSync() && QTest::qWaitFor([&] { return f.wall().visibleCount() == count; }, 10000);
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
            QCOMPARE(list->property("contentY").toDouble(), 0.0);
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
            QCOMPARE(list->property("contentY").toDouble(), 0.0);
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
            QCOMPARE(list->property("contentY").toDouble(), 0.0);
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
    }
    void firstTapAfterTheGroupDialog() {
        QFETCH(QString, close);
        SettingsFixture f;
        QVERIFY(startWithCameras(f, 6));
        const QString tile = "monitor.focus." + cameraID(2);
        QTRY_VERIFY_WITH_TIMEOUT(f.item(tile), 10000);
        QVERIFY(f.click("monitor.groups"));
        QTRY_VERIFY(f.item("monitor.groupDialog"));
        if (close == "escape")
            QVERIFY(f.pressEscape());
        else
            QVERIFY(f.click("monitor.group.全部"));
        QTRY_VERIFY(!f.item("monitor.groupDialog"));
        QVERIFY(!f.wall().showingGroups());

        QVERIFY(f.click(tile));
        QTRY_VERIFY(f.wall().focusLayout());
        QCOMPARE(f.wall().focusedID(), std::optional(QUuid::fromString(cameraID(2))));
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
