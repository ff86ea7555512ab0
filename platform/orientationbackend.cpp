/*
 * Provides the desktop implementation of the orientation backend, where a window's shape alone
 * decides its orientation and a turn request only checks that shape against the asked mask. Every
 * request is recorded, met or not, and one the shape does not meet reports failure through its
 * callback from the event loop.
 */
#include "platform/orientationbackend.h"

#include <QGuiApplication>
#include <QTimer>

namespace tavori {

namespace {

// Turns one orientation into its mask bit; unknown gives 0, which no mask can meet.
unsigned maskOf(InterfaceOrientation orientation) {
    switch (orientation) {
    case InterfaceOrientation::portrait:
        return OrientationMask::portrait;
    case InterfaceOrientation::portraitUpsideDown:
        return OrientationMask::portraitUpsideDown;
    case InterfaceOrientation::landscapeLeft:
        return OrientationMask::landscapeLeft;
    case InterfaceOrientation::landscapeRight:
        return OrientationMask::landscapeRight;
    case InterfaceOrientation::unknown:
        break;
    }
    return 0;
}

class DesktopOrientationBackend final : public OrientationBackend {
public:
    // A desktop window may take any shape: it counts as a tablet.
    bool isTablet() const override { return true; }

    // Null while the application is not active; the focus window comes first, otherwise the first
    // top-level window that is both visible and active.
    QWindow* activeScene() const override {
        if (QGuiApplication::applicationState() != Qt::ApplicationActive)
            return nullptr;
        if (QWindow* focus = QGuiApplication::focusWindow())
            return focus;
        for (QWindow* window : QGuiApplication::topLevelWindows())
            if (window->isVisible() && window->isActive())
                return window;
        return nullptr;
    }

    InterfaceOrientation orientation(QWindow* scene) const override {
        if (!scene)
            return InterfaceOrientation::unknown;
        // A square window counts as portrait; only portrait, landscapeLeft or unknown (no window)
        // come back.
        return scene->width() > scene->height() ? InterfaceOrientation::landscapeLeft
                                                : InterfaceOrientation::portrait;
    }

    void requestGeometryUpdate(QWindow* scene, unsigned mask, std::function<void()> onError) override {
        requests_.append(mask);
        // An 800x600 window is landscapeLeft (4), so landscape (12) is met and portrait (1) fails;
        // a null window gives 0 and fails every mask.
        if (maskOf(orientation(scene)) & mask)
            return;
        // The window cannot be turned; the refusal arrives later, as the platform's would.
        QTimer::singleShot(0, [onError = std::move(onError)] {
            if (onError)
                onError();
        });
    }

    void updateControllers(QWindow*) override {}
    QList<unsigned> requests() const override { return requests_; }

private:
    QList<unsigned> requests_;
};

} // namespace

std::unique_ptr<OrientationBackend> OrientationBackend::desktop() {
    return std::make_unique<DesktopOrientationBackend>();
}

} // namespace tavori
