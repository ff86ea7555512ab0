#include "skiporfail.h"
#include "views/interactionobserver.h"
#include "views/singlecameraorientation.h"

#include <QGuiApplication>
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
    TurningBackend(bool tablet, InterfaceOrientation start, QWindow* scene)
        : tablet_(tablet), orientation_(start), scene_(scene) {}
    bool refuse = false;

    bool isTablet() const override { return tablet_; }
    QWindow* activeScene() const override { return scene_; }
    InterfaceOrientation orientation(QWindow*) const override { return orientation_; }
    void requestGeometryUpdate(QWindow*, unsigned mask, std::function<void()> onError) override {
        requests_.append(mask);
        if (refuse) {
            onError();
            return;
        }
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
    void orientationRoundTrip_data() {
        QTest::addColumn<bool>("tablet");
        QTest::addColumn<int>("start");
        QTest::addColumn<unsigned>("restored");
        QTest::newRow("phone portrait")
            << false << int(InterfaceOrientation::portrait) << unsigned(OrientationMask::portrait);
        QTest::newRow("phone upside down returns to portrait")
            << false << int(InterfaceOrientation::portraitUpsideDown) << unsigned(OrientationMask::portrait);
        QTest::newRow("tablet upside down stays upside down")
            << true << int(InterfaceOrientation::portraitUpsideDown)
            << unsigned(OrientationMask::portraitUpsideDown);
        QTest::newRow("landscape right") << false << int(InterfaceOrientation::landscapeRight)
                                         << unsigned(OrientationMask::landscapeRight);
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
        const unsigned free = tablet ? OrientationMask::all : OrientationMask::allButUpsideDown;
        QCOMPARE(orientation.supported(), free);

        orientation.enterLandscape();
        QCOMPARE(orientation.supported(), unsigned(OrientationMask::landscape));
        orientation.enterLandscape(); // already forced: nothing more
        QTRY_COMPARE(backend->requests(), QList<unsigned>{OrientationMask::landscape});
        orientation.restore();
        QCOMPARE(backend->requests(), (QList<unsigned>{OrientationMask::landscape, restored}));
        QCOMPARE(orientation.supported(), free);
        QVERIFY(!orientation.hasMessage());
    }

    void refusalShowsTheHintOnlyWhileNotLandscape() {
        QWindow scene;
        auto* backend = new TurningBackend(false, InterfaceOrientation::portrait, &scene);
        backend->refuse = true;
        SingleCameraOrientation orientation{std::unique_ptr<OrientationBackend>(backend)};
        orientation.enterLandscape();
        QTRY_VERIFY(orientation.hasMessage());
        QCOMPARE(orientation.message(), QStringLiteral("请旋转设备横屏查看"));
        orientation.restore();
        QVERIFY(!orientation.hasMessage());

        auto* turned = new TurningBackend(false, InterfaceOrientation::landscapeLeft, &scene);
        turned->refuse = true;
        SingleCameraOrientation already{std::unique_ptr<OrientationBackend>(turned)};
        already.enterLandscape();
        QTest::qWait(50);
        QVERIFY(!already.hasMessage());
    }

    void lateRequestsOfAnOlderOpenDoNothing() {
        QWindow scene;
        auto* backend = new TurningBackend(false, InterfaceOrientation::portrait, &scene);
        SingleCameraOrientation orientation{std::unique_ptr<OrientationBackend>(backend)};
        orientation.enterLandscape();
        orientation.restore();
        orientation.enterLandscape();
        orientation.restore();
        QTest::qWait(50);
        // Only the two restores reached the scene; both posted landscape requests were dropped.
        QCOMPARE(backend->requests(),
                 (QList<unsigned>{OrientationMask::portrait, OrientationMask::portrait}));
    }

    void restoreWithoutEnterOnlyResets() {
        QWindow scene;
        auto* backend = new TurningBackend(false, InterfaceOrientation::portrait, &scene);
        SingleCameraOrientation orientation{std::unique_ptr<OrientationBackend>(backend)};
        orientation.restore();
        QVERIFY(backend->requests().isEmpty());
        QCOMPARE(orientation.supported(), unsigned(OrientationMask::allButUpsideDown));
    }

    void desktopWindowCannotTurn() {
        QQuickView view;
        view.resize(400, 800);
        view.show();
        view.requestActivate();
        if (!QTest::qWaitForWindowActive(&view))
            TAVORI_SKIP_OR_FAIL("the display gives no active window");
        SingleCameraOrientation orientation{OrientationBackend::desktop()};
        orientation.enterLandscape();
        QTRY_VERIFY(orientation.hasMessage());
        QCOMPARE(orientation.backend().requests(), QList<unsigned>{OrientationMask::landscape});
        orientation.restore();
        // A portrait-shaped window is asked for portrait, which it already is: no refusal.
        QCOMPARE(orientation.backend().requests().last(), unsigned(OrientationMask::portrait));
        QTest::qWait(50);
        QVERIFY(!orientation.hasMessage());
    }

    void touchObserverOnlyListens() {
        QQuickView view;
        QQmlEngine* engine = view.engine();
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
        QCOMPARE(observer->observedWindow(), &view);
        // The pointer is there before it presses (a move to it is reported on its own).
        QTest::mouseMove(&view, QPoint(50, 50));
        QSignalSpy touches(observer, &InteractionObserver::touch);

        // A press on the button both works the button and is reported.
        QTest::mousePress(&view, Qt::LeftButton, {}, QPoint(50, 50));
        QTest::mouseMove(&view, QPoint(55, 52));
        QTest::mouseRelease(&view, Qt::LeftButton, {}, QPoint(55, 52));
        QCOMPARE(root->property("clicks").toInt(), 1);
        QCOMPARE(touches.size(), 3);
        QCOMPARE(touches[0][0].toBool(), true);
        QCOMPARE(touches[1][0].toBool(), true);
        QCOMPARE(touches[2][0].toBool(), false);

        // Outside any item, too.
        QTest::mouseMove(&view, QPoint(250, 150));
        touches.clear();
        QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(250, 150));
        QCOMPARE(touches.size(), 2);

        // Moved within the same window: still one filter; taken out: no more reports.
        observer->setParentItem(nullptr);
        observer->setParentItem(root);
        touches.clear();
        QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(250, 150));
        QCOMPARE(touches.size(), 2);
        observer->setParentItem(nullptr);
        QVERIFY(!observer->observedWindow());
        touches.clear();
        QTest::mouseClick(&view, Qt::LeftButton, {}, QPoint(250, 150));
        QCOMPARE(touches.size(), 0);
    }

    // Input that presses nothing is reported too, as interaction with nothing held down; while a
    // button is held, it still reports the press.
    void touchObserverReportsEveryInput_data() {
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
        QQuickView view;
        qmlRegisterType<InteractionObserver>("Tavori", 1, 0, "InteractionObserver");
        QQmlComponent component(view.engine());
        component.setData(R"(
            import QtQuick
            import Tavori
            Item {
                width: 300; height: 200
                InteractionObserver { objectName: "observer"; anchors.fill: parent }
            })",
                          QUrl());
        auto* root = qobject_cast<QQuickItem*>(component.create());
        QVERIFY2(root, qPrintable(component.errorString()));
        view.setContent(QUrl(), &component, root);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        auto* observer = root->findChild<InteractionObserver*>("observer");
        QVERIFY(observer);
        QTest::mouseMove(&view, QPoint(100, 100));
        if (held)
            QTest::mousePress(&view, Qt::LeftButton, {}, QPoint(100, 100));
        QSignalSpy touches(observer, &InteractionObserver::touch);

        if (input == "move") {
            QTest::mouseMove(&view, QPoint(140, 120));
        } else if (input == "wheel") {
            QWheelEvent wheel(QPointF(100, 100), view.mapToGlobal(QPointF(100, 100)), QPoint(),
                              QPoint(0, -120), held ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(&view, &wheel);
        } else {
            QTest::keyClick(&view, Qt::Key_Shift);
        }
        QVERIFY(!touches.isEmpty());
        for (const QList<QVariant>& report : touches)
            QCOMPARE(report[0].toBool(), held);
        if (held)
            QTest::mouseRelease(&view, Qt::LeftButton, {}, QPoint(100, 100));
    }
};

QTEST_MAIN(TestScreenHelpers)
#include "tst_screenhelpers.moc"
