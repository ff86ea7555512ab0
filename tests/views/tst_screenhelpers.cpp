/*
 * Tests the single-camera orientation lock and the interaction observer. SingleCameraOrientation
 * is driven through TurningBackend, which turns its scene on request or refuses it and records
 * every mask it was asked for; the tests compare that record, the supported mask and the rotation
 * hint. The InteractionObserver tests put the observer in a QQuickView, spy on its touch signal,
 * whose first argument says whether anything is held, and feed it mouse, wheel, key and touch
 * input. One test also routes that signal into MonitorPresentation on a ManualClock to check idle
 * timing after the window loses activation.
 */
#include "core/monitorpresentation.h"
#include "platform/clock.h"
#include "skiporfail.h"
#include "views/interactionobserver.h"
#include "views/singlecameraorientation.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

using namespace tavori;

namespace {

// A phone or tablet whose scene turns only when told to; it records what it was asked.
class TurningBackend final : public OrientationBackend {
public:
    // Tests allocate it with new and hand it to SingleCameraOrientation's unique_ptr, so the
    // orientation owns it; the raw pointer the test keeps stays usable only while that orientation
    // lives.
    TurningBackend(bool tablet, InterfaceOrientation start, QWindow* scene)
        : tablet_(tablet), orientation_(start), scene_(scene) {}
    // When set, a request is still recorded but onError runs at once and the orientation stays as
    // it was.
    bool refuse = false;

    bool isTablet() const override { return tablet_; }
    QWindow* activeScene() const override { return scene_; }
    InterfaceOrientation orientation(QWindow*) const override { return orientation_; }
    // The mask is appended before the refusal check, so refused requests appear in requests() too.
    void requestGeometryUpdate(QWindow*, unsigned mask, std::function<void()> onError) override {
        requests_.append(mask);
        if (refuse) {
            onError();
            return;
        }
        // A mask with several bits settles on the first found in this order; one with none of the
        // three turns the scene to portrait.
        if (mask & OrientationMask::landscapeRight)
            orientation_ = InterfaceOrientation::landscapeRight;
        else if (mask & OrientationMask::landscapeLeft)
            orientation_ = InterfaceOrientation::landscapeLeft;
        else if (mask & OrientationMask::portraitUpsideDown)
            orientation_ = InterfaceOrientation::portraitUpsideDown;
        else
            orientation_ = InterfaceOrientation::portrait;
    }
    void updateControllers(QWindow*) override {}
    // The full request history in order, which the assertions compare as whole lists.
    QList<unsigned> requests() const override { return requests_; }

private:
    bool tablet_;
    InterfaceOrientation orientation_;
    QWindow* scene_;
    QList<unsigned> requests_;
};

} // namespace

class TestScreenHelpers : public QObject {
    Q_OBJECT

private slots:
    // Columns: device kind, starting orientation, and the mask restore() is expected to ask for.
    void orientationRoundTrip_data() {
        QTest::addColumn<bool>("tablet");
        QTest::addColumn<int>("start");
        QTest::addColumn<unsigned>("restored");
        QTest::newRow("phone portrait")
            << false << int(InterfaceOrientation::portrait) << unsigned(OrientationMask::portrait);
        // A phone never restores to upside down, so it is asked for portrait; a tablet, whose free
        // set includes upside down, goes back to it.
        QTest::newRow("phone upside down returns to portrait")
            << false << int(InterfaceOrientation::portraitUpsideDown) << unsigned(OrientationMask::portrait);
        QTest::newRow("tablet upside down stays upside down")
            << true << int(InterfaceOrientation::portraitUpsideDown)
            << unsigned(OrientationMask::portraitUpsideDown);
        QTest::newRow("landscape right") << false << int(InterfaceOrientation::landscapeRight)
                                         << unsigned(OrientationMask::landscapeRight);
        // An unknown starting orientation restores to portrait on a tablet as well.
        QTest::newRow("unknown becomes portrait")
            << true << int(InterfaceOrientation::unknown) << unsigned(OrientationMask::portrait);
    }
    void orientationRoundTrip() {
        QFETCH(bool, tablet);
        QFETCH(int, start);
        QFETCH(unsigned, restored);
        QWindow scene;
        auto* backend = new TurningBackend(tablet, InterfaceOrientation(start), &scene);
        SingleCameraOrientation orientation{std::unique_ptr<OrientationBackend>(backend)};
        // What supported() reports while nothing is forced: all orientations on a tablet, all but
        // upside down on a phone.
        const unsigned free = tablet ? OrientationMask::all : OrientationMask::allButUpsideDown;
        QCOMPARE(orientation.supported(), free);

        orientation.enterLandscape();
        QCOMPARE(orientation.supported(), unsigned(OrientationMask::landscape));
        orientation.enterLandscape(); // already forced: nothing more
        // QTRY because the landscape request reaches the backend later, through the event loop,
        // not inside enterLandscape().
        QTRY_COMPARE(backend->requests(), QList<unsigned>{OrientationMask::landscape});
        orientation.restore();
        // Plain QCOMPARE: restore's request is already recorded when restore() returns.
        QCOMPARE(backend->requests(), (QList<unsigned>{OrientationMask::landscape, restored}));
        QCOMPARE(orientation.supported(), free);
        // The backend accepted the turn, so no hint was raised at any point.
        QVERIFY(!orientation.hasMessage());
    }

