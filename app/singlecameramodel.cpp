/*
 * Shows one camera from the store and has the coordinator play just that camera. refresh
 * recomputes everything: it runs at construction and on every store and coordinator signal, tracks
 * the current player and whether the camera still exists, and resets zoom and controls when the
 * player changes. After appear, each new request key queues one configure call for this camera
 * alone, and a generation counter lets only the latest queued call run. Zoom, reset and the
 * controls are view state that the invokable methods change.
 */
#include "app/singlecameramodel.h"

#include "app/monitorcoordinator.h"

#include "core/monitorstore.h"
#include "core/walllayout.h"
#include "playback/cameraplayback.h"
#include "views/singlecameraorientation.h"

#include <cmath>

namespace tavori {

SingleCameraModel::SingleCameraModel(MonitorStore& store, MonitorCoordinator& coordinator, QUuid cameraID,
                                     StreamQuality quality, QObject* parent)
    : QObject(parent), store_(store), coordinator_(coordinator), cameraID_(cameraID), quality_(quality) {
    connect(&store_, &MonitorStore::camerasChanged, this, &SingleCameraModel::refresh);
    connect(&coordinator_, &MonitorCoordinator::changed, this, &SingleCameraModel::refresh);
    connect(&coordinator_, &MonitorCoordinator::playersChanged, this, &SingleCameraModel::refresh);
    connect(&coordinator_, &MonitorCoordinator::isActiveChanged, this, &SingleCameraModel::refresh);
    connect(&coordinator_, &MonitorCoordinator::configurationRevisionChanged, this,
            &SingleCameraModel::refresh);
    refresh();
}

// A disabled camera counts as absent, so hasCamera, title and player all treat it as removed.
std::optional<CameraSource> SingleCameraModel::camera() const {
    for (const CameraSource& camera : store_.cameras())
        if (camera.id == cameraID_ && camera.enabled)
            return camera;
    return std::nullopt;
}

QString SingleCameraModel::title() const {
    const auto shown = camera();
    return shown ? shown->title : QString();
}

CameraPlayback* SingleCameraModel::player() const {
    return hasCamera() ? coordinator_.player(cameraID_) : nullptr;
}

QString SingleCameraModel::fallbackText() const {
    return hasCamera() ? QStringLiteral("正在准备画面") : QStringLiteral("此摄像头已移除或停用");
}

QString SingleCameraModel::zoomText() const {
    return WallLayout::zoomText(zoom_);
}

QString SingleCameraModel::requestID() const {
    // Joins the inputs that decide whether to configure; a change in any one gives a new key for
    // refresh to compare.
    return QStringLiteral("%1-%2-%3")
        .arg(rawValue(scenePhase_))
        .arg(coordinator_.configurationRevision())
        .arg(coordinator_.isActive() ? QStringLiteral("true") : QStringLiteral("false"));
}

void SingleCameraModel::setScenePhase(ScenePhase phase) {
    scenePhase_ = phase;
    // Goes through refresh so the new phase takes effect through the request key.
    refresh();
}

void SingleCameraModel::appear() {
    shown_ = true;
    SingleCameraOrientation::shared().enterLandscape();
    // Forgetting the last key makes this showing send a request even if nothing changed since an
    // earlier one.
    requestID_.clear();
    refresh();
}

void SingleCameraModel::refresh() {
    CameraPlayback* now = player();
    const bool hasCamera = this->hasCamera();
    if (now != player_ || hasCamera != hadCamera_) {
        // The content starts afresh whenever it is shown anew.
        if (now != player_) {
            zoom_ = 1;
            resetRevision_ = 0;
            controlsVisible_ = true;
            emit zoomChanged();
            emit resetRevisionChanged();
            emit controlsVisibleChanged();
        }
        player_ = now;
        hadCamera_ = hasCamera;
        emit changed();
    }
    const QString request = requestID();
    // Nothing is configured before appear, and the same key twice sends one request.
    if (!shown_ || request == requestID_)
        return;
    requestID_ = request;
    emit changed();
    // Several refreshes in one event loop turn each bump the generation; only the last queued call
    // matches and configures.
    const quint64 generation = ++generation_;
    QMetaObject::invokeMethod(
        this,
        [this, generation] {
            if (generation != generation_)
                return;
            const auto shown = camera();
            // Checked again when the call runs, since phase, activity or the camera may have
            // changed while it was queued.
            if (scenePhase_ == ScenePhase::active && coordinator_.isActive() && shown)
                coordinator_.configure({*shown}, store_, quality_);
        },
        Qt::QueuedConnection);
}

void SingleCameraModel::toggleStream() {
    CameraPlayback* current = player();
    // With no player or a stopped one this turns streaming on; a streaming one turns it off.
    coordinator_.setStreaming(!(current && current->isStreamEnabled()), cameraID_);
}

void SingleCameraModel::toggleMute() {
    if (CameraPlayback* current = player())
        current->setMuted(!current->isMuted());
}

void SingleCameraModel::resetZoom() {
    // Only a counter; the view resets its zoom whenever the number changes.
    ++resetRevision_;
    emit resetRevisionChanged();
}

void SingleCameraModel::reportZoom(double zoom) {
    // Differences up to 0.001 are ignored: a report of 1.0004 after 1 emits nothing.
    if (std::abs(zoom - zoom_) <= 0.001)
        return;
    zoom_ = zoom;
    emit zoomChanged();
}

void SingleCameraModel::toggleControls(bool animated) {
    // Told before the change, so the view knows whether to fade.
    if (controlsAnimated_ != animated) {
        controlsAnimated_ = animated;
        emit controlsAnimatedChanged();
    }
    controlsVisible_ = !controlsVisible_;
    emit controlsVisibleChanged();
}

void SingleCameraModel::sizeChanged(double width, double height) {
    auto& orientation = SingleCameraOrientation::shared();
    // An 800 by 600 window clears the message; 600 by 800 leaves it.
    if (width > height && orientation.hasMessage())
        orientation.clearMessage();
}

} // namespace tavori
