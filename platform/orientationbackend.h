#pragma once

#include <QPointer>
#include <QWindow>

#include <functional>

namespace tavori {

enum class InterfaceOrientation { unknown, portrait, portraitUpsideDown, landscapeLeft, landscapeRight };

// Interface-orientation masks, as the platform combines them.
namespace OrientationMask {
enum : unsigned {
    portrait = 1u << 0,
    portraitUpsideDown = 1u << 1,
    landscapeLeft = 1u << 2,
    landscapeRight = 1u << 3,
    landscape = landscapeLeft | landscapeRight,
    all = portrait | portraitUpsideDown | landscape,
    allButUpsideDown = portrait | landscape,
};
}

// What the orientation controller asks of the windowing system: the active window, its
// orientation, and requests to turn it.
class OrientationBackend {
public:
    virtual ~OrientationBackend() = default;
    virtual bool isTablet() const = 0;
    // The first window that is shown and active, if any.
    virtual QWindow* activeScene() const = 0;
    virtual InterfaceOrientation orientation(QWindow* scene) const = 0;
    // `onError` may be called later, from the event loop, when the window cannot be turned.
    virtual void requestGeometryUpdate(QWindow* scene, unsigned mask, std::function<void()> onError) = 0;
    virtual void updateControllers(QWindow* scene) = 0;
    // The answers of the backend so far, newest last (what a desktop window was asked to do).
    virtual QList<unsigned> requests() const = 0;

    // A desktop window: it cannot be turned, so a request that its current shape does not meet
    // fails; its orientation is landscape when it is wider than high.
    static std::unique_ptr<OrientationBackend> desktop();
};

} // namespace tavori