    void refusalShowsTheHintOnlyWhileNotLandscape() {
        QWindow scene;
        auto* backend = new TurningBackend(false, InterfaceOrientation::portrait, &scene);
        backend->refuse = true;
        SingleCameraOrientation orientation{std::unique_ptr<OrientationBackend>(backend)};
        orientation.enterLandscape();
        // The refusal comes with the delayed request, so the hint needs a wait.
        QTRY_VERIFY(orientation.hasMessage());
        QCOMPARE(orientation.message(), QStringLiteral("请旋转设备横屏查看"));
        orientation.restore();
        QVERIFY(!orientation.hasMessage());

        // A second lock on the same scene, but its backend already reports landscape: the refusal
        // must not raise the hint.
        auto* turned = new TurningBackend(false, InterfaceOrientation::landscapeLeft, &scene);
        turned->refuse = true;
        SingleCameraOrientation already{std::unique_ptr<OrientationBackend>(turned)};
        already.enterLandscape();
        // Gives the delayed request time to be delivered and refused before checking.
        QTest::qWait(50);
        QVERIFY(!already.hasMessage());
    }

    void lateRequestsOfAnOlderOpenDoNothing() {
        QWindow scene;
        auto* backend = new TurningBackend(false, InterfaceOrientation::portrait, &scene);
        SingleCameraOrientation orientation{std::unique_ptr<OrientationBackend>(backend)};
        orientation.enterLandscape();
        orientation.restore();
        // Both enters happen before the event loop runs, so their requests are still pending when
        // the following restore arrives.
        orientation.enterLandscape();
        orientation.restore();
        // Lets the pending requests run; a request from an open already closed by restore() must
        // not reach the backend.
        QTest::qWait(50);
        // Only the two restores reached the scene; both posted landscape requests were dropped.
        QCOMPARE(backend->requests(),
                 (QList<unsigned>{OrientationMask::portrait, OrientationMask::portrait}));
    }

    void restoreWithoutEnterOnlyResets() {
        QWindow scene;
        auto* backend = new TurningBackend(false, InterfaceOrientation::portrait, &scene);
        SingleCameraOrientation orientation{std::unique_ptr<OrientationBackend>(backend)};
        // Nothing was forced, so restore() sends no request and only resets supported() to the
        // phone default.
        orientation.restore();
        QVERIFY(backend->requests().isEmpty());
        QCOMPARE(orientation.supported(), unsigned(OrientationMask::allButUpsideDown));
    }

    void desktopWindowCannotTurn() {
        QQuickView view;
        // Taller than wide, so the window counts as portrait; landscape cannot be granted by a
        // desktop window.
        view.resize(400, 800);
        view.show();
        view.requestActivate();
        if (!QTest::qWaitForWindowActive(&view))
            TAVORI_SKIP_OR_FAIL("the display gives no active window");
        SingleCameraOrientation orientation{OrientationBackend::desktop()};
        orientation.enterLandscape();
        // The desktop backend cannot turn the window, so the landscape request ends in the hint.
        QTRY_VERIFY(orientation.hasMessage());
        QCOMPARE(orientation.backend().requests(), QList<unsigned>{OrientationMask::landscape});
        orientation.restore();
        // A portrait-shaped window is asked for portrait, which it already is: no refusal.
        QCOMPARE(orientation.backend().requests().last(), unsigned(OrientationMask::portrait));
        QTest::qWait(50);
        QVERIFY(!orientation.hasMessage());
    }

