/*
 * Works out the scene phase of this process from the application state and its top-level windows,
 * and keeps it up to date as they change. windowScenePhase is a pure function of the state, the
 * window list and whether any screen exists. WindowScenePhase calls it once at construction and
 * again after each application signal or window event it sees through an application-wide event
 * filter. A burst of events collapses into one queued update, and phaseChanged is emitted only
 * when the new phase differs from the stored one.
 */
#include "app/scenephase.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

namespace tavori {

QString rawValue(ScenePhase phase) {
    switch (phase) {
    case ScenePhase::active:
        return QStringLiteral("active");
    case ScenePhase::inactive:
        return QStringLiteral("inactive");
    case ScenePhase::background:
        return QStringLiteral("background");
    }
    // Reached only for a value outside the three enumerators, which then gives an empty string.
    return {};
}

ScenePhase windowScenePhase(Qt::ApplicationState state, const QList<QWindow*>& windows, bool haveScreens) {
    // A hidden or suspended application, or one with no screen at all, is in the background
    // whatever its windows report.
    if (state == Qt::ApplicationHidden || state == Qt::ApplicationSuspended || !haveScreens)
        return ScenePhase::background;
    for (const QWindow* window : windows) {
        // A window counts only if it is visible, not minimised and placed on a screen. The
        // visibility check below turns away Hidden and Minimized as well.
        if (!window->isVisible() || (window->windowStates() & Qt::WindowMinimized) || !window->screen())
            continue;
        const QWindow::Visibility visibility = window->visibility();
        if (visibility != QWindow::Hidden && visibility != QWindow::Minimized)
            return ScenePhase::active;
    }
    // No window qualified. This function only ever returns active or background, never inactive.
    return ScenePhase::background;
}

WindowScenePhase::WindowScenePhase(QObject* parent) : QObject(parent) {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    // Without a QGuiApplication nothing is connected, and phase_ keeps its initial background.
    if (!app)
        return;
    // Windows come and go without a signal of the application; their show, hide and state
    // events all pass through it.
    app->installEventFilter(this);
    connect(app, &QGuiApplication::applicationStateChanged, this, &WindowScenePhase::scheduleUpdate);
    connect(app, &QGuiApplication::screenAdded, this, &WindowScenePhase::scheduleUpdate);
    connect(app, &QGuiApplication::screenRemoved, this, &WindowScenePhase::scheduleUpdate);
    connect(app, &QGuiApplication::lastWindowClosed, this, &WindowScenePhase::scheduleUpdate);
    phase_ = windowScenePhase(app->applicationState(), QGuiApplication::topLevelWindows(),
                              !QGuiApplication::screens().isEmpty());
}

WindowScenePhase::~WindowScenePhase() {
    if (QCoreApplication* app = QCoreApplication::instance())
        app->removeEventFilter(this);
}

bool WindowScenePhase::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::WindowStateChange:
    case QEvent::Expose:
    case QEvent::ScreenChangeInternal:
    case QEvent::PlatformSurface:
        // Only window objects count; the same event types sent to any other object are ignored.
        if (watched->isWindowType())
            scheduleUpdate();
        break;
    default:
        break;
    }
    // Returning false passes every event on to its target, so the filter only watches.
    return false;
}

// Several events arrive for one change (state, visibility, exposure): one look after them.
void WindowScenePhase::scheduleUpdate() {
    if (updateQueued_)
        return;
    updateQueued_ = true;
    QMetaObject::invokeMethod(this, &WindowScenePhase::update, Qt::QueuedConnection);
}

void WindowScenePhase::update() {
    // Cleared before the recompute, so any later event queues a fresh update.
    updateQueued_ = false;
    const ScenePhase phase =
        windowScenePhase(QGuiApplication::applicationState(), QGuiApplication::topLevelWindows(),
                         !QGuiApplication::screens().isEmpty());
    if (phase == phase_)
        return;
    phase_ = phase;
    emit phaseChanged(phase);
}

} // namespace tavori
