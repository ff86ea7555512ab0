#pragma once

#include "app/monitorcoordinator.h"
#include "app/monitorscreenmodel.h"
#include "app/rootviewmodel.h"
#include "app/screens.h"
#include "app/tavoriapp.h"
#include "platform/waitfor.h"

#include "core/monitornetwork.h"
#include "core/monitorstore.h"
#include "nassimprocess.h"
#include "platform/clock.h"
#include "platform/idletimer.h"
#include "platform/settingsstore.h"

#include <QInputMethodEvent>
#include <QJSValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryFile>
#include <QTest>

#include <memory>

namespace tavori::testing {

// Six cameras on a NAS simulator, in two groups; the seventh only when asked.
inline QJsonObject seed(const QString& password, int count) {
    const QStringList groups = {"室外", "室外", "室外", "室内", "室内", "室内", "室内"};
    QJsonArray cameras;
    for (int i = 0; i < count; ++i)
        cameras.append(QJsonObject{
            {"id", QStringLiteral("6F2C1A90-0000-4000-8000-%1").arg(i + 1, 12, 10, QLatin1Char('0'))},
            {"title", QStringLiteral("摄像头 %1").arg(i + 1)},
            {"group", groups[i % groups.size()]},
            {"streamName", QStringLiteral("cam%1").arg(i + 1)},
            {"previewStreamName", QStringLiteral("cam%1_sub").arg(i + 1)}});
    return {{"user", "admin"}, {"password", password}, {"cameras", cameras}};
}

inline QString cameraID(int number) {
    return QStringLiteral("6F2C1A90-0000-4000-8000-%1").arg(number, 12, 10, QLatin1Char('0'));
}

// A server's id as the screens' names carry it.
inline QString serverKey(const MonitorServer& server) {
    return server.id.toString(QUuid::WithoutBraces).toUpper();
}

// A library record that does not read, so the store reports it at the next start.
inline void breakLibraryRecord() {
    SettingsStore suite = SettingsStore::suite(TavoriApp::testSuiteName());
    suite.wipe();
    suite.setData(QString::fromLatin1(MonitorStore::libraryKey), QByteArray("{not json"));
}

// Collects every warning of the QML engine and of the screens' scripts (a layout that overflows,
// a binding loop, an undefined value) while it lives; the messages still reach the test's log.
class QmlWarnings {
public:
    QmlWarnings() {
        QMutexLocker lock(&mutex());
        outer_ = innermost();
        innermost() = this;
        if (!outer_)
            previous() = qInstallMessageHandler(&QmlWarnings::handle);
    }
    ~QmlWarnings() {
        QMutexLocker lock(&mutex());
        // Guards end in the reverse order of their start, as scopes do.
        innermost() = outer_;
        if (!outer_)
            qInstallMessageHandler(previous());
    }
    QmlWarnings(const QmlWarnings&) = delete;
    QmlWarnings& operator=(const QmlWarnings&) = delete;

    QStringList messages() const {
        QMutexLocker lock(&mutex());
        return messages_;
    }

    static bool fromQml(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        if (type != QtWarningMsg && type != QtCriticalMsg && type != QtFatalMsg)
            return false;
        const QLatin1String category(context.category ? context.category : "");
        static const QRegularExpression location(QStringLiteral("\\.qml:\\d+"));
        return category == QLatin1String("qml") || category == QLatin1String("js") ||
               category.startsWith(QLatin1String("qt.qml")) ||
               QLatin1String(context.file ? context.file : "").endsWith(QLatin1String(".qml")) ||
               location.match(message).hasMatch();
    }

private:
    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message) {
        QtMessageHandler next = nullptr;
        {
            QMutexLocker lock(&mutex());
            if (fromQml(type, context, message))
                for (QmlWarnings* guard = innermost(); guard; guard = guard->outer_)
                    guard->messages_ << message;
            next = previous();
        }
        if (next)
            next(type, context, message);
    }
    static QMutex& mutex() {
        static QMutex m;
        return m;
    }
    static QmlWarnings*& innermost() {
        static QmlWarnings* c = nullptr;
        return c;
    }
    static QtMessageHandler& previous() {
        static QtMessageHandler p = nullptr;
        return p;
    }

    QmlWarnings* outer_ = nullptr;
    QStringList messages_;
};