    // The observer lies under the MouseArea in stacking order, yet still sees presses meant for
    // it: it observes the window's input without taking it.
    void touchObserverOnlyListens() {
        QQuickView view;
        QQmlEngine* engine = view.engine();
        // Registered in each test that builds QML, since the QML imports Tavori before the
        // observer can be created.
        qmlRegisterType<InteractionObserver>("Tavori", 1, 0, "InteractionObserver");
        QQmlComponent component(engine);
        component.setData(R"(
            import QtQuick
            import Tavori
            Item {
                width: 300; height: 200
                property int clicks: 0
                InteractionObserver { objectName: "observer"; anchors.fill: parent }
                MouseArea { objectName: "button"; x: 0; y: 0; width: 100; height: 100; onClicked: parent.clicks++ }
            })",
                          QUrl());
        auto* root = qobject_cast<QQuickItem*>(component.create());
        QVERIFY2(root, qPrintable(component.errorString()));
        view.setContent(QUrl(), &component, root);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto* observer = root->findChild<InteractionObserver*>("observer");
        QVERIFY(observer);
        // Once in a shown scene, the observer follows the window its item belongs to.
        QCOMPARE(observer->observedWindow(), &view);
        // The pointer is there before it presses (a move to it is reported on its own).
        QTest::mouseMove(&view, QPoint(50, 50));
        // The spy starts after the move so the pointer's arrival is not counted among the press
        // reports.
        QSignalSpy touches(observer, &InteractionObserver::touch);

        // A press on the button both works the button and is reported.
        QTest::mousePress(&view, Qt::LeftButton, {}, QPoint(50, 50));
        QTest::mouseMove(&view, QPoint(55, 52));
        QTest::mouseRelease(&view, Qt::LeftButton, {}, QPoint(55, 52));
        QCOMPARE(root->property("clicks").toInt(), 1);
        // Press, move and release each report once: held during the first two, released on the
        // last.
        QCOMPARE(touches.size(), 3);
        QCOMPARE(touches[0][0].toBool(), true);
        QCOMPARE(touches[1][0].toBool(), true);
        QCOMPARE(touches[2][0].toBool(), false);

