#pragma once

#include "platform/clock.h"

#include <QObject>

#include <memory>

namespace tavori {

// The wall's presentation state: whether the wall fills the display, and the idle clock that
// decides when it does so by itself.
class MonitorPresentation : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isFullscreen READ isFullscreen WRITE setFullscreen NOTIFY isFullscreenChanged)

public:
    explicit MonitorPresentation(std::shared_ptr<Clock> clock, QObject* parent = nullptr)
        : QObject(parent), clock_(std::move(clock)), lastInteraction_(clock_->uptime()) {}

    bool isFullscreen() const { return isFullscreen_; }
    void setFullscreen(bool on) {
        if (isFullscreen_ == on)
            return;
        isFullscreen_ = on;
        emit isFullscreenChanged();
    }
    // Plain fields: they change without re-rendering anything.
    double lastInteraction() const { return lastInteraction_; }
    bool isTouching() const { return isTouching_; }
    void touch(bool touching) {
        isTouching_ = touching;
        lastInteraction_ = clock_->uptime();
    }

    // Ends wall full screen and restarts the idle clock.
    void leave() {
        setFullscreen(false);
        touch(false);
    }

    static constexpr double idleSeconds = 30;
    // True when the idle clock has run out.
    bool idleExpired() const {
        return !isFullscreen_ && !isTouching_ && clock_->uptime() - lastInteraction_ >= idleSeconds;
    }

signals:
    void isFullscreenChanged();

private:
    std::shared_ptr<Clock> clock_;
    bool isFullscreen_ = false;
    double lastInteraction_;
    bool isTouching_ = false;
};

} // namespace tavori