// The real application screens in a window: the application object in test mode, the root view
// model on a manual clock, the QML of the window, and a NAS simulator with its cameras.
class ScreenFixture {
public:
    bool start(int cameraCount = 6, const QStringList& extraSimArguments = {}) {
        seedFile_.open();
        seedFile_.write(QJsonDocument(seed(QStringLiteral("pw"), cameraCount)).toJson());
        seedFile_.flush();
        QString error;
        if (!sim.start(QStringList{"--seed", seedFile_.fileName(), "--size", "640x360", "--preview-size",
                                   "320x180"} +
                           extraSimArguments,
                       &error)) {
            qWarning("nas-sim: %s", qPrintable(error));
            return false;
        }
        return open({"tavori", "--uitest-reset"});
    }

    bool open(const QStringList& arguments) {
        app = std::make_unique<TavoriApp>(arguments);
        registerScreenTypes();
        if (playersOnManualClock)
            ownCoordinator = std::make_unique<MonitorCoordinator>(clock);
        root = std::make_unique<RootViewModel>(app->store(), coordinator(), MonitorNetwork::shared(),
                                               IdleTimer::shared(), clock);
        if (!followWindows) {
            root->followApplicationState(false);
            root->setScenePhase(ScenePhase::active);
        }
        engine = std::make_unique<QQmlApplicationEngine>();
        engine->setInitialProperties({{QStringLiteral("root"), QVariant::fromValue(root.get())}});
        engine->load(QUrl(mainWindowSource()));
        if (engine->rootObjects().isEmpty())
            return false;
        window = qobject_cast<QQuickWindow*>(engine->rootObjects().first());
        window->resize(1280, 800);
        if (!QTest::qWaitForWindowExposed(window))
            return false;
        root->appear();
        return true;
    }

    ~ScreenFixture() {
        engine.reset();
        root.reset();
        ownCoordinator.reset();
        app.reset();
        // A warning of the screens is a fault of the screens, at whatever size the test used.
        const QStringList warnings = qmlWarnings_.messages();
        if (!warnings.isEmpty() && !QTest::currentTestFailed())
            QTest::qFail(qPrintable(QStringLiteral("QML warnings:\n") + warnings.join(QLatin1Char('\n'))),
                         __FILE__, __LINE__);
    }

    // The NAS as a saved server of the library.
    MonitorServer addServer(const QString& password) {
        MonitorServer server{QUuid::createUuid(), QStringLiteral("测试 NAS"), sim.apiBase(), sim.rtspBase(),
                             QStringLiteral("admin")};
        tavori::waitFor(app->store().upsertServer(server, password));
        return server;
    }

    MonitorScreenModel& wall() { return *root->monitor(); }
    MonitorCoordinator& coordinator() { return ownCoordinator ? *ownCoordinator : app->coordinator(); }

    // The catalog loop sleeps once no sync is under way: a sync is a real exchange with the
    // simulator, and virtual time moved on before it ends would be lost on the sleep after it.
    bool catalogLoopSleeping() {
        return QTest::qWaitFor([this] { return !app->store().syncing(); }, 20000);
    }
    // Moves virtual time on to the loop's next sync and waits for that sync to end.
    bool nextCatalogSync() {
        if (!catalogLoopSleeping())
            return false;
        QSignalSpy changes(&app->store(), &MonitorStore::syncingChanged);
        clock->advance(RootViewModel::catalogInterval);
        return QTest::qWaitFor([&] { return changes.size() >= 2 && !app->store().syncing(); }, 20000);
    }

    // The shown item with this name (several items may share one; only one is visible).
    QQuickItem* item(const QString& name) const { return find(window->contentItem(), name); }

    bool click(const QString& name) {
        // Lets pending layouts settle, as they would before the user could see the item: a frame
        // drawn after the request has every layout polished.
        QTest::qWait(30);
        QSignalSpy drawn(window, &QQuickWindow::frameSwapped);
        window->update();
        drawn.wait(2000);
        QQuickItem* target = item(name);
        if (!target)
            return false;
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
        return true;
    }

    // Escape in the focused window (shortcuts reach only the active one).
    bool pressEscape() {
        window->requestActivate();
        if (!QTest::qWaitForWindowActive(window))
            return false;
        QTest::keyClick(window, Qt::Key_Escape);
        return true;
    }

