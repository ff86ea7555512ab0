#include "views/interactionobserver.h"

#include <QMouseEvent>

namespace tavori {

InteractionObserver::InteractionObserver(QQuickItem* parent) : QQuickItem(parent) {
    setAcceptedMouseButtons(Qt::NoButton);
    setAcceptTouchEvents(false);
}

InteractionObserver::~InteractionObserver() {
    removeObserver();
}

void InteractionObserver::itemChange(ItemChange change, const ItemChangeData& value) {
    if (change == ItemSceneChange)
        observe(value.window);
    QQuickItem::itemChange(change, value);
}

void InteractionObserver::observe(QQuickWindow* window) {
    if (window == observedWindow_)
        return;
    removeObserver();
    if (!window)
        return;
    window->installEventFilter(this);
    observedWindow_ = window;
}

void InteractionObserver::removeObserver() {
    if (observedWindow_)
        observedWindow_->removeEventFilter(this);
    observedWindow_ = nullptr;
    pressed_ = false;
}

bool InteractionObserver::eventFilter(QObject* watched, QEvent* event) {
    if (watched != observedWindow_)
        return false;
    switch (event->type()) {
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
        pressed_ = true;
        emit touch(true);
        break;
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
        pressed_ = false;
        emit touch(false);
        break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        pressed_ = true;
        emit touch(true);
        break;
    case QEvent::MouseMove:
        if (static_cast<QMouseEvent*>(event)->buttons() != Qt::NoButton)
            emit touch(true);
        else
            emit touch(pressed_);
        break;
    // A desktop user works the window without pressing: the pointer passing over it, the wheel,
    // the keyboard. Each is interaction, though nothing is held down by it.
    case QEvent::Enter:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::NativeGesture:
        emit touch(pressed_);
        break;
    case QEvent::MouseButtonRelease:
        if (static_cast<QMouseEvent*>(event)->buttons() == Qt::NoButton) {
            pressed_ = false;
            emit touch(false);
        }
        break;
    case QEvent::WindowDeactivate:
    case QEvent::FocusOut:
        // The nearest thing to a cancelled touch: without it the press could stay on forever.
        if (pressed_) {
            pressed_ = false;
            emit touch(false);
        }
        break;
    default:
        break;
    }
    // Listen only: every event goes on to its ordinary target.
    return false;
}

} // namespace tavori