        // Outside any item, too.
        QTest::mouseMove(&view, QPoint(250, 150));
        touches.clear();
        QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(250, 150));
        // A click reports exactly press and release, even where no item is under the pointer.
        QCOMPARE(touches.size(), 2);

        // Moved within the same window: still one filter; taken out: no more reports.
        observer->setParentItem(nullptr);
        // Removing and re-adding within the same window must not leave two filters: a click still
        // gives 2 reports, not 4.
        observer->setParentItem(root);
        touches.clear();
        QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(250, 150));
        QCOMPARE(touches.size(), 2);
        observer->setParentItem(nullptr);
        // With no parent item the observer has no window and reports nothing.
        QVERIFY(!observer->observedWindow());
        touches.clear();
        QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(250, 150));
        QCOMPARE(touches.size(), 0);
    }

    // Input that presses nothing is reported too, as interaction with nothing held down; while a
    // button is held, it still reports the press.
    void touchObserverReportsEveryInput_data() {
        // Kind of input to send, and whether the left button is held down while it is sent.
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("held");
        QTest::newRow("pointer moved") << "move" << false;
        QTest::newRow("wheel turned") << "wheel" << false;
        QTest::newRow("key pressed") << "key" << false;
        QTest::newRow("wheel turned while pressed") << "wheel" << true;
        QTest::newRow("key pressed while pressed") << "key" << true;
    }
    void touchObserverReportsEveryInput() {
        QFETCH(QString, input);
        QFETCH(bool, held);
        ObservedWindow w;
        QVERIFY(w.ready());
        QQuickView& view = w.view;
        InteractionObserver* observer = w.observer;
        QTest::mouseMove(&view, QPoint(100, 100));
        if (held)
            QTest::mousePress(&view, Qt::LeftButton, {}, QPoint(100, 100));
        // Spying only from here leaves out the reports of the setup move and press.
        QSignalSpy touches(observer, &InteractionObserver::touch);

        if (input == "move") {
            QTest::mouseMove(&view, QPoint(140, 120));
        } else if (input == "wheel") {
            // One notch down (-120); the buttons field says what the event claims is held.
            QWheelEvent wheel(QPointF(100, 100), view.mapToGlobal(QPointF(100, 100)), QPoint(),
                              QPoint(0, -120), held ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(&view, &wheel);
        } else {
            QTest::keyClick(&view, Qt::Key_Shift);
        }
        QVERIFY(!touches.isEmpty());
        // Every report for the input must agree with whether the button is held.
        for (const QList<QVariant>& report : touches)
            QCOMPARE(report[0].toBool(), held);
        if (held)
            QTest::mouseRelease(&view, Qt::LeftButton, {}, QPoint(100, 100));
    }

    // A finger on the glass holds the report on until it lifts; a touch the system takes over
    // ends it as well. Afterwards nothing is held any more.
    void touchObserverFollowsTouches_data() {
        QTest::addColumn<bool>("cancelled");
        QTest::newRow("lifted") << false;
        QTest::newRow("cancelled") << true;
    }
    void touchObserverFollowsTouches() {
        QFETCH(bool, cancelled);
        ObservedWindow w;
        QVERIFY(w.ready());
        // Static so one touch device serves every row of the test.
        static QPointingDevice* screen = QTest::createTouchDevice();
        QSignalSpy touches(w.observer, &InteractionObserver::touch);
        QTest::touchEvent(&w.view, screen).press(0, QPoint(50, 50));
        QTest::touchEvent(&w.view, screen).move(0, QPoint(60, 55));
        QTest::touchEvent(&w.view, screen).move(0, QPoint(70, 60));
        if (cancelled) {
            QTouchEvent cancel(QEvent::TouchCancel, screen);
            QCoreApplication::sendEvent(&w.view, &cancel);
        } else {
            QTest::touchEvent(&w.view, screen).release(0, QPoint(70, 60));
        }
        // Press and two moves report held; the lift or the cancel reports released.
        QCOMPARE(reports(touches), (QList<bool>{true, true, true, false}));
        touches.clear();
        // A plain hover after the touch reports not held: no touch point stays remembered.
        w.hover(QPoint(120, 80));
        QCOMPARE(reports(touches), QList<bool>{false});
    }

    // The press lasts while any button is down: letting go of one of two is still a press.
    void touchObserverHoldsWhileAnyButtonIsDown() {
        ObservedWindow w;
        QVERIFY(w.ready());
        // The pointer is there before it presses (its arrival is reported on its own).
        QTest::mouseMove(&w.view, QPoint(100, 100));
        QSignalSpy touches(w.observer, &InteractionObserver::touch);
        QTest::mousePress(&w.view, Qt::LeftButton, {}, QPoint(100, 100));
        // The right button goes down while the left is still down, so the left release leaves a
        // button held.
        QTest::mousePress(&w.view, Qt::RightButton, {}, QPoint(100, 100));
        QTest::mouseRelease(&w.view, Qt::LeftButton, {}, QPoint(100, 100));
        w.hover(QPoint(110, 100));
        // On failure prints the whole report list.
        QVERIFY2(!reports(touches).contains(false), qPrintable(QDebug::toString(reports(touches))));
        touches.clear();
        QTest::mouseRelease(&w.view, Qt::RightButton, {}, QPoint(100, 100));
        // Only releasing the last button reports not held, once.
        QCOMPARE(reports(touches), QList<bool>{false});
    }

    // Switching to another window during a press ends it: the release comes to the other window.
    // Input after that is ordinary interaction, so the wall's idle full screen comes 30 s after
    // it, as after any other.
    void touchObserverForgetsAPressWhenTheWindowGoesInactive_data() {
        QTest::addColumn<QString>("input");
        QTest::newRow("pointer moved") << "move";
        QTest::newRow("wheel turned") << "wheel";
        QTest::newRow("key pressed") << "key";
    }
    void touchObserverForgetsAPressWhenTheWindowGoesInactive() {
        QFETCH(QString, input);
        ObservedWindow w;
        QVERIFY(w.ready());
        w.view.requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(&w.view));
        // Shared with the presentation so the test sets the time by hand; advance() counts
        // seconds, as the 29.9 and 0.1 steps below show.
        auto clock = std::make_shared<ManualClock>();
        MonitorPresentation presentation(clock);
        // The observer's reports feed the presentation's touch state and idle timer directly.
        connect(w.observer, &InteractionObserver::touch, &presentation, &MonitorPresentation::touch);
        QSignalSpy touches(w.observer, &InteractionObserver::touch);

        QTest::mousePress(&w.view, Qt::LeftButton, {}, QPoint(100, 100));
        QVERIFY(presentation.isTouching());
        // A held press keeps the wall as it is, however long it lasts.
        clock->advance(40);
        QVERIFY(!presentation.idleExpired());

        QWindow other;
        other.resize(100, 100);
        // Placed beside the view, which sits at 0,0 and is 300 wide, so the two windows do not
        // overlap.
        other.setPosition(400, 0);
        other.show();
        other.requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        QTRY_VERIFY(!w.view.isActive());
        // Losing activation ends the press in the presentation although no release arrived.
        QVERIFY(!presentation.isTouching());
        // Time that passes before the next input must not count toward idle once that input comes.
        clock->advance(10);

        touches.clear();
        // Whatever comes now holds no button down.
        if (input == "move") {
            w.hover(QPoint(140, 120));
        } else if (input == "wheel") {
            QWheelEvent wheel(QPointF(100, 100), w.view.mapToGlobal(QPointF(100, 100)), QPoint(),
                              QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(&w.view, &wheel);
        } else {
            // Sent straight to the view instead of through QTest's key helpers.
            QKeyEvent key(QEvent::KeyPress, Qt::Key_Shift, Qt::ShiftModifier);
            QCoreApplication::sendEvent(&w.view, &key);
        }
        QVERIFY(!touches.isEmpty());
        // After the window went inactive, no input may report the old press as held.
        for (bool touching : reports(touches))
            QCOMPARE(touching, false);
        QVERIFY(!presentation.isTouching());
        // Idle runs from the last input: 29.9 s later it has not expired, at 30.0 s it has.
        clock->advance(29.9);
        QVERIFY(!presentation.idleExpired());
        clock->advance(0.1);
        QVERIFY(presentation.idleExpired());

        // The test's own record of the button goes back to up.
        QTest::mouseRelease(&w.view, Qt::LeftButton, {}, QPoint(100, 100));
    }

private:
    // A window filled by an observer, shown.
    struct ObservedWindow {
        QQuickView view;
        // Built from the view's engine, which needs view to be declared before this member, since
        // members are initialised in declaration order.
        QQmlComponent component{view.engine()};
        InteractionObserver* observer = nullptr;
        ObservedWindow() {
            qmlRegisterType<InteractionObserver>("Tavori", 1, 0, "InteractionObserver");
            component.setData(R"(
                import QtQuick
                import Tavori
                Item {
                    width: 300; height: 200
                    InteractionObserver { objectName: "observer"; anchors.fill: parent }
                })",
                              QUrl());
            auto* root = qobject_cast<QQuickItem*>(component.create());
            // If the QML cannot be created, observer stays null and ready() reports false.
            if (!root)
                return;
            view.setContent(QUrl(), &component, root);
            // Fixed at the top left so windows placed elsewhere in the tests do not cover it.
            view.setPosition(0, 0);
            view.show();
            // The observer is only taken once the window is exposed, so ready() also means the
            // window is on screen.
            if (QTest::qWaitForWindowExposed(&view))
                observer = root->findChild<InteractionObserver*>("observer");
        }
        bool ready() const { return observer != nullptr; }
        // The pointer passing over the window with no button down.
        void hover(QPoint at) {
            // Sent directly with no buttons, bypassing QTest's record of which buttons are down.
            QMouseEvent move(QEvent::MouseMove, at, view.mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                             Qt::NoModifier);
            QCoreApplication::sendEvent(&view, &move);
        }
    };

    // Reduces each recorded signal to its first argument, in emission order, so whole sequences
    // compare with one QCOMPARE.
    static QList<bool> reports(const QSignalSpy& spy) {
        QList<bool> values;
        for (const QList<QVariant>& report : spy)
            values << report[0].toBool();
        return values;
    }
};

QTEST_MAIN(TestScreenHelpers)
#include "tst_screenhelpers.moc"
