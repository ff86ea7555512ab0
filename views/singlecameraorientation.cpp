/*
 * Sets which interface orientations the application allows, and turns the active scene to
 * landscape and back through the backend. enterLandscape records the scene's orientation, narrows
 * supported_ to landscape, updates the controllers and, one turn later, asks for landscape
 * geometry; if the scene is still not landscape afterwards, it sets the message. restore returns
 * supported_ to the device default and asks for the recorded orientation. Each restore and each
 * enterLandscape that goes ahead bumps generation_, so a deferred step from an earlier call finds
 * a newer generation and does nothing.
 */
#include "views/singlecameraorientation.h"

#include <QTimer>

namespace tavori {

SingleCameraOrientation::SingleCameraOrientation(std::unique_ptr<OrientationBackend> backend, QObject* parent)
    : QObject(parent), backend_(std::move(backend)), supported_(deviceDefault()) {}

SingleCameraOrientation& SingleCameraOrientation::shared() {
    // Built on first use with the desktop backend and kept for the rest of the process.
    static SingleCameraOrientation* instance = new SingleCameraOrientation(OrientationBackend::desktop());
    return *instance;
}

unsigned SingleCameraOrientation::deviceDefault() const {
    // Tablets allow all four orientations; other devices allow all but upside down.
    return backend_->isTablet() ? OrientationMask::all : OrientationMask::allButUpsideDown;
}

void SingleCameraOrientation::setMessage(std::optional<QString> message) {
    if (message_ == message)
        return;
    message_ = std::move(message);
    emit messageChanged();
}

void SingleCameraOrientation::enterLandscape() {
    // Already forced: a second call keeps the first recorded orientation, so restore goes back to
    // where the scene was before any forcing.
    if (original_)
        return;
    QWindow* scene = backend_->activeScene();
    if (!scene)
        return;
    scene_ = scene;
    original_ = backend_->orientation(scene);
    supported_ = OrientationMask::landscape;
    setMessage(std::nullopt);
    ++generation_;
    // supported_ is changed before this call, so supported() already answers landscape when the
    // controllers update.
    backend_->updateControllers(scene);
    const quint64 generation = generation_;
    // The captured generation drops this step if restore or another enterLandscape ran in between;
    // the QPointer drops it if the scene is gone.
    QTimer::singleShot(0, this, [this, generation, scene = QPointer<QWindow>(scene)] {
        if (!scene || generation_ != generation)
            return;
        backend_->requestGeometryUpdate(
            scene, OrientationMask::landscape, [self = QPointer(this), scene, generation] {
                // The check runs one turn after the backend's completion, guarded again by
                // generation, by the object and by the scene.
                QTimer::singleShot(0, self, [self, scene, generation] {
                    if (!self || !scene || self->generation_ != generation)
                        return;
                    const InterfaceOrientation now = self->backend_->orientation(scene);
                    if (now != InterfaceOrientation::landscapeLeft &&
                        now != InterfaceOrientation::landscapeRight)
                        self->setMessage(QStringLiteral("请旋转设备横屏查看"));
                });
            });
    });
}

void SingleCameraOrientation::restore() {
    // Bumped before anything else, so pending steps from enterLandscape stop even when no scene
    // was forced.
    ++generation_;
    const std::optional<InterfaceOrientation> original = original_;
    original_.reset();
    setMessage(std::nullopt);
    supported_ = deviceDefault();
    // Nothing was forced, or the scene is gone: the state is reset and nothing is requested.
    if (!scene_)
        return;
    QWindow* scene = scene_;
    scene_ = nullptr;
    backend_->updateControllers(scene);
    // Upside down is returned to only on a tablet, where it is allowed; e.g. an original
    // landscapeRight gives landscapeRight, and no recorded orientation gives portrait.
    unsigned mask = OrientationMask::portrait;
    if (original == InterfaceOrientation::portraitUpsideDown && backend_->isTablet())
        mask = OrientationMask::portraitUpsideDown;
    else if (original == InterfaceOrientation::landscapeLeft)
        mask = OrientationMask::landscapeLeft;
    else if (original == InterfaceOrientation::landscapeRight)
        mask = OrientationMask::landscapeRight;
    backend_->requestGeometryUpdate(scene, mask, [] {});
}

unsigned supportedInterfaceOrientations() {
    return SingleCameraOrientation::shared().supported();
}

} // namespace tavori