    bool type(const QString& name, const QString& text) {
        if (!click(name))
            return false;
        QTest::keyClick(window, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(window, Qt::Key_Backspace);
        // Typed as the input method commits it, which also carries Chinese text.
        QQuickItem* focus = window->activeFocusItem();
        if (!focus)
            return false;
        QInputMethodEvent commit;
        commit.setCommitString(text);
        QCoreApplication::sendEvent(focus, &commit);
        return true;
    }

    // Every shown text that the user cannot read whole: one that is not elided on purpose yet
    // needs more room than its box, or whose box reaches out of the item that clips it (or out of
    // the window). A list scrolled under its edge is not cut: scrolling brings the text in view.
    // Two texts drawn over each other hide each other in part: that counts as cut too. Only texts
    // of one layer are compared: a sheet, a dialog or a loaded cell covers what lies under it.
    QStringList cutTexts() const {
        QStringList cut;
        QList<QQuickItem*> texts;
        collectCutTexts(window->contentItem(), cut, texts);
        for (qsizetype a = 0; a < texts.size(); ++a)
            for (qsizetype b = a + 1; b < texts.size(); ++b)
                if (layerOf(texts[a]) == layerOf(texts[b]) && inkOf(texts[a]).intersects(inkOf(texts[b])))
                    cut << QStringLiteral("\"%1\" (in %2) lies over \"%3\" (in %4)")
                               .arg(texts[a]->property("text").toString(), where(texts[a]),
                                    texts[b]->property("text").toString(), where(texts[b]));
        return cut;
    }

    // The texts of every shown text item, in the order of the item tree.
    QStringList shownTexts() const {
        QStringList cut;
        QList<QQuickItem*> texts;
        collectCutTexts(window->contentItem(), cut, texts);
        QStringList shown;
        for (QQuickItem* text : texts)
            shown << text->property("text").toString();
        return shown;
    }

    // Where a text's glyphs stand in the scene: its content placed in its box by its alignment.
    static QRectF inkOf(QQuickItem* text) {
        const double w = text->property("contentWidth").toDouble();
        const double h = text->property("contentHeight").toDouble();
        const int horizontal = text->property("effectiveHorizontalAlignment").toInt();
        const int vertical = text->property("verticalAlignment").toInt();
        // The glyphs stand inside the text's padding.
        const QRectF box =
            QRectF(0, 0, text->width(), text->height())
                .adjusted(text->property("leftPadding").toDouble(), text->property("topPadding").toDouble(),
                          -text->property("rightPadding").toDouble(),
                          -text->property("bottomPadding").toDouble());
        const double x = horizontal & Qt::AlignRight     ? box.right() - w
                         : horizontal & Qt::AlignHCenter ? box.left() + (box.width() - w) / 2
                                                         : box.left();
        const double y = vertical & Qt::AlignBottom    ? box.bottom() - h
                         : vertical & Qt::AlignVCenter ? box.top() + (box.height() - h) / 2
                                                       : box.top();
        return text->mapRectToScene(
            QRectF(x, y, std::min(w, std::max(0.0, box.width())), std::min(h, std::max(0.0, box.height()))));
    }
    // The colour of a tile's status dot.
    QColor statusDot(const QString& cameraID) const {
        QQuickItem* dot = item(QStringLiteral("monitor.dot.") + cameraID);
        return dot ? dot->property("color").value<QColor>() : QColor();
    }

    QString text(const QString& name) const {
        QQuickItem* target = item(name);
        return target ? target->property("text").toString() : QString();
    }

    // Set before start(): the scene phase follows the real windows; the players' retries and
    // watchdogs run on the manual clock too.
    bool followWindows = false;
    bool playersOnManualClock = false;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    nassim::NasSimProcess sim;
    std::unique_ptr<TavoriApp> app;
    std::unique_ptr<MonitorCoordinator> ownCoordinator;
    std::unique_ptr<RootViewModel> root;
    std::unique_ptr<QQmlApplicationEngine> engine;
    QQuickWindow* window = nullptr;

private:
    QmlWarnings qmlWarnings_;

    static bool shown(QQuickItem* item) {
        for (QQuickItem* i = item; i; i = i->parentItem())
            if (!i->isVisible())
                return false;
        return true;
    }
    void collectCutTexts(QQuickItem* item, QStringList& cut, QList<QQuickItem*>& texts) const {
        if (!item->isVisible() || item->opacity() <= 0)
            return;
        if (item->inherits("QQuickText") && !item->property("text").toString().isEmpty()) {
            texts << item;
            if (const QString fault = textFault(item); !fault.isEmpty())
                cut << QStringLiteral("\"%1\" %2 (in %3)")
                           .arg(item->property("text").toString(), fault, where(item));
        }
        for (QQuickItem* child : item->childItems())
            collectCutTexts(child, cut, texts);
    }
    // What a text is drawn on: the nearest of its items that is raised, loaded, a popup or
    // filled with a solid colour (a dialog's card covers the page under it).
    static QQuickItem* layerOf(QQuickItem* item) {
        for (QQuickItem* i = item->parentItem(); i; i = i->parentItem()) {
            const QJSValue gradient = i->property("gradient").value<QJSValue>();
            const bool solid = i->inherits("QQuickRectangle") &&
                               (gradient.isUndefined() || gradient.isNull()) &&
                               i->property("color").value<QColor>().alpha() == 255;
            if (solid || i->z() != 0 || i->inherits("QQuickLoader") || i->inherits("QQuickPopupItem") ||
                !i->parentItem())
                return i;
        }
        return nullptr;
    }
    QString textFault(QQuickItem* text) const {
        const QRectF box(0, 0, text->width(), text->height());
        const bool elided = text->property("elide").toInt() != Qt::ElideNone;
        const double contentWidth = text->property("contentWidth").toDouble();
        const double contentHeight = text->property("contentHeight").toDouble();
        // Half a pixel for the rounding of glyph metrics.
        if (!elided && contentWidth > box.width() + 0.5)
            return QStringLiteral("is %1 wide in a box of %2").arg(contentWidth).arg(box.width());
        if (contentHeight > box.height() + 0.5 && !(elided && text->property("truncated").toBool()))
            return QStringLiteral("is %1 high in a box of %2").arg(contentHeight).arg(box.height());
        const QRectF scene = text->mapRectToScene(box);
        for (QQuickItem* up = text->parentItem(); up; up = up->parentItem()) {
            if (up->inherits("QQuickFlickable"))
                return {};
            if (!up->clip() && up != window->contentItem())
                continue;
            const QRectF clipped = up->mapRectToScene(QRectF(0, 0, up->width(), up->height()));
            if (!clipped.adjusted(-0.5, -0.5, 0.5, 0.5).contains(scene))
                return QStringLiteral("reaches out of %1").arg(where(up));
        }
        return {};
    }
    static QString where(QQuickItem* item) {
        for (QQuickItem* i = item; i; i = i->parentItem())
            if (!i->objectName().isEmpty())
                return i->objectName();
        return QString::fromLatin1(item->metaObject()->className());
    }
    static QQuickItem* find(QQuickItem* from, const QString& name) {
        if (from->objectName() == name && shown(from))
            return from;
        for (QQuickItem* child : from->childItems())
            if (QQuickItem* found = find(child, name))
                return found;
        return nullptr;
    }

    QTemporaryFile seedFile_;
};

// The library a new start reads from the test suite's settings, as the disk holds it.
inline std::unique_ptr<MonitorStore> restartedStore() {
    return std::make_unique<MonitorStore>(SettingsStore::suite(TavoriApp::testSuiteName()),
                                          std::make_shared<MemoryCredentialStore>(), false);
}

// Tab (or Shift+Tab) until the control with this name holds the keyboard, as a user reaches it.
inline bool keyTo(ScreenFixture& f, const QString& name, Qt::Key key) {
    for (int i = 0; i < 80; ++i) {
        QQuickItem* target = f.item(name);
        if (target && f.window->activeFocusItem() == target)
            return true;
        QTest::keyClick(f.window, key);
        QTest::qWait(10);
    }
    return false;
}
inline bool tabTo(ScreenFixture& f, const QString& name) {
    return keyTo(f, name, Qt::Key_Tab);
}
inline bool backtabTo(ScreenFixture& f, const QString& name) {
    return keyTo(f, name, Qt::Key_Backtab);
}

} // namespace tavori::testing
